// The frame's helpers in-process over the token-manager double: the search
// of a key by serial number (with the epilogue's close) and the output-buffer
// rule.
#include "bankapi/BankState.h"
#include "bankapi/frame/BankCall.h"
#include "bankapi/frame/KeySearch.h"
#include "bankapi/frame/LibraryLoader.h"
#include "bankapi/frame/OutputBuffer.h"
#include "common/keycorefun.h"
#include "tests/bankapi/BankLibrary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// This program compiles the library's objects in; these are its directories.
namespace bankapi {
// Both directories are the double's own, so the copy bound here is the same one whichever
// directory is taken.
const char* firstLibraryDir() { return BANKAPI_KEYCORE_DOUBLE_DIR; }
const char* secondLibraryDir() { return BANKAPI_KEYCORE_DOUBLE_DIR; }
} // namespace bankapi

using namespace bankapi;
using Journal = std::vector<std::string>;

namespace {

// Binds the token manager inside this program, then opens a KeyCoreDouble on the same directory.
// That object scripts the keys and reads back the journal of the calls the search makes through
// the bound functions.
class KeySearchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Binding comes first: NDEstablishContext below is reached through what LoadLib_KeyCore
        // binds.
        ASSERT_EQ(LoadLib_KeyCore(0, BANKAPI_KEYCORE_DOUBLE_DIR), 1u);
        keys = std::make_unique<banktest::KeyCoreDouble>(BANKAPI_KEYCORE_DOUBLE_DIR);
        ASSERT_TRUE(keys->present());
        keys->reset();
        ASSERT_EQ(NDEstablishContext(&g_hContext), 0u);
    }
    void TearDown() override
    {
        // Undone in reverse order: the context has to be released while the token manager's
        // functions are still bound, so FreeLib_KeyCore comes last.
        NDReleaseContext(g_hContext);
        g_hContext = 0;
        keys.reset();
        FreeLib_KeyCore();
    }

    /// Runs the search as an export does, the key closed when it ends.
    int search(const char* serial, AfterMatch after)
    {
        // Cleared here so that the journal a test compares holds this search alone, without the
        // setup or an earlier case.
        keys->clearJournal();
        OpenKey key;
        const int rv = findKeyBySerial(serial, after, key);
        // Read before the return, because the local key is destroyed there and its handle closed.
        // Callers therefore see openHandles() at 0 even after a match.
        foundOpen = key.isOpen();
        return rv;
    }

    std::unique_ptr<banktest::KeyCoreDouble> keys;
    bool foundOpen = false;
};

} // namespace

TEST_F(KeySearchTest, SecondKeySoughtFirstIsClosedBeforeTheSecondOpens)
{
    keys->addKey(1, "SN-A");
    keys->addKey(2, "SN-B");
    EXPECT_EQ(search("SN-B", AfterMatch::Authenticate), kStatusOk);
    EXPECT_TRUE(foundOpen);
    // Slot 1 is opened, read and closed before slot 2 is touched. The last NDClose comes from the
    // OpenKey going out of scope in search(), as the handle was still open when the match was
    // returned.
    EXPECT_EQ(keys->journal(),
              (Journal{"NDGetSlotList", "NDOpen 1", "KQReadSN 1", "NDClose 1", "NDOpen 2",
                       "KQReadSN 2", "KQExternAuth 2 0x3F12", "NDClose 2"}));
    EXPECT_EQ(keys->openHandles(), 0);
}

TEST_F(KeySearchTest, NoMatchingKey)
{
    struct Case {
        const char* name;
        std::vector<const char*> present;
        const char* sought;
    };
    // The serial must match in full and in case: "SN-AB" is not found by "SN-A", nor "sn-a". An
    // empty serial counts as a search without a match, not as a bad argument.
    const Case cases[] = {
        {"no key present", {}, "SN-A"},
        {"another serial", {"SN-A", "SN-B"}, "SN-C"},
        {"a prefix", {"SN-AB"}, "SN-A"},
        {"another case", {"sn-a"}, "SN-A"},
        {"empty serial", {"SN-A"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keys->reset();
        unsigned long slot = 1;
        for (const char* serial : c.present)
            keys->addKey(slot++, serial);
        EXPECT_EQ(search(c.sought, AfterMatch::Authenticate), kStatusNoKey);
        EXPECT_FALSE(foundOpen);
        EXPECT_EQ(keys->openHandles(), 0);
    }
    // A null serial has a status of its own, apart from kStatusNoKey.
    EXPECT_EQ(search(nullptr, AfterMatch::Authenticate), kStatusNullArgument);
}

TEST_F(KeySearchTest, WhatFollowsTheMatch)
{
    struct Case {
        const char* name;
        AfterMatch after;
        unsigned long authResult;
        int expected;
        bool authenticates;
    };
    // With the key answering 0x30, Authenticate replaces it with kStatusAuthFailed,
    // AuthenticateOwnCode hands back 0x30 itself, and NoAuthentication never asks, so the same
    // 0x30 has no effect.
    const Case cases[] = {
        {"authenticated", AfterMatch::Authenticate, 0, kStatusOk, true},
        {"authentication failed", AfterMatch::Authenticate, 0x30, kStatusAuthFailed, true},
        {"failure keeps its own code", AfterMatch::AuthenticateOwnCode, 0x30, 0x30, true},
        {"no authentication", AfterMatch::NoAuthentication, 0x30, kStatusOk, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keys->reset();
        keys->addKey(7, "SN-A", c.authResult);
        EXPECT_EQ(search("SN-A", c.after), c.expected);
        const Journal journal = keys->journal();
        const bool authenticated =
            std::find(journal.begin(), journal.end(), "KQExternAuth 7 0x3F12") != journal.end();
        EXPECT_EQ(authenticated, c.authenticates);
        EXPECT_EQ(keys->openHandles(), 0);
    }
}

TEST_F(KeySearchTest, TokenManagerFailureEndsTheSearch)
{
    struct Case {
        const char* function;
        Journal journal;
    };
    // A failed NDOpen leaves nothing to close, while a failed KQReadSN must still close slot 1.
    // Slot 2 is not tried in either case, although it holds the serial sought.
    const Case cases[] = {
        {"NDGetSlotList", {"NDGetSlotList"}},
        {"NDOpen", {"NDGetSlotList", "NDOpen 1"}},
        {"KQReadSN", {"NDGetSlotList", "NDOpen 1", "KQReadSN 1", "NDClose 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        // Also lifts the result forced by the previous case, which would otherwise end this search
        // too early.
        keys->reset();
        keys->addKey(1, "SN-A");
        keys->addKey(2, "SN-B");
        keys->forceResult(c.function, 0x32);
        EXPECT_EQ(search("SN-B", AfterMatch::Authenticate), 0x32);
        EXPECT_EQ(keys->journal(), c.journal);
        EXPECT_EQ(keys->openHandles(), 0);
    }
}

TEST_F(KeySearchTest, LongestSerialNumberMatches)
{
    const std::string serial(63, '7');
    keys->addKey(3, serial.c_str());
    EXPECT_EQ(search(serial.c_str(), AfterMatch::NoAuthentication), kStatusOk);
    std::string read;
    OpenKey key;
    // Searched again without the helper, since reading the serial back needs a handle that is
    // still open.
    ASSERT_EQ(findKeyBySerial(serial.c_str(), AfterMatch::NoAuthentication, key), kStatusOk);
    EXPECT_EQ(readSerialNumber(key.handle(), read), 0);
    EXPECT_EQ(read, serial);
}

TEST(OutputBufferRule, Cases)
{
    struct Case {
        const char* name;
        bool nullBuffer;
        bool nullLength;
        int room;
        int expected;
        int lengthAfter;
        const char* bufferAfter;
    };
    // "text": needed size 5.
    const Case cases[] = {
        {"NULL length", false, true, 16, kStatusNullArgument, 0, "untouched"},
        {"NULL buffer: size only", true, false, 0, kStatusOk, 5, nullptr},
        {"one byte short", false, false, 4, kStatusBufferTooSmall, 5, "untouched"},
        {"negative room", false, false, -1, kStatusBufferTooSmall, 5, "untouched"},
        {"exact size", false, false, 5, kStatusOk, 5, "text"},
        {"more room", false, false, 16, kStatusOk, 5, "text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[16] = "untouched";
        // Room on entry, needed size on return: "text" takes 4 characters and a NUL, so 5 comes
        // back even when the buffer is too small.
        int length = c.room;
        EXPECT_EQ(putText("text", c.nullBuffer ? nullptr : buffer, c.nullLength ? nullptr : &length),
                  c.expected);
        if (!c.nullLength) {
            EXPECT_EQ(length, c.lengthAfter);
        }
        if (c.bufferAfter) {
            EXPECT_STREQ(buffer, c.bufferAfter);
        }
    }
}
