// The mapping of card status words to result codes (TransSCardSW): one
// table of {status word, code} rows, and the way a card-type module adds
// rows of its own.
#pragma once

#include <cstddef>

namespace kq::card {

/// One row of the mapping: a card status word and its result code.
struct StatusWordRow {
    unsigned long sw;
    unsigned long code;
};

/**
 * @brief The result code of @p sw, with @p extraRows looked up before the
 *        common table.
 *
 * In this order:
 *  1. a value below 0x200, or 0x10000 and above, is a result code already
 *     and stays (so mapping twice changes nothing);
 *  2. 63Cx with x from 1 to F: 0xA0 (PIN incorrect); 63C0 is a row (locked);
 *  3. the first matching row of @p extraRows, then of the common table;
 *  4. any other status word: 0x90000000 + sw.
 *
 * This is the hook for a card-type module whose card answers status words
 * of its own: the module keeps a table of its rows and maps its card's
 * answers with MapStatusWord(sw, rows, count) instead of TransSCardSW. Its
 * rows win over a common row of the same status word; the ranges of steps
 * 1 and 2 cannot be re-mapped. Every library links its own copy of this
 * unit, so a module's rows reach the module's own mapping only, never the
 * token manager's.
 */
unsigned long MapStatusWord(unsigned long sw, const StatusWordRow* extraRows, size_t extraCount);

} // namespace kq::card

extern "C" {

/// MapStatusWord with the common table alone: 0x9000 gives 0, the named
/// status words their codes, a value that is already a result code stays,
/// 63Cx gives 0xA0, any other status word 0x90000000 + sw.
unsigned long TransSCardSW(unsigned long sw);

} // extern "C"
