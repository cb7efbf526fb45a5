// Status words and result codes as the module uses them.
#pragma once

namespace kq::v34 {

constexpr unsigned long kSwSuccess = 0x9000;
constexpr unsigned long kSwFileNotFound = 0x6A82;
constexpr unsigned long kSwNotEnoughMemory = 0x6A84;

constexpr unsigned long kRvOk = 0;
constexpr unsigned long kRvGeneralError = 5;
constexpr unsigned long kRvFunctionFailed = 6;
constexpr unsigned long kRvBadArguments = 7;

/// The token manager's result code for a card status word: 0x9000 gives 0,
/// the named status words their codes, a value that is already a result code
/// (below 0x200, or 0x10000 and above) stays, 63Cx gives 0xA0, any other
/// status word 0x90000000 + sw.
unsigned long TransSCardSW(unsigned long sw);

} // namespace kq::v34
