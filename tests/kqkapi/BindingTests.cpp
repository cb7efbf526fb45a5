// The binding unit of the client library, against the staged library.
#include "common/kqkapi_fun.h"
#include "tests/support/StagedTree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kStageLib = kqtest::StagedTree::libDir();

// TearDown also runs after a failed ASSERT has left the test body, so the process-wide KQK_
// pointers are released before the next test starts.
class KqkapiBinding : public ::testing::Test
{
protected:
    void TearDown() override { FreeLib_KQKAPI(); }
};

TEST_F(KqkapiBinding, BindsAll19NamesAndCallsThroughThem)
{
    // ASSERT, not EXPECT: after a failed load the calls further down would go through null
    // pointers.
    ASSERT_EQ(1u, LoadLib_KQKAPI(0, kStageLib.c_str()));
    // The array copies the pointers' values, so it has to be filled after the load; the casts let
    // functions of different signatures share it.
    const void* pointers[] = {
        reinterpret_cast<const void*>(KQK_EstablishContext),
        reinterpret_cast<const void*>(KQK_ReleaseContext),
        reinterpret_cast<const void*>(KQK_GetDevList),
        reinterpret_cast<const void*>(KQK_GetDevDescr),
        reinterpret_cast<const void*>(KQK_WaitForDevEvent),
        reinterpret_cast<const void*>(KQK_CancelWaitForDevEvent),
        reinterpret_cast<const void*>(KQK_Connect),
        reinterpret_cast<const void*>(KQK_Disconnect),
        reinterpret_cast<const void*>(KQK_BeginTransaction),
        reinterpret_cast<const void*>(KQK_EndTransaction),
        reinterpret_cast<const void*>(KQK_TransmitAPDU),
        reinterpret_cast<const void*>(KQK_TransmitAPDUwithRetryMech),
        reinterpret_cast<const void*>(KQK_IsDevPresent),
        reinterpret_cast<const void*>(KQK_GetPINCache),
        reinterpret_cast<const void*>(KQK_SetPINCache),
        reinterpret_cast<const void*>(KQK_ClearGlobalPINCache),
        reinterpret_cast<const void*>(KQK_EnableTradeSignPINCounter),
        reinterpret_cast<const void*>(KQK_GetTradeSignPINCount),
        reinterpret_cast<const void*>(KQK_IncrementTradeSignPINCount),
    };
    for (const void* p : pointers)
        EXPECT_NE(nullptr, p);

    // Calls that need no service: the handle checks answer.
    EXPECT_EQ(0x80000108u, KQK_IsDevPresent(0));
    EXPECT_EQ(0x80000108u, KQK_EstablishContext(nullptr));
    unsigned long token = 0;
    // The address of a local serves as a context number: it is not zero, yet no
    // KQK_EstablishContext call ever handed it out.
    EXPECT_EQ(0x80000405u, KQK_Connect(reinterpret_cast<unsigned long>(&token), 1, &token, 0));

    // Unloading has to reset the pointers too; the first and the last of the list are checked for
    // it. TearDown then calls FreeLib_KQKAPI a second time, with nothing bound.
    FreeLib_KQKAPI();
    EXPECT_EQ(nullptr, KQK_EstablishContext);
    EXPECT_EQ(nullptr, KQK_IncrementTradeSignPINCount);
}

TEST_F(KqkapiBinding, MissingLibraryIsNotBound)
{
    EXPECT_EQ(0u, LoadLib_KQKAPI(0, "/nonexistent-kq-dir/"));
    EXPECT_EQ(nullptr, KQK_EstablishContext);
}

} // namespace
