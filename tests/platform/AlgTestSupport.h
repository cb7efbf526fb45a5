// Test base of the algorithm library tests: the staged libkqalg.so is bound
// once per suite through the production binding unit, so every call goes
// through the exported names.
#pragma once

#include "PlatformTestSupport.h"
#include "algfun.h"

#include <gtest/gtest.h>

class AlgTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(1u, LoadLib_Alg(0, KQ_STAGE_LIB_DIR "/")); }
    static void TearDownTestSuite() { FreeLib_Alg(); }
};
