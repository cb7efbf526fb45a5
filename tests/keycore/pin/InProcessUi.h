// The UI client's bound pointers (common/uilibfun.h) pointed at a scripted
// user (kqtest::PinDialogUser) in this process: each call becomes one
// request to the user, as the UI client library would send it to the UI
// server. One user at a time.
#pragma once

#include "tests/clientlibs/UiServerDouble.h"

namespace kctest {

/// Points the UI pointers at @p user; a fresh connection count.
void BindInProcessUi(kqtest::PinDialogUser* user);
/// Clears the UI pointers.
void UnbindUi();

} // namespace kctest
