// Certificates, objects and keys inside a container: writing (with the
// replacement of older containers of the same kind), reading, deleting, and
// the file id of a destination.
#include "regkeycore_v34/container/Containers.h"

#include "regkeycore_v34/StatusWords.h"

namespace kq::v34 {

unsigned long deleteFileInContainer(long, unsigned long, unsigned long) { return KC_RV_NOT_SUPPORTED; }
unsigned long writeFileToContainer(long, unsigned long, unsigned long, unsigned char*, unsigned long) { return KC_RV_NOT_SUPPORTED; }
unsigned long readFileFromContainer(long, unsigned long, unsigned long, unsigned char*, unsigned long*) { return KC_RV_NOT_SUPPORTED; }
unsigned long getDestinationFIDInContainer(long, unsigned long, unsigned long, unsigned long*) { return KC_RV_NOT_SUPPORTED; }

} // namespace kq::v34
