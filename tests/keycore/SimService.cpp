/*
 * Answers the device layer's token-service calls inside the test process: constructing a
 * SimService points the KQK_ client pointers at the free functions here, and destroying it sets
 * them back to null. Those functions carry no object, so they find keys, clock, counters and
 * preset answers through SimService::current, which must be set before a call arrives. A key's id
 * is its position in the key list plus one; Connect turns the id into a token, and KeyOfToken
 * turns the token back into the key. Transmit records a command and lets the test's interceptor or
 * the simulated card answer it, while the PIN-cache and counter calls work on state kept in the
 * key.
 */
#include "tests/keycore/SimService.h"

#include "common/kqkapi_fun.h"
#include "keysim/SettingsParser.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kctest {

SimService* SimService::current = nullptr;

namespace {

constexpr unsigned long kContext = 0x5C0;
// Token of the key with id 1; the key with id 3 gets 0x702.
constexpr unsigned long kTokenBase = 0x700;
constexpr unsigned long kServiceFailure = 0x80000001;
// The service's answers to the PIN-cache calls.
constexpr unsigned long kNotInitialized = 0x80000101;
constexpr unsigned long kBadArgument = 0x80000002;
constexpr unsigned long kCounterOff = 0x80000600;
constexpr unsigned long kCounterLimit = 0x80000601;
constexpr uint32_t kPinCacheMaxValue = 10239;

// Returns null for a token outside the current keys. The pointer goes into the keys vector, so it
// must not be kept across addKey(), which may move the elements.
SimService::Key* KeyOfToken(unsigned long hToken)
{
    SimService* s = SimService::current;
    const unsigned long index = hToken - kTokenBase;
    // A token below the base makes the unsigned subtraction wrap, so it is refused by its own
    // test. Token 0x702 gives index 2, which needs at least three keys.
    if (s == nullptr || hToken < kTokenBase || index >= s->keys.size())
        return nullptr;
    return &s->keys[index];
}

unsigned long EstablishContext(unsigned long* ph)
{
    *ph = kContext;
    return 0;
}

unsigned long ReleaseContext(unsigned long)
{
    return 0;
}

unsigned long GetDevList(unsigned long, const char*, unsigned long* ids, uint32_t* count)
{
    *count = 0;
    // Pulled keys are skipped but keep their number: of three keys with the second pulled, ids 1
    // and 3 are listed and the count is 2. The incoming count is not read, so the array needs room
    // for each key present.
    for (size_t i = 0; i < SimService::current->keys.size(); ++i)
        if (!SimService::current->keys[i].card->pulled())
            ids[(*count)++] = i + 1;
    return *count == 0 ? 0x80000109 : 0;
}

unsigned long GetDevDescr(unsigned long, unsigned long id, char* name)
{
    // Set before the id is checked, so a refused call leaves an empty name.
    name[0] = '\0';
    if (id == 0 || id > SimService::current->keys.size())
        return kServiceFailure;
    const std::string& n = SimService::current->keys[id - 1].name;
    // The caller's buffer needs 260 bytes for the longest case: copy() writes no terminator, and a
    // name of 259 characters or more is cut to 259 with the zero placed at index 259.
    n.copy(name, 259);
    name[n.size() < 259 ? n.size() : 259] = '\0';
    return 0;
}

// Returns at once with the values the test set; the id is written even when the answer is an
// error.
unsigned long WaitForDevEvent(unsigned long, const char*, unsigned long* id, short)
{
    *id = SimService::current->waitId;
    return SimService::current->waitAnswer;
}

unsigned long CancelWait(unsigned long)
{
    return SimService::current->cancelAnswer;
}

unsigned long Connect(unsigned long, unsigned long id, unsigned long* phToken, unsigned long)
{
    if (id == 0 || id > SimService::current->keys.size())
        return kServiceFailure;
    *phToken = kTokenBase + id - 1;
    ++SimService::current->connections;
    // Counted per key besides the total, because the lifetime of a cached PIN value depends on the
    // connections to its own key.
    ++SimService::current->keys[id - 1].connections;
    return 0;
}

unsigned long Disconnect(unsigned long hToken)
{
    --SimService::current->connections;
    if (SimService::Key* key = KeyOfToken(hToken)) {
        // Closing one of several connections does not start the idle time; it runs from the moment
        // the last one goes.
        if (--key->connections == 0)
            key->idleSince = SimService::current->nowMs;
    }
    return 0;
}

// --- PIN cache and trade-sign PIN counter ------------------------------------

/// A fault a test set for @p call, into @p answer.
bool Faulted(const char* call, unsigned long& answer)
{
    // The faults are looked up by exact call name, and the answer is left untouched when none is
    // set. Callers ask before they look up the key, so a fault also replaces the answer for an
    // unknown token.
    const auto& faults = SimService::current->pinCacheFaults;
    const auto it = faults.find(call);
    if (it == faults.end())
        return false;
    answer = it->second;
    return true;
}

/// What the service asks of a caller: a process id of its own (the client
/// sends getpid()) or 0 for the user's entry.
bool CallerAllowed(unsigned long procId)
{
    return procId == 0 || procId == static_cast<unsigned long>(getpid());
}

void ClearPinCache(SimService::PinCache& cache)
{
    // The bytes are zeroed first because the assignment below gives up the old buffer without
    // erasing it. That assignment also drops the registrations, the owner kind and the lifetime.
    std::fill(cache.value.begin(), cache.value.end(), 0);
    cache = SimService::PinCache{};
}

unsigned long GetPINCache(unsigned long hToken, unsigned long procId, unsigned char* value,
                          uint32_t* valueLen)
{
    unsigned long answer = 0;
    if (Faulted("KQK_GetPINCache", answer))
        return answer;
    SimService::Key* key = KeyOfToken(hToken);
    if (key == nullptr)
        return kServiceFailure;
    const SimService::PinCache& cache = key->pinCache;
    // A foreign process id, an empty cache, an unregistered caller and a value of the other owner
    // kind all get the same answer, so the caller cannot tell them apart.
    if (!CallerAllowed(procId) || !cache.held || cache.procs.count(procId) == 0 ||
        cache.perUser != (procId == 0))
        return kNotInitialized;
    // The length is only written, not read as a capacity, so the caller's buffer must hold the
    // longest value that can be stored, 10239 bytes.
    std::memcpy(value, cache.value.data(), cache.value.size());
    *valueLen = static_cast<uint32_t>(cache.value.size());
    return 0;
}

unsigned long SetPINCache(unsigned long hToken, unsigned long procId, const unsigned char* value,
                          int valueLen, unsigned long lifetime)
{
    SimService* s = SimService::current;
    // Recorded ahead of the fault and argument checks, so tests also see stores that were refused.
    // A negative length is recorded as an empty value.
    s->pinCacheStores.push_back(SimService::PinCacheStore{
        procId, Bytes(value, value + (valueLen > 0 ? valueLen : 0)), lifetime});
    unsigned long answer = 0;
    if (Faulted("KQK_SetPINCache", answer))
        return answer;
    SimService::Key* key = KeyOfToken(hToken);
    if (key == nullptr)
        return kServiceFailure;
    // A length of 10239 is accepted and 10240 refused. The sign is tested first, as the cast would
    // turn a negative length into a huge one.
    if (valueLen < 0 || static_cast<uint32_t>(valueLen) > kPinCacheMaxValue)
        return kBadArgument;
    if (!CallerAllowed(procId))
        return kNotInitialized;
    SimService::PinCache& cache = key->pinCache;
    const bool perUser = procId == 0;
    if (valueLen == 0) {
        // The caller's registration goes; a value of the user's goes with
        // it, one of processes stays for the others registered.
        cache.procs.erase(procId);
        // With a process's value and this process as its sole registration, the set is now empty
        // and the value is wiped. A user's value is wiped whichever permitted caller sends the
        // empty store.
        if (cache.procs.empty() || cache.perUser)
            ClearPinCache(cache);
        return 0;
    }
    // A value stored under the other kind of owner does not stay readable.
    if (cache.held && cache.perUser != perUser)
        ClearPinCache(cache);
    // The old bytes are overwritten before assign() reuses or frees their buffer. Processes
    // already registered stay so and read the new value from now on.
    std::fill(cache.value.begin(), cache.value.end(), 0);
    cache.value.assign(value, value + valueLen);
    cache.held = true;
    cache.perUser = perUser;
    cache.procs.insert(procId);
    cache.lifetime = lifetime;
    return 0;
}

unsigned long ClearGlobalPINCache()
{
    // Counted before the fault lookup, so a call that is made to fail still shows up.
    ++SimService::current->globalClears;
    unsigned long answer = 0;
    return Faulted("KQK_ClearGlobalPINCache", answer) ? answer : 0;
}

unsigned long EnableTradeSignPINCounter(unsigned long hToken, unsigned char on)
{
    unsigned long answer = 0;
    if (Faulted("KQK_EnableTradeSignPINCounter", answer))
        return answer;
    SimService::Key* key = KeyOfToken(hToken);
    if (key == nullptr)
        return kServiceFailure;
    key->tradeSignOn = on != 0 ? 1 : 0;
    // Switching on or off restarts the count, even when the switch already had that setting.
    key->tradeSignCount = 0;
    return 0;
}

unsigned long GetTradeSignPINCount(unsigned long hToken, unsigned char* on, uint64_t* count)
{
    unsigned long answer = 0;
    if (Faulted("KQK_GetTradeSignPINCount", answer))
        return answer;
    SimService::Key* key = KeyOfToken(hToken);
    if (key == nullptr)
        return kServiceFailure;
    *on = key->tradeSignOn;
    *count = key->tradeSignCount;
    return 0;
}

unsigned long IncrementTradeSignPINCount(unsigned long hToken)
{
    unsigned long answer = 0;
    if (Faulted("KQK_IncrementTradeSignPINCount", answer))
        return answer;
    SimService::Key* key = KeyOfToken(hToken);
    if (key == nullptr)
        return kServiceFailure;
    if (key->tradeSignOn == 0)
        return kCounterOff;
    // With a limit of 3, three calls succeed and the fourth is refused with the count still at 3.
    // The limit is shared by the keys, the counts are not.
    if (key->tradeSignCount >= SimService::current->tradeSignLimit)
        return kCounterLimit;
    ++key->tradeSignCount;
    return 0;
}

unsigned long BeginTransaction(unsigned long)
{
    // One depth serves the whole service; Transmit copies it into the record of each command.
    ++SimService::current->transactionDepth;
    return 0;
}

unsigned long EndTransaction(unsigned long)
{
    --SimService::current->transactionDepth;
    return 0;
}

unsigned long Transmit(unsigned long hToken, const unsigned char* cmd, int cmdLen,
                       unsigned char* resp, int* respLen, unsigned long timeout, short retry)
{
    SimService* s = SimService::current;
    SimService::Key* key = KeyOfToken(hToken);
    if (key == nullptr)
        return kServiceFailure;
    SentApdu record{Bytes(cmd, cmd + cmdLen), timeout, retry, s->transactionDepth};
    // Stored before the command is answered, so an exchange that fails is still listed, whereas
    // one with an unknown token is not.
    s->sent.push_back(record);
    Bytes answer;
    // The interceptor goes first; when it returns true the card does not see the command and its
    // state stays as it was.
    if (!(s->intercept && s->intercept(record.command, answer)) &&
        !key->card->transmit(record.command, answer))
        return kServiceFailure; // the key is gone
    // The response buffer must have room for 8192 bytes, as the incoming length is not read. A
    // longer answer fails the call as a whole instead of being cut.
    if (answer.size() > 8192)
        return kServiceFailure;
    std::copy(answer.begin(), answer.end(), resp);
    *respLen = static_cast<int>(answer.size());
    return 0;
}

} // namespace

SimService::SimService()
{
    // Set before the pointers are bound, since the bound functions use it without a null check in
    // most places.
    current = this;
    KQK_EstablishContext = EstablishContext;
    KQK_ReleaseContext = ReleaseContext;
    KQK_GetDevList = GetDevList;
    KQK_GetDevDescr = GetDevDescr;
    KQK_WaitForDevEvent = WaitForDevEvent;
    KQK_CancelWaitForDevEvent = CancelWait;
    KQK_Connect = Connect;
    KQK_Disconnect = Disconnect;
    KQK_BeginTransaction = BeginTransaction;
    KQK_EndTransaction = EndTransaction;
    KQK_TransmitAPDUwithRetryMech = Transmit;
    KQK_GetPINCache = GetPINCache;
    KQK_SetPINCache = SetPINCache;
    KQK_ClearGlobalPINCache = ClearGlobalPINCache;
    KQK_EnableTradeSignPINCounter = EnableTradeSignPINCounter;
    KQK_GetTradeSignPINCount = GetTradeSignPINCount;
    KQK_IncrementTradeSignPINCount = IncrementTradeSignPINCount;
}

SimService::~SimService()
{
    KQK_EstablishContext = nullptr;
    KQK_ReleaseContext = nullptr;
    KQK_GetDevList = nullptr;
    KQK_GetDevDescr = nullptr;
    KQK_WaitForDevEvent = nullptr;
    KQK_CancelWaitForDevEvent = nullptr;
    KQK_Connect = nullptr;
    KQK_Disconnect = nullptr;
    KQK_BeginTransaction = nullptr;
    KQK_EndTransaction = nullptr;
    KQK_TransmitAPDUwithRetryMech = nullptr;
    KQK_GetPINCache = nullptr;
    KQK_SetPINCache = nullptr;
    KQK_ClearGlobalPINCache = nullptr;
    KQK_EnableTradeSignPINCounter = nullptr;
    KQK_GetTradeSignPINCount = nullptr;
    KQK_IncrementTradeSignPINCount = nullptr;
    current = nullptr;
}

void SimService::advanceClock(uint64_t ms)
{
    nowMs += ms;
    // The service's sweep: a value whose lifetime (0: none) has passed since
    // the key's last connection closed is wiped.
    for (Key& key : keys) {
        // The comparison is strict: a lifetime of 1000 with the key idle since 5000 survives at
        // 6000 and is wiped at 6001. An open connection holds off the sweep however old the value
        // is.
        PinCache& cache = key.pinCache;
        if (key.connections == 0 && cache.held && cache.lifetime != 0 &&
            cache.lifetime < nowMs - key.idleSince)
            ClearPinCache(cache);
    }
}

unsigned long SimService::addKey(const std::string& readerName, const std::string& settings)
{
    keysim::CardState state;
    std::string error;
    // Bad settings throw before the key list is touched, so ids handed out earlier stay valid.
    if (!keysim::SettingsParser::parse(settings, state, error))
        throw std::runtime_error("key settings: " + error);
    Key key;
    key.name = readerName;
    key.card = std::make_unique<keysim::Card>(std::move(state));
    key.idleSince = nowMs;
    keys.push_back(std::move(key));
    // The new size is the id of the key just added, starting at 1.
    return keys.size();
}

keysim::Card& SimService::card(unsigned long id)
{
    // An unknown id throws std::out_of_range, and so does 0, which wraps to a huge index. The card
    // lives on the heap, so the reference stays good when more keys are added.
    return *keys.at(id - 1).card;
}

std::string KeySettings(const std::string& model, const std::string& extra)
{
    return "model = " + model +
           "\n"
           "serial = SIM0000000000001\n"
           "atr_answer = 3B 9F 95 81 31 FE 9F 00 65 46 53 05 30 06 71 DF\n" +
           extra;
}

} // namespace kctest
