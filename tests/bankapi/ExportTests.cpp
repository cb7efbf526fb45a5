// The names the staged library exports: exactly the 42 functions and the 8
// data symbols a bank application may use, written out here rather than
// taken from the export list they check.
#include "tests/bankapi/BankLibrary.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

using namespace banktest;

namespace {

const std::set<std::string> kFunctions = {
    "Initialize", "Finalize", "GetLastErrCode", "GetErrorMsg",
    "GetDriverVersion", "GetDllVersion", "GetVidAndPid", "GetPrintNumber", "SetCharset",
    "SetLanguage", "GetVendorInfo", "GetFirewareData",
    "ChangePin", "GetLabel", "SetLabel", "VerifyPIN", "GetPinInfo", "RemovePinCache",
    "SetCachePinFlag",
    "SetData", "GetData",
    "WaitForKeyEvent", "StopDetectUKey",
    "InitUKey", "GenerateCertRequest", "ImportX509Cert", "Batch_InitAndGenerateCertRequest",
    "DelCertAndTempKey", "ImportEncX509Cert", "Batch_ImportX509Cert",
    "AsymDec",
    "CheckDriverIntegrity", "RepairDriver", "RegisterCert", "UnregisterCert",
    "GetCert", "GetCertDN", "GetCertInfo", "GetRemainValidityOfCert",
    "Sign", "SignHash",
    "Batch_Sign",
};

// The data symbols with the sizes a bank application compiled against them
// expects (ErrInfoTable: 116 rows of two i32 and two 260-byte texts).
const std::map<std::string, unsigned long> kData = {
    {"g_nRet", 4}, {"g_hContext", 8}, {"initialized", 1}, {"g_iCharset", 4},
    {"g_uLanguage", 4}, {"g_bKQErroMode", 2}, {"g_CS_Set", sizeof(pthread_mutex_t)},
    {"ErrInfoTable", 116 * (4 + 4 + 260 + 260)},
};

struct Symbol {
    char type;
    unsigned long size;
};

/// The defined dynamic symbols of @p path: nm's type letter and size.
std::map<std::string, Symbol> dynamicSymbols(const std::string& path)
{
    std::map<std::string, Symbol> symbols;
    const std::string command = "nm -D -S --defined-only '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return symbols;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        char type = 0;
        unsigned long size = 0;
        char name[400] = {};
        // "<address> <size> <type> <name>[@@version]"; the version node has no size
        if (std::sscanf(line, "%*s %lx %c %399s", &size, &type, name) == 3) {
            std::string n = name;
            symbols[n.substr(0, n.find('@'))] = Symbol{type, size};
        }
    }
    pclose(pipe);
    return symbols;
}

} // namespace

TEST(BankExports, ExactlyTheListedNames)
{
    ASSERT_EQ(kFunctions.size(), 42u);
    std::set<std::string> functions;
    std::map<std::string, unsigned long> data;
    for (const auto& [name, symbol] : dynamicSymbols(stagedLibrary())) {
        if (symbol.type == 'T')
            functions.insert(name);
        else
            data[name] = symbol.size;
    }
    EXPECT_EQ(functions, kFunctions);
    EXPECT_EQ(data, kData);
}

TEST(BankExports, LoadingRunsNothingAndEveryNameResolves)
{
    BankLibrary bank(stagedLibrary(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(bank.loaded());
    for (const auto& name : kFunctions)
        EXPECT_NE(bank.symbol(name.c_str()), nullptr) << name;
    for (const auto& [name, size] : kData)
        EXPECT_NE(bank.symbol(name.c_str()), nullptr) << name;

    // The state a bank application finds before its first call.
    EXPECT_EQ(bank.data<int32_t>("g_nRet"), 0);
    EXPECT_EQ(bank.data<unsigned long>("g_hContext"), 0u);
    EXPECT_EQ(bank.data<uint8_t>("initialized"), 0);
    EXPECT_EQ(bank.data<int32_t>("g_iCharset"), 1);
    EXPECT_EQ(bank.data<uint32_t>("g_uLanguage"), 1u);
    EXPECT_EQ(bank.data<int16_t>("g_bKQErroMode"), 0);
    // Internal helpers stay hidden.
    for (const char* name : {"LoadLib_KeyCore", "NDOpen", "LogA", "Err_KQ2JT", "_base64_decode"})
        EXPECT_EQ(bank.symbol(name), nullptr) << name;
}
