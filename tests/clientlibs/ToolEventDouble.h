// A stand-in for the key management tool's event service: listens on an
// abstract name (the tool's fixed one by default), takes one request per
// connection and answers from a script. The record layout is written out
// here independently of the library's headers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kqtest {

struct ToolEventRequest {
    uint32_t slotID = 0;
    uint32_t event = 0;
    std::vector<uint8_t> data;
    size_t wireBytes = 0; ///< bytes the client sent in all
};

struct ToolEventReply {
    enum class Kind { Answer, CloseSilently, Late, LengthBeyondBuffer };
    Kind kind = Kind::Answer;
    uint32_t resp = 0;
    int delayMs = 0; ///< for Late

    static ToolEventReply answer(uint32_t resp) { return {Kind::Answer, resp, 0}; }
};

class ToolEventDouble
{
public:
    using Script = std::function<ToolEventReply(const ToolEventRequest&)>;

    explicit ToolEventDouble(Script script = nullptr,
                             const std::string& name = "KQUSBKEYTOOL_KMPV");
    ~ToolEventDouble();
    ToolEventDouble(const ToolEventDouble&) = delete;
    ToolEventDouble& operator=(const ToolEventDouble&) = delete;

    bool listening() const { return m_listenFd >= 0; }
    std::vector<ToolEventRequest> requests() const;
    int connections() const { return m_connections; }
    /// Connections the client closed after its answer.
    int closedByClient() const { return m_closedByClient; }
    bool waitClosedByClient(int n, int timeoutMs) const;

private:
    void serve();

    int m_listenFd;
    Script m_script;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_closedByClient{0};
    mutable std::mutex m_lock;
    std::vector<ToolEventRequest> m_requests;
    std::thread m_thread;
};

} // namespace kqtest
