// KQSM3M as callers reach it: the staged libkeycore.so opened with dlopen,
// its answer compared with the digest compiled in.
#include "keycore/pin/Sm3.h"

#include "tests/support/StagedTree.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <random>
#include <string>
#include <vector>

namespace {

using FnSm3m = unsigned long (*)(const unsigned char*, unsigned long, unsigned char*);

class StagedKeycore : public ::testing::Test
{
protected:
    // A failed ASSERT here skips the test body but not TearDown, which is why TearDown checks
    // m_lib for null.
    void SetUp() override
    {
        // RTLD_LOCAL keeps the library's symbols out of the global scope, so the sm3 called by the
        // tests stays the one compiled into them.
        m_lib = dlopen((kqtest::StagedTree::libDir() + "libkeycore.so").c_str(),
                       RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_lib, nullptr) << dlerror();
        m_sm3m = reinterpret_cast<FnSm3m>(dlsym(m_lib, "KQSM3M"));
        ASSERT_NE(m_sm3m, nullptr);
        // The plain functions stay inside the library.
        EXPECT_EQ(dlsym(m_lib, "sm3"), nullptr);
        EXPECT_EQ(dlsym(m_lib, "sm3_hmac"), nullptr);
    }
    void TearDown() override
    {
        if (m_lib != nullptr)
            dlclose(m_lib);
    }

    void* m_lib = nullptr;
    FnSm3m m_sm3m = nullptr;
};

TEST_F(StagedKeycore, KQSM3MIsTheSm3Digest)
{
    // The fixed seed gives the same input bytes in each run, so a failing length can be repeated.
    std::mt19937 random(9);
    // The lengths cover no data, less than one 64-byte block, exactly one block, and 15 full
    // blocks with 40 bytes left over.
    for (size_t size : {0, 3, 64, 1000}) {
        SCOPED_TRACE("length " + std::to_string(size));
        std::vector<unsigned char> input(size);
        for (unsigned char& b : input)
            b = static_cast<unsigned char>(random());
        unsigned char expected[32];
        sm3(input.data(), static_cast<int>(size), expected);
        unsigned char out[32] = {};
        EXPECT_EQ(m_sm3m(input.data(), size, out), 0UL);
        EXPECT_EQ(std::vector<unsigned char>(out, out + 32),
                  std::vector<unsigned char>(expected, expected + 32));
    }
}

TEST_F(StagedKeycore, KQSM3MTakesTheLengthAsAnInt)
{
    const unsigned char abc[] = {'a', 'b', 'c'};
    unsigned char expected[32];
    sm3(abc, 3, expected);
    unsigned char empty[32];
    // The digest of no data is what the lengths that turn negative as an int must produce.
    sm3(nullptr, 0, empty);

    const struct {
        unsigned long length;
        const unsigned char* digest;
    } rows[] = {
        {0x100000003UL, expected}, // only the low 32 bits count
        {0xFFFFFFFFUL, empty},     // -1: nothing hashed
        {0x80000000UL, empty},
    };
    // The buffer holds only three bytes, so using the full unsigned long would read far past it.
    // 0x100000003 keeps 3 in its low 32 bits and must give the digest of "abc".
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        unsigned char out[32] = {};
        EXPECT_EQ(m_sm3m(abc, row.length, out), 0UL);
        EXPECT_EQ(std::vector<unsigned char>(out, out + 32),
                  std::vector<unsigned char>(row.digest, row.digest + 32));
    }
}

TEST_F(StagedKeycore, KQSM3MRefusesNullPointers)
{
    const unsigned char abc[] = {'a', 'b', 'c'};
    unsigned char out[32];
    // A null output is refused with 7 even when the input is good. A null input is refused only
    // when there is something to read, so length 0 still succeeds.
    EXPECT_EQ(m_sm3m(abc, 3, nullptr), 7UL);
    EXPECT_EQ(m_sm3m(nullptr, 3, out), 7UL);
    EXPECT_EQ(m_sm3m(nullptr, 0, out), 0UL);
}

} // namespace
