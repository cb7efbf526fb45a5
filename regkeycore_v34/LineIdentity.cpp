/*
 * Gives the declared hook an empty body, so calls change no state.
 */
#include "regkeycore_v34/LineIdentity.h"

namespace kq::v34 {

void EnsureProcessLineIdentity()
{
}

} // namespace kq::v34
