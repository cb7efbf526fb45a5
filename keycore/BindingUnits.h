// The binding units of the libraries the token manager loads at start-up.
#pragma once

#include "common/algfun.h"
#include "common/auxlibfun.h"
#include "common/kqkapi_fun.h"
#include "common/kquktooleventlibfun.h"
#include "common/loglibfun.h"
#include "common/uilibfun.h"
