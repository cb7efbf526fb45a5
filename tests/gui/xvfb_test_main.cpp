// main() of the gtest programs that run under an Xvfb of their own.
#include "tests/gui/XvfbEnvironment.h"

#include <gtest/gtest.h>

int main(int argc, char* argv[])
{
    ::testing::InitGoogleTest(&argc, argv);
    // gtest owns and deletes the environment.
    ::testing::AddGlobalTestEnvironment(new kqtest::XvfbEnvironment);
    return RUN_ALL_TESTS();
}
