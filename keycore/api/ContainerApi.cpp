// The token API's container family: each call passes to the bound module's
// container table in the token API frame. The definitions take their C
// linkage and visibility from keycore/keycore.h.
#include "keycore/keycore.h"
