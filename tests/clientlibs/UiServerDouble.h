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
    int connection = 0; ///< 1 for the first connection accepted, 2 for the next...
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

/**
 * @brief A user in front of the UI server's dialogs, scripted, behind the
 *        real server's rules: pass it as the double's script.
 *
 * Each connection walks the server's state table: a request the server
 * would not take at that point is answered UI_STATE_ERROR (3) and the
 * connection closed, as the server does, and noted in violations(). PIN
 * dialogs take the scripted answers in order: entered PINs (after a number
 * of "not ready" polls), a cancel, a dialog that times out (not ready for
 * a number of polls, then closed: the client reads a cancel) or a pulled
 * key (UI_TOKEN_NOT_PRESENT, connection closed). A dialog asked for an
 * answer the script lacks is cancelled and that is noted as a violation.
 * Retry questions are answered Retry unless the script says otherwise.
 *
 * shown() lists what the dialogs were asked to show, in order:
 * "begin <key id> <flag>", "end", "pin <type>", "getpin" (an answer
 * given), "retry <tries>" (all ones as 4294967295), "finish <outcome>",
 * "waiting <type> <text>", "waiting-finish", "language <id>",
 * "list <type>", "message <type>".
 *
 * Copies share one script and one record.
 */
class PinDialogUser
{
public:
    /// Next PIN dialog answer: @p pin1 (verify, or old PIN of a change) and
    /// @p pin2 (new PIN of a change or set dialog); empty: left empty.
    PinDialogUser& enter(const std::string& pin1, const std::string& pin2 = "",
                         int pendingPolls = 0);
    /// Next PIN dialog answer: the user cancels.
    PinDialogUser& cancel();
    /// Next PIN dialog answer: not ready for @p pendingPolls polls, then the
    /// dialog closes by itself.
    PinDialogUser& timeOut(int pendingPolls);
    /// Next PIN dialog answer: the key is pulled out meanwhile.
    PinDialogUser& keyRemoved();
    /// Next retry question: Retry (true) or Cancel (false).
    PinDialogUser& retry(bool again);

    std::vector<std::string> shown() const;
    std::vector<std::string> violations() const;
    /// PIN dialog answers not used yet.
    size_t answersLeft() const;

    UiReply operator()(const UiRequest& request);

private:
    struct Answer {
        enum Kind { Enter, Cancel, TimeOut, KeyRemoved } kind = Enter;
        std::string pin1;
        std::string pin2;
        int pendingPolls = 0;
    };
    struct State {
        mutable std::mutex lock;
        std::deque<Answer> answers;
        std::deque<bool> retries;
        std::vector<std::string> shown;
        std::vector<std::string> violations;
        int connection = 0;
        std::vector<uint32_t> allowed;
        int polled = 0; ///< not-ready answers given for the current PIN answer
    };
    UiReply answerPin(State& s);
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
