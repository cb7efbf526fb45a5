// The process line identity used by line protection.
#pragma once

namespace kq::v34 {

/// Makes sure the process line identity exists before a key is served.
/// Line protection is not built yet: keys whose model asks for none work
/// without it, so for now this does nothing.
void EnsureProcessLineIdentity();

} // namespace kq::v34
