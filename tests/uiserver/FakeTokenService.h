// The token-service client functions the request service calls, as fakes
// bound straight into the binding pointers: key presence is a switch, and
// every call is recorded.
#pragma once

#include <string>
#include <vector>

namespace uitest {

struct FakeTokenService
{
    /// Points the KQK_ pointers at the fakes and resets their state (contexts
    /// count from 257, tokens from 513).
    static void bind();
    /// Clears the pointers again.
    static void unbind();

    static void setPresent(bool present);
    /// Result of the next connects (0: success).
    static void setConnectResult(unsigned long result);

    /// "establish <ctx>", "connect <ctx> <key id> <busy time-out> -> <token>",
    /// "present <token>", "disconnect <token>", "release <ctx>".
    static std::vector<std::string> calls();
    /// Calls other than the presence checks.
    static std::vector<std::string> sessionCalls();
    static size_t presenceChecks();
};

} // namespace uitest
