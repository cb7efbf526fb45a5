// Test base of the algorithm library tests: the staged libkqalg.so is bound
// once per suite through the production binding unit, so every call goes
// through the exported names.
#pragma once

#include "common/algfun.h"
#include "tests/platform/PlatformTestSupport.h"

#include <gtest/gtest.h>

class AlgTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(1u, LoadLib_Alg(0, kqtest::StagedTree::libDir().c_str())); }
    static void TearDownTestSuite() { FreeLib_Alg(); }
};
