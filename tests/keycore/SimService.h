// An in-process stand-in for the token service client: the device layer's
// client pointers (kqkapi_fun.h) are pointed at functions that route to
// simulated keys in this process, and every exchange is recorded.
#pragma once

#include "keysim/Card.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kctest {

using Bytes = std::vector<uint8_t>;

/// What the device layer handed to the service for one APDU.
struct SentApdu {
    Bytes command;
    unsigned long timeout = 0;
    short retry = 0;
    int transactionDepth = 0; ///< transactions open on the key when it went out
};

class SimService
{
public:
    /// Binds the client pointers to this service; one instance at a time.
    SimService();
    /// Clears the client pointers again.
    ~SimService();
    SimService(const SimService&) = delete;
    SimService& operator=(const SimService&) = delete;

    /// Adds a key named @p readerName built from simulated-key settings text.
    /// @return its token id.
    unsigned long addKey(const std::string& readerName, const std::string& settings);
    keysim::Card& card(unsigned long id);

    /// Replaces the key's answer when it returns true.
    std::function<bool(const Bytes& command, Bytes& answer)> intercept;

    /// Answer of KQK_WaitForDevEvent and the id it reports.
    unsigned long waitAnswer = 0;
    unsigned long waitId = 0;
    /// Answer of KQK_CancelWaitForDevEvent.
    unsigned long cancelAnswer = 0;

    std::vector<SentApdu> sent;
    int connections = 0;     ///< open KQK_Connect handles
    int transactionDepth = 0;

    static SimService* current;

    struct Key {
        std::string name;
        std::unique_ptr<keysim::Card> card;
    };
    std::vector<Key> keys;
};

/// Settings of a v3.4 key with model @p model and the given extra lines.
std::string KeySettings(const std::string& model, const std::string& extra = "");

} // namespace kctest
