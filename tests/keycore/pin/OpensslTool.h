// The openssl command line as the independent check of our digests and MACs.
#pragma once

#include "tests/support/Hex.h"

#include <string>
#include <vector>

namespace kctest {

/// Runs openssl with @p argv (argv[0] is the tool) and returns the first
/// word of its output as bytes (its "-r" digest line, or the MAC line);
/// empty when openssl failed (the failure is also reported to the test).
kqtest::Bytes opensslHex(const std::vector<std::string>& argv);

} // namespace kctest
