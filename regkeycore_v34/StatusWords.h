// Status words and result codes as the module uses them. The mapping of a
// status word to the token manager's result code is TransSCardSW
// (CardBasics.h).
#pragma once

namespace kq::v34 {

constexpr unsigned long kSwSuccess = 0x9000;
constexpr unsigned long kSwFileNotFound = 0x6A82;
constexpr unsigned long kSwNotEnoughMemory = 0x6A84;

constexpr unsigned long kRvOk = 0;
constexpr unsigned long kRvGeneralError = 5;
constexpr unsigned long kRvFunctionFailed = 6;
constexpr unsigned long kRvBadArguments = 7;

} // namespace kq::v34
