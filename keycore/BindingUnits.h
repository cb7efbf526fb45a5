// The binding units of the libraries the token manager loads at start-up.
#pragma once

#include "algfun.h"
#include "auxlibfun.h"
#include "kqkapi_fun.h"
#include "kquktooleventlibfun.h"
#include "loglibfun.h"
#include "uilibfun.h"
