#include "tests/regkeycore_v34/FakeKeyCore.h"

#include "regkeycore_v34/ModuleExports.h"
#include "regkeycore_v34/ModuleState.h"

#include <cstring>

namespace v34test {

namespace {

struct State {
    std::deque<Answer> answers;
    std::vector<Bytes> commands;
    std::vector<unsigned long> challenges;
    std::vector<long> handles;
};
State g_state;

Answer next()
{
    if (g_state.answers.empty())
        return {0x9000, {}};
    Answer a = g_state.answers.front();
    g_state.answers.pop_front();
    return a;
}

unsigned long fakeTransmit(long hDev, unsigned char* comm, unsigned long commLen,
                           unsigned char* resp, unsigned long* respLen)
{
    g_state.handles.push_back(hDev);
    g_state.commands.emplace_back(comm, comm + commLen);
    const Answer a = next();
    if (a.data.size() > *respLen)
        return 0x30;
    if (!a.data.empty())
        std::memcpy(resp, a.data.data(), a.data.size());
    *respLen = a.data.size();
    return a.sw;
}

unsigned long fakeChallenge(long hDev, unsigned long len, unsigned char* out)
{
    g_state.handles.push_back(hDev);
    g_state.challenges.push_back(len);
    const Answer a = next();
    if (!a.data.empty() && a.data.size() <= len)
        std::memcpy(out, a.data.data(), a.data.size());
    return a.sw;
}

} // namespace

FakeSlot::FakeSlot(const std::string& devName, const std::string& model)
{
    info.magic = kSlotInfoMagic;
    std::strncpy(info.szDevName, devName.c_str(), sizeof info.szDevName - 1);
    std::strncpy(info.szModel, model.c_str(), sizeof info.szModel - 1);
}

FakeKeyCore::FakeKeyCore()
{
    g_state = State{};
    KeyCoreCallbackTable table{};
    table.NDTransmit = fakeTransmit;
    table.SCardGetChallenge = fakeChallenge;
    __SetCallBackFunction(&table);
}

FakeKeyCore::~FakeKeyCore()
{
    g_callbackFunction = KeyCoreCallbackTable{};
    g_state = State{};
}

void FakeKeyCore::script(std::vector<Answer> answers)
{
    g_state.answers.assign(answers.begin(), answers.end());
}

const std::vector<Bytes>& FakeKeyCore::commands() const
{
    return g_state.commands;
}

const std::vector<unsigned long>& FakeKeyCore::challenges() const
{
    return g_state.challenges;
}

const std::vector<long>& FakeKeyCore::handles() const
{
    return g_state.handles;
}

} // namespace v34test
