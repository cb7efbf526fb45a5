/*
 * Routes an integrity request by type to the file check or the process check; repair is that same
 * process check with starting allowed. The file list is built in private storage and copied out
 * only after the caller's length has passed, so a caller can ask for the size first.
 */
#include "bankapi/install/ServiceChecks.h"

#include "bankapi/install/DriverFiles.h"
#include "bankapi/install/ProcessChecks.h"

#include <cstring>
#include <vector>

#ifndef KQ_INSTALL_ROOT
#error "KQ_INSTALL_ROOT (the product's install root) must be defined"
#endif

namespace bankapi {

namespace {

// One below the reply size, so the list with its NUL fits any buffer that passes the length test.
constexpr int kDriverListSize = kDriverListReplySize - 1;

int checkInstalledFiles(const char* root, char* buffer, int* length)
{
    std::vector<char> list(kDriverListSize, '\0');
    // The scan comes before the argument tests, so even a size query prints the missing files.
    const int found = CheckDriverFileUnder(root, list.data(), kDriverListSize);
    if (buffer == nullptr) {
        *length = kDriverListReplySize;
        return 0;
    }
    if (*length < kDriverListReplySize) {
        *length = kDriverListReplySize;
        return 140;
    }
    // The caller's buffer stays untouched here.
    if (found == 0) {
        *length = 0;
        return 0;
    }
    // The list always ends in a NUL inside its 10240 bytes.
    std::memcpy(buffer, list.data(), std::strlen(list.data()) + 1);
    *length = kDriverListReplySize;
    return found;
}

} // namespace

int checkDriverIntegrityUnder(const char* root, int type, char* buffer, int* length)
{
    if (length == nullptr)
        return 1001;
    switch (type) {
    case 1:
        return checkInstalledFiles(root, buffer, length);
    case 3:
        return CheckServiceRunningUnder(root, false);
    default:
        return 144;
    }
}

int checkDriverIntegrity(int type, char* buffer, int* length)
{
    return checkDriverIntegrityUnder(KQ_INSTALL_ROOT, type, buffer, length);
}

int repairDriverUnder(const char* root)
{
    return CheckServiceRunningUnder(root, true);
}

int repairDriver()
{
    return repairDriverUnder(KQ_INSTALL_ROOT);
}

} // namespace bankapi
