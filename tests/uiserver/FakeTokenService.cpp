/*
 * Replaces the five token-service calls with in-process functions that return scripted results and
 * log themselves as text. bind() resets the script, counters and log and installs the functions;
 * the setters then change what later calls return, and tests read the log back. One mutex guards
 * all this state, because the service calls from its own thread while the test changes the script.
 */
#include "FakeTokenService.h"

#include "common/kqkapi_fun.h"

#include <algorithm>
#include <mutex>

namespace uitest {
namespace {

std::mutex g_lock;
std::vector<std::string> g_calls;
bool g_present = true;
unsigned long g_connectResult = 0;
// Both counters are incremented before use, so the first context is 0x101, or 257, and the first
// token 0x201, or 513.
unsigned long g_nextContext = 0x100;
unsigned long g_nextToken = 0x200;

// The caller must already hold g_lock. The mutex is not recursive, so locking again here would
// deadlock.
void note(std::string call)
{
    g_calls.push_back(std::move(call));
}

unsigned long fakeEstablish(unsigned long* phContext)
{
    std::lock_guard<std::mutex> guard(g_lock);
    *phContext = ++g_nextContext;
    note("establish " + std::to_string(*phContext));
    return 0;
}

unsigned long fakeConnect(unsigned long hContext, unsigned long keyId, unsigned long* phToken,
                          unsigned long timeout)
{
    std::lock_guard<std::mutex> guard(g_lock);
    *phToken = g_connectResult == 0 ? ++g_nextToken : 0;
    // A failed connect logs token 0 and leaves the counter alone, so the next success still gets
    // the next number.
    note("connect " + std::to_string(hContext) + " " + std::to_string(keyId) + " " +
         std::to_string(timeout) + " -> " + std::to_string(*phToken));
    return g_connectResult;
}

unsigned long fakeIsDevPresent(unsigned long hToken)
{
    std::lock_guard<std::mutex> guard(g_lock);
    note("present " + std::to_string(hToken));
    return g_present ? 0 : 0x80000113;
}

unsigned long fakeDisconnect(unsigned long hToken)
{
    std::lock_guard<std::mutex> guard(g_lock);
    note("disconnect " + std::to_string(hToken));
    return 0;
}

unsigned long fakeRelease(unsigned long hContext)
{
    std::lock_guard<std::mutex> guard(g_lock);
    note("release " + std::to_string(hContext));
    return 0;
}

} // namespace

void FakeTokenService::bind()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_calls.clear();
    g_present = true;
    g_connectResult = 0;
    g_nextContext = 0x100;
    g_nextToken = 0x200;
    KQK_EstablishContext = fakeEstablish;
    KQK_Connect = fakeConnect;
    KQK_IsDevPresent = fakeIsDevPresent;
    KQK_Disconnect = fakeDisconnect;
    KQK_ReleaseContext = fakeRelease;
}

void FakeTokenService::unbind()
{
    FreeLib_KQKAPI();
}

void FakeTokenService::setPresent(bool present)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_present = present;
}

void FakeTokenService::setConnectResult(unsigned long result)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_connectResult = result;
}

std::vector<std::string> FakeTokenService::calls()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_calls;
}

std::vector<std::string> FakeTokenService::sessionCalls()
{
    auto all = calls();
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    all.erase(std::remove_if(all.begin(), all.end(),
                             [](const std::string& c) { return c.rfind("present ", 0) == 0; }),
              all.end());
    return all;
}

size_t FakeTokenService::presenceChecks()
{
    return calls().size() - sessionCalls().size();
}

} // namespace uitest
