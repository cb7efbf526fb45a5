#include "AccessControl.h"

#include "CardFile.h"
#include "StatusWords.h"

namespace keysim {

uint16_t AccessControl::check(Access access, const CardFile& file) const
{
    (void)access;
    (void)file;
    return sw::kOk;
}

} // namespace keysim
