/*
 * Derives each directory from KQ_STAGE_ROOT, which must be a string literal for the "/" to join
 * it.
 */
#include "tests/support/StagedTree.h"

namespace kqtest {

std::string StagedTree::root() { return KQ_STAGE_ROOT "/"; }
std::string StagedTree::libDir() { return root() + "files/lib/"; }
std::string StagedTree::pcscDir() { return root() + "files/pcsc/"; }
std::string StagedTree::toolsDir() { return root() + "files/tools/"; }

} // namespace kqtest
