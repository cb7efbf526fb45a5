/*
 * Plays the token manager for the module's tests through plain functions set in a callback table.
 * These receive no pointer to the fake, so the script and the records sit in one global state that
 * the constructor resets and the destructor clears. A test creates the fake, scripts the answers,
 * calls the module and then reads the records. The scripted entries share a single queue, so
 * answers must be listed in the order the module makes its calls, whichever entry each one
 * reaches.
 */
#include "tests/regkeycore_v34/FakeKeyCore.h"

#include "regkeycore_v34/ModuleExports.h"
#include "regkeycore_v34/ModuleState.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace v34test {

namespace {

struct State {
    std::deque<Answer> answers;
    std::vector<Bytes> commands;
    std::vector<Bytes> plainCommands;
    std::vector<unsigned long> challenges;
    std::vector<long> handles;
    std::vector<unsigned long> keyIds;
    Bytes keyValue;
    bool protectLine = false;
    std::vector<FileWrite> writes;
    std::vector<std::string> trail;
};
// The accessors return references into this object, so a test has to read or copy the records
// before the fake is destroyed.
State g_state;

void called(const char* entry, unsigned long what, const char* format = "%04lX")
{
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%s ", entry);
    // n leaves out the terminator, so the value is written right behind the blank: "SCardReadBin "
    // and 0x280 give "SCardReadBin 0280".
    std::snprintf(text + n, sizeof text - n, format, what);
    g_state.trail.push_back(text);
}

Answer next()
{
    if (g_state.answers.empty())
        return {0x9000, {}};
    Answer a = g_state.answers.front();
    g_state.answers.pop_front();
    return a;
}

/// The exchange with the token manager's line protection around it.
unsigned long protectedTransmit(long hDev, const unsigned char* comm, unsigned long commLen,
                                unsigned char* resp, unsigned long* respLen)
{
    Bytes wire(commLen);
    // The last argument picks the direction: 1 enciphers the command, 0 further down deciphers the
    // answer. The wire buffer has the size of the command, as protection keeps the length.
    const unsigned long enc = __LineProtect_EncAPDU(hDev, comm, commLen, wire.data(), 1);
    // Leaves before the command is recorded and before an answer is taken, so a failed protection
    // does not shift the script.
    if (enc != 0)
        return enc == 5 ? 5 : 0x30;
    g_state.commands.push_back(wire);
    const Answer a = next();
    Bytes answer = a.data;
    // The status word belongs to the protected bytes, so it is appended high byte first and goes
    // through deciphering along with the data.
    answer.push_back(static_cast<uint8_t>(a.sw >> 8));
    answer.push_back(static_cast<uint8_t>(a.sw));
    if (__LineProtect_EncAPDU(hDev, answer.data(), answer.size(), answer.data(), 0) != 0)
        return 0x30;
    // At least the two status bytes were appended above, so the subtraction cannot wrap.
    const size_t dataLen = answer.size() - 2;
    if (dataLen > *respLen)
        return 0x30;
    std::copy(answer.begin(), answer.begin() + dataLen, resp);
    *respLen = dataLen;
    return answer[dataLen] * 256UL + answer[dataLen + 1];
}

unsigned long fakeTransmit(long hDev, unsigned char* comm, unsigned long commLen,
                           unsigned char* resp, unsigned long* respLen)
{
    g_state.handles.push_back(hDev);
    called("NDTransmit", commLen >= 2 ? comm[0] * 256UL + comm[1] : 0);
    // Recorded before the protection branch, while commands is filled after it; without protection
    // both lists hold the same bytes.
    g_state.plainCommands.emplace_back(comm, comm + commLen);
    // The handle is dereferenced only if protectLine is on, which is why tests without it may pass
    // a small number such as 1.
    const auto* slot = reinterpret_cast<const _SlotInfo*>(hDev);
    if (g_state.protectLine && slot->ullLineProtectMode != 0
        && __LineProtect_NeedEncrypt(hDev, comm, commLen) == 0)
        return protectedTransmit(hDev, comm, commLen, resp, respLen);
    g_state.commands.emplace_back(comm, comm + commLen);
    const Answer a = next();
    if (a.data.size() > *respLen)
        return 0x30;
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!a.data.empty())
        std::memcpy(resp, a.data.data(), a.data.size());
    *respLen = a.data.size();
    return a.sw;
}

unsigned long fakeChallenge(long hDev, unsigned long len, unsigned char* out)
{
    g_state.handles.push_back(hDev);
    g_state.challenges.push_back(len);
    called("SCardGetChallenge", len, "%lu");
    const Answer a = next();
    // An answer longer than the requested length is not copied at all, yet its status word is
    // still returned.
    if (!a.data.empty() && a.data.size() <= len)
        std::memcpy(out, a.data.data(), a.data.size());
    return a.sw;
}

unsigned long fakeKeyValue(long, unsigned long keyId, unsigned char* key, unsigned long* keyLen)
{
    // The id is recorded before the checks, so a refused request shows up too. The value is not
    // taken from the script and stays the same for repeated requests.
    g_state.keyIds.push_back(keyId);
    called("KQGetKeyValue", keyId, "%lu");
    if (g_state.keyValue.empty() || key == nullptr || keyLen == nullptr
        || *keyLen < g_state.keyValue.size())
        return 5;
    std::copy(g_state.keyValue.begin(), g_state.keyValue.end(), key);
    *keyLen = g_state.keyValue.size();
    return 0;
}

unsigned long fakeExternAuth(long hDev, unsigned long fid)
{
    g_state.handles.push_back(hDev);
    called("SCardExternAuth", fid);
    return next().sw;
}

unsigned long fakeReadBin(long hDev, unsigned long fid, unsigned long /*offset*/,
                          unsigned char* data, unsigned long* len)
{
    g_state.handles.push_back(hDev);
    called("SCardReadBin", fid);
    const Answer a = next();
    // Data is delivered only with 9000 and is cut to the caller's room: 16 scripted bytes with
    // room for 8 give 8. After any other status the length is set to 0.
    const size_t n = a.sw == 0x9000 ? std::min<size_t>(a.data.size(), *len) : 0;
    if (n > 0)
        std::memcpy(data, a.data.data(), n);
    *len = n;
    return a.sw;
}

unsigned long fakeUpdateBin(long hDev, unsigned long fid, unsigned long offset,
                            unsigned char* data, unsigned long len)
{
    g_state.handles.push_back(hDev);
    called("SCardUpdateBin", fid);
    // Keeps its own copy of the bytes, as the module's buffer may change once the call returns.
    g_state.writes.push_back({fid, offset, Bytes(data, data + len)});
    return next().sw;
}

} // namespace

FakeSlot::FakeSlot(const std::string& devName, const std::string& model)
{
    info.magic = kSlotInfoMagic;
    // The struct starts zeroed and the last byte is left out of the copy, so a name that is too
    // long is cut but still terminated.
    std::strncpy(info.szDevName, devName.c_str(), sizeof info.szDevName - 1);
    std::strncpy(info.szModel, model.c_str(), sizeof info.szModel - 1);
}

FakeKeyCore::FakeKeyCore()
{
    g_state = State{};
    KeyCoreCallbackTable table{};
    table.NDTransmit = fakeTransmit;
    table.SCardGetChallenge = fakeChallenge;
    table.KQGetKeyValue = fakeKeyValue;
    table.SCardExternAuth = fakeExternAuth;
    table.SCardReadBin = fakeReadBin;
    table.SCardUpdateBin = fakeUpdateBin;
    __SetCallBackFunction(&table);
}

FakeKeyCore::~FakeKeyCore()
{
    // Cleared directly, because passing a null table to __SetCallBackFunction changes nothing and
    // the fake's functions would stay registered.
    g_callbackFunction = KeyCoreCallbackTable{};
    g_state = State{};
}

void FakeKeyCore::script(std::vector<Answer> answers)
{
    // Replaces what is left of an earlier script and does not append to it.
    g_state.answers.assign(answers.begin(), answers.end());
}

const std::vector<Bytes>& FakeKeyCore::commands() const
{
    return g_state.commands;
}

void FakeKeyCore::protectLine(bool on)
{
    g_state.protectLine = on;
}

const std::vector<Bytes>& FakeKeyCore::plainCommands() const
{
    return g_state.plainCommands;
}

void FakeKeyCore::keyValue(Bytes value)
{
    g_state.keyValue = std::move(value);
}

const std::vector<unsigned long>& FakeKeyCore::keyIds() const
{
    return g_state.keyIds;
}

const std::vector<unsigned long>& FakeKeyCore::challenges() const
{
    return g_state.challenges;
}

const std::vector<long>& FakeKeyCore::handles() const
{
    return g_state.handles;
}

const std::vector<FileWrite>& FakeKeyCore::writes() const
{
    return g_state.writes;
}

const std::vector<std::string>& FakeKeyCore::trail() const
{
    return g_state.trail;
}

} // namespace v34test
