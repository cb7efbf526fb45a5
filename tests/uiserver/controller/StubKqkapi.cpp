// The token-service client library of the controller tests' scratch tree.
// Every call succeeds; a context and a key connection get fixed handles. The
// key counts as present unless a file named "key_absent" lies in the
// directory this library was loaded from (the scratch tree's lib folder).
#include "kqkapi/kqkapi.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

namespace {

constexpr unsigned long kNotPresent = 0x80000103;

// The flag file is looked up again on each call and nothing is cached, so creating or removing it
// changes the answer of a library that is already loaded.
bool keyPresent()
{
    Dl_info info{};
    // The address of a function in this library makes dladdr name this library's file, not the
    // program's. When no name is found the key counts as present.
    if (dladdr(reinterpret_cast<const void*>(&keyPresent), &info) == 0 || info.dli_fname == nullptr)
        return true;
    std::string flag = info.dli_fname;
    // The + 1 keeps the slash: /t/lib/libk.so becomes /t/lib/key_absent. Without a slash rfind
    // returns npos, npos + 1 wraps to 0, and the flag is sought in the current directory.
    flag = flag.substr(0, flag.rfind('/') + 1) + "key_absent";
    return ::access(flag.c_str(), F_OK) != 0;
}

} // namespace

unsigned long KQK_EstablishContext(unsigned long* phContext)
{
    *phContext = 0x100;
    return 0;
}
unsigned long KQK_ReleaseContext(unsigned long) { return 0; }
unsigned long KQK_GetDevList(unsigned long, const char*, unsigned long*, uint32_t* pdwCount)
{
    // A caller that asks for the count sees an empty list; the list buffer itself is not written.
    if (pdwCount != nullptr)
        *pdwCount = 0;
    return 0;
}
unsigned long KQK_GetDevDescr(unsigned long, unsigned long, char* szDescr)
{
    if (szDescr != nullptr)
        szDescr[0] = '\0';
    return 0;
}
unsigned long KQK_WaitForDevEvent(unsigned long, const char*, unsigned long*, short) { return 0; }
unsigned long KQK_CancelWaitForDevEvent(unsigned long) { return 0; }
// The handle carries the token: token 3 gets 0x203, so different tokens get different handles.
unsigned long KQK_Connect(unsigned long, unsigned long dwTokenID, unsigned long* phToken, unsigned long)
{
    *phToken = 0x200 + dwTokenID;
    return 0;
}
unsigned long KQK_Disconnect(unsigned long) { return 0; }
unsigned long KQK_BeginTransaction(unsigned long) { return 0; }
unsigned long KQK_EndTransaction(unsigned long) { return 0; }
unsigned long KQK_TransmitAPDU(unsigned long, const unsigned char*, int, unsigned char*, int* pnRespLen)
{
    *pnRespLen = 0;
    return 0;
}
unsigned long KQK_TransmitAPDUwithRetryMech(unsigned long, const unsigned char*, int, unsigned char*,
                                            int* pnRespLen, unsigned long, short)
{
    *pnRespLen = 0;
    return 0;
}
// The one call here that can return something other than 0; the handle plays no part in the
// answer.
unsigned long KQK_IsDevPresent(unsigned long)
{
    return keyPresent() ? 0 : kNotPresent;
}
unsigned long KQK_SetCurrentADF(unsigned long, unsigned long) { return 0; }
unsigned long KQK_GetCurrentADF(unsigned long, unsigned long* pdwADF)
{
    *pdwADF = 0;
    return 0;
}
unsigned long KQK_ClearADFPinCache(unsigned long, unsigned long, unsigned long) { return 0; }
// Reports an empty cache whatever KQK_SetPINCache was given, since that call stores nothing.
unsigned long KQK_GetPINCache(unsigned long, unsigned long, unsigned char*, uint32_t* pdwLen)
{
    *pdwLen = 0;
    return 0;
}
unsigned long KQK_SetPINCache(unsigned long, unsigned long, const unsigned char*, int, unsigned long)
{
    return 0;
}
unsigned long KQK_ClearGlobalPINCache(void) { return 0; }
unsigned long KQK_EnableTradeSignPINCounter(unsigned long, unsigned char) { return 0; }
unsigned long KQK_GetTradeSignPINCount(unsigned long, unsigned char* pbOn, uint64_t* pqwCount)
{
    *pbOn = 0;
    *pqwCount = 0;
    return 0;
}
unsigned long KQK_IncrementTradeSignPINCount(unsigned long) { return 0; }
