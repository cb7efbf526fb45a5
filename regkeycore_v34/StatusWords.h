// Result codes and status words of the module. The module answers the token
// manager's codes (keycore/ResultCodes.h) and maps its card's status words
// with the token manager's table (keycore/card/StatusWordTable.h, compiled
// into the module). Codes and status-word rows of the module's own go here
// when it needs them: rows through kq::card::MapStatusWord, which looks them
// up before the common table. It has none yet.
#pragma once

#include "keycore/ResultCodes.h"
#include "keycore/card/StatusWordTable.h"
