// A stand-in for the UI server: listens on an abstract name, serves one
// connection at a time and answers every request from a script. The wire
// format is written out here on purpose, independently of the library's
// headers, so a drift on either side shows.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kqtest {

struct UiRequest {
    uint32_t code = 0;
    std::vector<uint8_t> data;
};

struct UiReply {
    uint32_t code = 0;
    std::vector<uint8_t> data;
    bool useRaw = false;      ///< send raw as it is (malformed answers)
    std::vector<uint8_t> raw;
    bool closeAfter = false;  ///< close the connection after replying
    bool noReply = false;     ///< send nothing (with closeAfter: drop the client)
    int lingerMs = 0;         ///< with closeAfter: keep the connection this long first

    static UiReply result(uint32_t code, std::vector<uint8_t> data = {});
    static UiReply rawBytes(std::vector<uint8_t> raw, bool closeAfter);
};

/// Answer data of a PIN request: u32 length and bytes, twice.
std::vector<uint8_t> pinRecord(const std::string& pin1, const std::string& pin2);

/// Replies per request code, taken in order; the last one of a code repeats.
/// Codes without replies get result 0 without data.
class ScriptedReplies
{
public:
    ScriptedReplies& on(uint32_t code, std::vector<UiReply> replies);
    UiReply operator()(const UiRequest& request);

private:
    struct State {
        std::mutex lock;
        std::map<uint32_t, std::deque<UiReply>> replies;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

class UiServerDouble
{
public:
    using Script = std::function<UiReply(const UiRequest&)>;

    /// Starts listening at once (see listening()) and serves in a thread.
    UiServerDouble(const std::string& name, Script script);
    ~UiServerDouble();
    UiServerDouble(const UiServerDouble&) = delete;
    UiServerDouble& operator=(const UiServerDouble&) = delete;

    bool listening() const { return m_listenFd >= 0; }
    std::vector<UiRequest> requests() const;
    size_t count(uint32_t code) const;
    int connectionsAccepted() const { return m_accepted; }
    int connectionsEnded() const { return m_ended; }
    /// Waits until @p n connections have ended.
    bool waitEnded(int n, int timeoutMs) const;

private:
    void serve();
    void serveConnection(int fd);

    int m_listenFd;
    Script m_script;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_ended{0};
    mutable std::mutex m_lock;
    std::vector<UiRequest> m_requests;
    std::thread m_thread;
};

} // namespace kqtest
