#include "tests/keycore/SimService.h"

#include "common/kqkapi_fun.h"
#include "keysim/SettingsParser.h"

#include <stdexcept>

namespace kctest {

SimService* SimService::current = nullptr;

namespace {

constexpr unsigned long kContext = 0x5C0;
constexpr unsigned long kTokenBase = 0x700;
constexpr unsigned long kServiceFailure = 0x80000001;

SimService::Key* KeyOfToken(unsigned long hToken)
{
    SimService* s = SimService::current;
    const unsigned long index = hToken - kTokenBase;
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
    for (size_t i = 0; i < SimService::current->keys.size(); ++i)
        if (!SimService::current->keys[i].card->pulled())
            ids[(*count)++] = i + 1;
    return *count == 0 ? 0x80000109 : 0;
}

unsigned long GetDevDescr(unsigned long, unsigned long id, char* name)
{
    name[0] = '\0';
    if (id == 0 || id > SimService::current->keys.size())
        return kServiceFailure;
    const std::string& n = SimService::current->keys[id - 1].name;
    n.copy(name, 259);
    name[n.size() < 259 ? n.size() : 259] = '\0';
    return 0;
}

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
    return 0;
}

unsigned long Disconnect(unsigned long)
{
    --SimService::current->connections;
    return 0;
}

unsigned long BeginTransaction(unsigned long)
{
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
    s->sent.push_back(record);
    Bytes answer;
    if (!(s->intercept && s->intercept(record.command, answer)) &&
        !key->card->transmit(record.command, answer))
        return kServiceFailure; // the key is gone
    if (answer.size() > 8192)
        return kServiceFailure;
    std::copy(answer.begin(), answer.end(), resp);
    *respLen = static_cast<int>(answer.size());
    return 0;
}

} // namespace

SimService::SimService()
{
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
    current = nullptr;
}

unsigned long SimService::addKey(const std::string& readerName, const std::string& settings)
{
    keysim::CardState state;
    std::string error;
    if (!keysim::SettingsParser::parse(settings, state, error))
        throw std::runtime_error("key settings: " + error);
    keys.push_back(Key{readerName, std::make_unique<keysim::Card>(std::move(state))});
    return keys.size();
}

keysim::Card& SimService::card(unsigned long id)
{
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
