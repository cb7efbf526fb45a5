// A scripted token service on an abstract socket name of the test's own:
// it records every request and answers as the test says, including with
// replies the real service never sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kqkapitest {

using Bytes = std::vector<uint8_t>;

class FakeService
{
public:
    struct Request
    {
        uint32_t type = 0;
        uint32_t tokenId = 0;
        Bytes data;
        int connection = 0; ///< 1 for the first connection accepted, and so on
    };

    struct Reply
    {
        uint32_t code = 0;
        Bytes data;
        /// dwDataLen as sent; -1: the data's length. A value above the
        /// data's length announces bytes that never come.
        int64_t declaredLen = -1;
        /// Close the connection instead of answering.
        bool hangUp = false;
    };

    using Script = std::function<Reply(const Request&)>;

    /// Answers 0 without data to everything.
    static Reply ok(const Request&) { return Reply{}; }

    /// Starts listening on @p socketName (abstract namespace).
    FakeService(const std::string& socketName, Script script = ok);
    /// Stops listening and ends every connection.
    ~FakeService();

    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    bool listening() const { return m_listenFd >= 0; }

    /// Replaces the script (thread-safe).
    void setScript(Script script);

    std::vector<Request> requests() const;
    /// Requests of one type, in order.
    std::vector<Request> requestsOf(uint32_t type) const;
    int connections() const { return m_connections.load(); }

private:
    void acceptLoop();
    void serve(int fd, int connection);
    Reply answer(const Request& request);

    int m_listenFd = -1;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::thread m_acceptThread;
    mutable std::mutex m_lock;
    Script m_script;
    std::vector<Request> m_requests;
    std::vector<int> m_fds;
    std::vector<std::thread> m_threads;
};

/// u32 in host order, appended.
void appendU32(Bytes& bytes, uint32_t value);
/// The ids as a device-list reply.
Bytes idList(const std::vector<uint32_t>& ids);

} // namespace kqkapitest
