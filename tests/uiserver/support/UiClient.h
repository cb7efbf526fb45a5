// A raw client of the UI server's abstract socket for tests: it writes the
// frames itself (u32 code, u32 length, data) and reads the answers byte for
// byte, so what crosses the socket is what the test states.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace kqtest {

using Bytes = std::vector<uint8_t>;

/// @p value as 4 little-endian bytes.
Bytes u32(uint32_t value);
Bytes cat(std::initializer_list<Bytes> parts);
/// The text's bytes and a terminating zero.
Bytes text0(const std::string& text);
/// REQ_BeginSession data: u16 flag 0, u32 key id.
Bytes beginData(uint32_t keyId);
/// PIN record: u32 length and bytes, twice.
Bytes pinRecord(const std::string& pin1, const std::string& pin2);

/// How a UiClient waits and how it takes its own failures.
struct UiClientOptions {
    /// Longest wait for each piece of an answer.
    std::chrono::milliseconds answerTimeout{15000};
    /// True: a request not sent, an answer that does not come in time, one
    /// cut short or longer than UI_MAX_DATA, and a poll that runs out fail
    /// the test (a time-out answers code 0xFFFFFFFF, a closed connection
    /// code 0). False: they fail nothing by themselves and every missing
    /// answer reads UI_COMM_FAILED with no data, as the client library
    /// makes it.
    bool reportFailures = true;
    /// poll(): the pause between two requests, and its limits; a limit of
    /// zero is no limit.
    std::chrono::milliseconds pollInterval{20};
    int pollRounds = 300;
    std::chrono::milliseconds pollTime{0};
};

class UiClient
{
public:
    struct Answer {
        bool closed = false; ///< the server closed the connection without an answer
        uint32_t code = 0;
        Bytes data;
    };

    /// Connects to the abstract @p name; connected() tells whether it did.
    explicit UiClient(const std::string& name, const UiClientOptions& options = {});
    ~UiClient();
    UiClient(const UiClient&) = delete;
    UiClient& operator=(const UiClient&) = delete;

    bool connected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    void close();

    /// Writes @p bytes as they are (a fatal failure when not all go).
    void sendRaw(const Bytes& bytes);
    /// Writes one frame; false when not all of it went.
    bool send(uint32_t code, const Bytes& data = {});
    Answer receive();
    Answer request(uint32_t code, const Bytes& data = {});
    /// Asks again while the answer is UI_NOT_READY, as the client library
    /// does, within the options' limits; the last answer.
    Answer poll(uint32_t code, const Bytes& data = {});

private:
    bool write(const Bytes& bytes);
    /// An answer that did not come: @p closed, or else a time-out.
    Answer missing(bool closed) const;

    UiClientOptions m_options;
    int m_fd = -1;
};

} // namespace kqtest
