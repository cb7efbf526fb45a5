// Many clients of the token service at once, driven from one thread: each
// connects (retrying while the listen backlog is full), sends one handshake
// and waits for its answer, keeping its connection open.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace tstest {

class Flood
{
public:
    /// Opens @p clients sockets (not yet connected). Check ready().
    explicit Flood(size_t clients);
    ~Flood();

    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    /// Every socket could be made.
    bool ready() const { return m_ready; }

    /**
     * @brief Connects, sends and reads until @p done holds or @p limit
     *        passes (then false); one round at least. A client refused or cut
     *        off counts as failed().
     */
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit);
    /// Goes on for @p span whatever happens: lets a flood settle.
    void pumpFor(std::chrono::milliseconds span);

    /// Clients that got their answer (and whose connection is still open).
    size_t answered() const;
    /// Clients whose connection was refused or ended without an answer.
    size_t failed() const;
    /// Closes @p count of the answered connections.
    void closeAnswered(size_t count);
    /// Clients that are neither answered, failed nor closed.
    size_t waiting() const;

private:
    enum class State { Unconnected, Sent, Answered, Failed, Closed };
    struct Client
    {
        int fd = -1;
        State state = State::Unconnected;
        size_t got = 0;
        unsigned char reply[16] = {};
    };
    void round(int pollMs);
    size_t count(State state) const;

    std::vector<Client> m_clients;
    bool m_ready = true;
};

/**
 * @brief Whether another process, running as @p uid (root can switch to
 *        it), could bind the service's name (Socket_Name_Server) at some
 *        moment within @p span: a name that anyone may bind, even briefly, is
 *        a name any local user can take over. The process lets it go at once.
 * @retval false bound by someone else (or the probe could not run: see
 *         the test failure it adds).
 */
bool serviceNameFreeFor(uid_t uid, std::chrono::milliseconds span);

/// Raises this process's soft descriptor limit to at least @p wanted (as far
/// as the hard limit allows); false when it stays below.
bool raiseDescriptorLimit(unsigned long wanted);

} // namespace tstest
