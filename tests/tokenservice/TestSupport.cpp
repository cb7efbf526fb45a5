#include "tests/tokenservice/TestSupport.h"

namespace tstest {

// Far from 0, so that "300 ms after the release at 0" means nothing.
std::atomic<uint64_t> TestClock::now{1000000};

} // namespace tstest
