// The two directories the library loads the product libraries from. One copy
// of this unit is compiled into each build of the library, with the
// directories its target names (the product's, or a test's).
#include "bankapi/frame/LibraryLoader.h"

namespace bankapi {

const char* firstLibraryDir()
{
    return KQ_BANK_FIRST_LIB_DIR;
}

const char* secondLibraryDir()
{
    return KQ_BANK_SECOND_LIB_DIR;
}

} // namespace bankapi
