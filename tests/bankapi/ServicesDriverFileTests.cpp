// The driver check of the installed files: CheckDriverFile and the body of
// CheckDriverIntegrity (type 1 and the types it does not know), over
// installation trees with files missing.
#include "bankapi/install/DriverFiles.h"
#include "bankapi/install/ServiceChecks.h"

#include "tests/bankapi/ServicesTree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kqtest::TempTree;

TEST(DriverFiles, TableListsTheInstallationInOrder)
{
    // Asserted rather than expected, because the indexes below, up to 22, would read past a
    // shorter table.
    ASSERT_EQ(bankapi::kDriverFileCount, 23u);
    EXPECT_STREQ(bankapi::DriverFileTable[0], "files/lib/orvik_unified_KQukey_64.so");
    EXPECT_STREQ(bankapi::DriverFileTable[10], "files/pcsc/libpcsclite_kqv5.so");
    EXPECT_STREQ(bankapi::DriverFileTable[15], "files/tools/tool.sh");
    EXPECT_STREQ(bankapi::DriverFileTable[21], "files/tools/KQUIConf.ini");
    EXPECT_STREQ(bankapi::DriverFileTable[22], "files/lib/KeyDerivation.ini");
}

TEST(DriverFiles, ListsMissingFilesInTableOrder)
{
    TempTree tree;
    ASSERT_TRUE(tree.writeInstallation());
    std::vector<char> buffer(10240, '#');

    // With nothing missing the answer is 0 and the list an empty string.
    EXPECT_EQ(bankapi::CheckDriverFileUnder(tree.root().c_str(), buffer.data(), 10240), 0);
    EXPECT_STREQ(buffer.data(), "");
    EXPECT_EQ(buffer.back(), '\0'); // zeroed throughout

    // Removed in the other order: the list still follows the table.
    ASSERT_TRUE(tree.remove("files/tools/ui.sh"));
    ASSERT_TRUE(tree.remove("files/lib/libaux.so"));
    ASSERT_TRUE(tree.remove("files/lib/KeyDerivation.ini"));
    // 105 reports missing files. The paths carry the root and are joined by "|" with none at the
    // end. KeyDerivation.ini comes last although it lies in files/lib, because its place in the
    // table is 22.
    EXPECT_EQ(bankapi::CheckDriverFileUnder(tree.root().c_str(), buffer.data(), 10240), 105);
    EXPECT_EQ(std::string(buffer.data()), tree.path("files/lib/libaux.so") + "|" +
                                              tree.path("files/tools/ui.sh") + "|" +
                                              tree.path("files/lib/KeyDerivation.ini"));
}

TEST(DriverFiles, StopsWhenTheNextPathDoesNotFit)
{
    TempTree tree;
    ASSERT_TRUE(tree.writeInstallation());
    ASSERT_TRUE(tree.remove("files/tools/ui.sh"));
    ASSERT_TRUE(tree.remove("files/lib/libaux.so"));
    const std::string first = tree.path("files/lib/libaux.so");
    const std::string second = tree.path("files/tools/ui.sh");

    // Room for the first path, "|", the second path and the NUL exactly...
    const int exact = static_cast<int>(first.size() + 1 + second.size() + 1);
    // Eight bytes more than the function is told about, so that a write past the stated room would
    // land in memory the test can inspect.
    std::vector<char> buffer(static_cast<size_t>(exact) + 8, '#');
    EXPECT_EQ(bankapi::CheckDriverFileUnder(tree.root().c_str(), buffer.data(), exact), 105);
    EXPECT_EQ(std::string(buffer.data()), first + "|" + second);
    // ...and one byte less: the first path alone, and nothing past the room.
    std::fill(buffer.begin(), buffer.end(), '#');
    // 140 means the list was cut short. What fitted is kept as whole paths, with neither a
    // dangling "|" nor part of the second path.
    EXPECT_EQ(bankapi::CheckDriverFileUnder(tree.root().c_str(), buffer.data(), exact - 1), 140);
    EXPECT_EQ(std::string(buffer.data()), first);
    // The room is exact - 1 bytes, so this index is the first one outside it.
    EXPECT_EQ(buffer[static_cast<size_t>(exact) - 1], '#');

    // The first path needs its length plus 2 even without a separator.
    const int firstRoom = static_cast<int>(first.size() + 1);
    EXPECT_EQ(bankapi::CheckDriverFileUnder(tree.root().c_str(), buffer.data(), firstRoom), 140);
    // The path and its NUL would fit here, yet the list stays empty: the check also counts a
    // separator for the first path.
    EXPECT_STREQ(buffer.data(), "");
    EXPECT_EQ(bankapi::CheckDriverFileUnder(tree.root().c_str(), nullptr, 0), 140);
}

TEST(DriverIntegrity, TypeOneReportsTheMissingPaths)
{
    TempTree tree;
    ASSERT_TRUE(tree.writeInstallation());
    const char* root = tree.root().c_str();
    std::vector<char> buffer(bankapi::kDriverListReplySize, '#');

    // Room on entry, size of the reply on return; 0 comes back when no file is missing.
    int length = bankapi::kDriverListReplySize;
    EXPECT_EQ(bankapi::checkDriverIntegrityUnder(root, 1, buffer.data(), &length), 0);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buffer[0], '#'); // nothing written

    ASSERT_TRUE(tree.remove("files/tools/ui.sh"));
    // More room than required is accepted, but the length returned is the fixed reply size,
    // neither the room passed in nor the length of the path.
    length = bankapi::kDriverListReplySize + 100;
    EXPECT_EQ(bankapi::checkDriverIntegrityUnder(root, 1, buffer.data(), &length), 105);
    EXPECT_EQ(length, bankapi::kDriverListReplySize);
    EXPECT_EQ(std::string(buffer.data()), tree.path("files/tools/ui.sh"));
}

TEST(DriverIntegrity, TypeOneSizeRules)
{
    TempTree tree;
    ASSERT_TRUE(tree.writeInstallation());
    ASSERT_TRUE(tree.remove("files/tools/ui.sh"));
    const char* root = tree.root().c_str();
    std::vector<char> buffer(bankapi::kDriverListReplySize, '#');

    // The buffer must hold the full fixed reply size, however short the list. Without a buffer the
    // call is a size query and the length passed in is ignored, so 5 is as good as any value; with
    // one, a smaller length is refused with 140.
    const struct
    {
        const char* why;
        bool withBuffer;
        int length;
        int status;
    } cases[] = {
        {"size query", false, 5, 0},
        {"one byte short", true, bankapi::kDriverListReplySize - 1, 140},
        {"zero", true, 0, 140},
        {"negative, read as signed", true, -1, 140},
        {"most negative", true, INT32_MIN, 140},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A copy, since the call overwrites it.
        int length = c.length;
        EXPECT_EQ(bankapi::checkDriverIntegrityUnder(root, 1, c.withBuffer ? buffer.data() : nullptr,
                                                     &length),
                  c.status);
        // The required size is reported on refusal too, so a caller can allocate it and call
        // again.
        EXPECT_EQ(length, bankapi::kDriverListReplySize);
        EXPECT_EQ(buffer[0], '#');
    }
    EXPECT_EQ(bankapi::checkDriverIntegrityUnder(root, 1, buffer.data(), nullptr), 1001);
}

TEST(DriverIntegrity, OtherTypesAreNotSupported)
{
    TempTree tree;
    // Types 1 and 3 are left out because they are supported. The tree is empty, which shows that
    // an unknown type is answered with 144 rather than with missing files.
    for (int type : {0, 2, 4, -1}) {
        SCOPED_TRACE(type);
        int length = 10;
        EXPECT_EQ(bankapi::checkDriverIntegrityUnder(tree.root().c_str(), type, nullptr, &length),
                  144);
        // Unlike type 1, an unknown type leaves the length as it was.
        EXPECT_EQ(length, 10);
        // The length pointer is checked before the type: a null one gives 1001 here, not 144.
        EXPECT_EQ(bankapi::checkDriverIntegrityUnder(tree.root().c_str(), type, nullptr, nullptr),
                  1001);
    }
}

} // namespace
