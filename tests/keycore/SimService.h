// An in-process stand-in for the token service client: the device layer's
// client pointers (kqkapi_fun.h) are pointed at functions that route to
// simulated keys in this process, and every exchange is recorded.
#pragma once

#include "keysim/Card.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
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

    // --- PIN cache and trade-sign PIN counter, as the token service keeps
    // them per key: one value, the process ids registered to read it (0 for
    // the user's processes), a lifetime counted from the moment the last
    // connection to the key closed; a counter with its switch and limit.

    /// The service's clock in ms; advanceClock() moves it and runs the
    /// service's sweep, which ends values whose lifetime has passed.
    uint64_t nowMs = 0;
    void advanceClock(uint64_t ms);
    /// The count at which counting answers 0x80000601.
    uint64_t tradeSignLimit = 0xFFFFFFFFu;
    /// Answers that replace those of the PIN-cache calls, by the call's
    /// name ("KQK_GetPINCache", ...); nothing is done then.
    std::map<std::string, unsigned long> pinCacheFaults;
    /// What KQK_SetPINCache was asked to store, in call order.
    struct PinCacheStore {
        unsigned long procId;
        Bytes value;
        unsigned long lifetime;
    };
    std::vector<PinCacheStore> pinCacheStores;
    int globalClears = 0;

    struct PinCache {
        bool held = false;
        Bytes value;
        std::set<unsigned long> procs;
        bool perUser = false;      ///< stored under the user's name (process id 0)
        unsigned long lifetime = 0;
    };

    static SimService* current;

    struct Key {
        std::string name;
        std::unique_ptr<keysim::Card> card;
        int connections = 0;
        uint64_t idleSince = 0;
        PinCache pinCache;
        uint8_t tradeSignOn = 0;
        uint64_t tradeSignCount = 0;
    };
    std::vector<Key> keys;
    Key& key(unsigned long id) { return keys.at(id - 1); }
};

/// Settings of a v3.4 key with model @p model and the given extra lines.
std::string KeySettings(const std::string& model, const std::string& extra = "");

} // namespace kctest
