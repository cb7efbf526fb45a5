// The binding units of the algorithm and auxiliary libraries against the
// staged libraries and a variant that lacks one name.
#include "common/algfun.h"
#include "common/auxlibfun.h"
#include "tests/support/StagedTree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Passed to both loaders, since the two libraries are staged in one directory.
const std::string kStageLib = kqtest::StagedTree::libDir();

/// The 33 algorithm pointers in table order.
std::vector<void*> algPointers()
{
    // The vector holds the pointer values of this moment, so the tests call this again after each
    // load or free. The order matters: LibraryWithoutSm4MacStopsAtThatName relies on KQA_SM4MAC
    // being at index 27.
    return {
        reinterpret_cast<void*>(KQA_Base64_Encode),
        reinterpret_cast<void*>(KQA_Base64_Decode),
        reinterpret_cast<void*>(KQA_Hash),
        reinterpret_cast<void*>(KQA_Hash_Init),
        reinterpret_cast<void*>(KQA_Hash_Update),
        reinterpret_cast<void*>(KQA_Hash_Final),
        reinterpret_cast<void*>(KQA_SM3ZA),
        reinterpret_cast<void*>(KQA_Encrypt),
        reinterpret_cast<void*>(KQA_Decrypt),
        reinterpret_cast<void*>(KQA_StreamEncrypt_Init),
        reinterpret_cast<void*>(KQA_StreamEncrypt_Update),
        reinterpret_cast<void*>(KQA_StreamEncrypt_Final),
        reinterpret_cast<void*>(KQA_CMAC),
        reinterpret_cast<void*>(KQA_RSA_PubKey_Encrypt_KQKey),
        reinterpret_cast<void*>(KQA_RSA_PubKey_Encrypt_RSAEuro),
        reinterpret_cast<void*>(KQA_RSA_PriKey_Decrypt_RSAEuro),
        reinterpret_cast<void*>(KQA_RSA_Verify_KQKey),
        reinterpret_cast<void*>(KQA_RSA_Verify_RSAEuro),
        reinterpret_cast<void*>(KQA_RSA_Sign_PKCS1Padding),
        reinterpret_cast<void*>(KQA_RSA_GenKey),
        reinterpret_cast<void*>(KQA_SM2_VerifySignature),
        reinterpret_cast<void*>(KQA_SM2_Sign),
        reinterpret_cast<void*>(KQA_SM2_Encrypt),
        reinterpret_cast<void*>(KQA_SM2_Decrypt),
        reinterpret_cast<void*>(KQA_ReverseMemCopy),
        reinterpret_cast<void*>(KQA_ReverseData),
        reinterpret_cast<void*>(KQA_DesMAC),
        reinterpret_cast<void*>(KQA_SM4MAC),
        reinterpret_cast<void*>(KQA_Random),
        reinterpret_cast<void*>(KQA_GetHashValueSize),
        reinterpret_cast<void*>(KQA_GetSymmBlockSize),
        reinterpret_cast<void*>(KQA_GetAsymKeyBits),
        reinterpret_cast<void*>(KQA_DecodeX509Cert),
    };
}

// The same kind of snapshot for the auxiliary library; it too goes stale with the next load or
// free.
std::vector<void*> auxPointers()
{
    return {
        reinterpret_cast<void*>(AuxLoadVoraxSafeIni),
        reinterpret_cast<void*>(AuxWriteLog),
        reinterpret_cast<void*>(AuxRegUserCert),
        reinterpret_cast<void*>(AuxUnRegUserCert),
        reinterpret_cast<void*>(AuxGenContainerName),
    };
}

// The bound pointers are global, so they are released after each test to let the next one start
// unbound. This also runs after tests that freed the libraries themselves or never bound them, so
// both calls must cope with having nothing to release.
class Binding : public ::testing::Test
{
protected:
    void TearDown() override
    {
        FreeLib_Alg();
        FreeLib_Aux();
    }
};

TEST_F(Binding, StagedLibrariesResolveEveryName)
{
    ASSERT_EQ(1u, LoadLib_Alg(0, kStageLib.c_str()));
    const std::vector<void*> alg = algPointers();
    ASSERT_EQ(33u, alg.size());
    for (size_t i = 0; i < alg.size(); ++i)
        EXPECT_NE(nullptr, alg[i]) << "name " << i;
    // Non-null pointers alone would not show that the names lead to working code, so one cheap
    // call is made through the table.
    EXPECT_EQ(32, KQA_GetHashValueSize(8)); // a call through a bound pointer

    ASSERT_EQ(1u, LoadLib_Aux(0, kStageLib.c_str()));
    for (void* p : auxPointers())
        EXPECT_NE(nullptr, p);

    // Freeing must reset the pointers to null, since a value left behind would point into an
    // unloaded library.
    FreeLib_Alg();
    FreeLib_Aux();
    for (void* p : algPointers())
        EXPECT_EQ(nullptr, p);
    for (void* p : auxPointers())
        EXPECT_EQ(nullptr, p);
}

// Names are bound in table order and binding stops at the first one not found. The load reports 0,
// yet the 27 pointers before that name stay set while it and the five after it remain null. A
// non-null pointer is therefore no proof of a complete load; the return value has to be checked.
TEST_F(Binding, LibraryWithoutSm4MacStopsAtThatName)
{
    EXPECT_EQ(0u, LoadLib_Alg(0, FIXTURE_WITHOUT_SM4MAC_DIR));
    const std::vector<void*> alg = algPointers();
    for (size_t i = 0; i < 27; ++i)
        EXPECT_NE(nullptr, alg[i]) << "name " << i;
    for (size_t i = 27; i < alg.size(); ++i)
        EXPECT_EQ(nullptr, alg[i]) << "name " << i;
}

// Here the library itself cannot be opened, so in contrast to the partial case no pointer is set
// at all.
TEST_F(Binding, MissingLibrariesBindNothing)
{
    EXPECT_EQ(0u, LoadLib_Alg(0, "/nonexistent-kq-dir/"));
    EXPECT_EQ(0u, LoadLib_Aux(0, "/nonexistent-kq-dir/"));
    for (void* p : algPointers())
        EXPECT_EQ(nullptr, p);
    for (void* p : auxPointers())
        EXPECT_EQ(nullptr, p);
}

} // namespace
