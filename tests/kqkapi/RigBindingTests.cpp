// The staged library bound the way the token manager and the UI server bind
// it, and used through the bound pointers against the staged daemon.
#include "common/kqkapi_fun.h"
#include "tests/support/StagedTree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(KqkapiRigBinding, BoundPointersReachTheKey)
{
    ASSERT_EQ(1u, LoadLib_KQKAPI(0, kqtest::StagedTree::libDir().c_str()));
    unsigned long context = 0;
    ASSERT_EQ(0u, KQK_EstablishContext(&context));

    unsigned long ids[128];
    uint32_t count = 0;
    ASSERT_EQ(0u, KQK_GetDevList(context, "KQ:usb cd-rom (sim0001)", ids, &count));
    ASSERT_EQ(1u, count);
    char name[260];
    ASSERT_EQ(0u, KQK_GetDevDescr(context, ids[0], name));
    EXPECT_NE(nullptr, std::strstr(name, "(SIM0001)")) << name;

    unsigned long token = 0;
    ASSERT_EQ(0u, KQK_Connect(context, ids[0], &token, 1000));
    const unsigned char challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    unsigned char answer[8192];
    int len = 0;
    EXPECT_EQ(0u, KQK_TransmitAPDUwithRetryMech(token, challenge, sizeof challenge, answer, &len, 0, 1));
    EXPECT_EQ(10, len);
    EXPECT_EQ(0u, KQK_Disconnect(token));
    EXPECT_EQ(0u, KQK_ReleaseContext(context));
    // The library stays loaded: the process's other users share it.
}

} // namespace
