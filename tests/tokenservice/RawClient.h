// A client of the token service that speaks COMMMESSAGE byte by byte.
#pragma once

#include "tests/tokenservice/TestSupport.h"

#include <chrono>

namespace tstest {

class RawClient
{
public:
    /// Connects to Socket_Name_Server, waiting up to @p limit for the daemon
    /// to listen (it binds the name at its first accept).
    explicit RawClient(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    ~RawClient();

    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    void closeNow();

    bool sendBytes(const void* data, size_t len);
    bool send(const Request& request);
    /// One whole reply; false when the daemon closed the connection first
    /// (or sent nothing within 5 s).
    bool receive(COMMMESSAGE& reply);
    /// send + receive; a missing reply is a test failure.
    COMMMESSAGE exchange(const Request& request);
    /// The daemon ended the connection (end of stream or reset) without
    /// sending anything more.
    bool closedByDaemon();

private:
    bool readable() const;

    int m_fd = -1;
};

} // namespace tstest
