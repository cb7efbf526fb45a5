// Container operations: create, open, enumerate, delete, bind a private key,
// free private key ids, names and the container information record.
#include "regkeycore_v34/container/Containers.h"

#include "regkeycore_v34/StatusWords.h"

namespace kq::v34 {

unsigned long newContainer(long, const char*, unsigned long, unsigned long*) { return KC_RV_NOT_SUPPORTED; }
unsigned long openContainer(long, const char*, unsigned long*) { return KC_RV_NOT_SUPPORTED; }
unsigned long enumContainer(long, unsigned long, unsigned long, unsigned long, unsigned long*, char*) { return KC_RV_NOT_SUPPORTED; }
unsigned long delContainer(long, unsigned long) { return KC_RV_NOT_SUPPORTED; }
unsigned long getContainerInfo(long, unsigned long, _KQContainerInfo*) { return KC_RV_NOT_SUPPORTED; }
unsigned long bindPriKeyToContainer(long, unsigned long, unsigned long, UsageOfKeyPair, KQA_AsymAID) { return KC_RV_NOT_SUPPORTED; }
unsigned long getFreePriKeyFID(long, KQA_AsymAID, UsageOfKeyPair, unsigned char*) { return KC_RV_NOT_SUPPORTED; }
unsigned long getContainerName(long, unsigned long, char*) { return KC_RV_NOT_SUPPORTED; }
unsigned long delIncompleteContainers(long, KQA_AsymAID) { return KC_RV_OK; }

} // namespace kq::v34
