#include "LineIdentity.h"

namespace kq::v34 {

void EnsureProcessLineIdentity()
{
}

} // namespace kq::v34
