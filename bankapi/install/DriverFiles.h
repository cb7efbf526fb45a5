// The files an installation must hold, and the check that they are there.
#pragma once

#include <cstddef>

namespace bankapi {

/// The installed files under the install root, in the order they are
/// checked: the 22 of the product, then the derivation table, without which
/// no key authenticates.
constexpr const char* DriverFileTable[] = {
    "files/lib/orvik_unified_KQukey_64.so",
    "files/lib/libaux.so",
    "files/lib/libkqkapi.so",
    "files/lib/libregkeycore_v34.so",
    "files/lib/VoraxSafe.ini",
    "files/lib/libipcsock.so",
    "files/lib/libkeycore.so",
    "files/lib/libkqalg.so",
    "files/lib/libkquiapi.so",
    "files/lib/libKQUKToolEvent.so",
    "files/pcsc/libpcsclite_kqv5.so",
    "files/pcsc/kqpcscd_kmpv",
    "files/pcsc/KQTokenServer_kmpv",
    "files/pcsc/drivers/ifd-vmk.bundle/Contents/Info.plist",
    "files/pcsc/drivers/ifd-vmk.bundle/Contents/Linux/libvmk.so",
    "files/tools/tool.sh",
    "files/tools/ui.sh",
    "files/tools/bank.rcc",
    "files/tools/uiserver.rcc",
    "files/tools/KQUIServer_kmpv",
    "files/tools/KQUSBKeytool_kmpv",
    "files/tools/KQUIConf.ini",
    "files/lib/KeyDerivation.ini",
};
constexpr size_t kDriverFileCount = sizeof(DriverFileTable) / sizeof(DriverFileTable[0]);

/**
 * @brief Checks that every file of DriverFileTable under @p root opens for
 *        reading, in table order.
 *
 * Each missing file is reported on standard output ("check unexist file
 * PATH") and its full path appended to @p buffer, after a "|" when the text
 * is not empty. The buffer is zeroed first (its whole @p size).
 *
 * @param[in]  root   the install root, without a trailing "/"
 * @param[out] buffer the list of missing paths, NUL-terminated
 * @param[in]  size   the room of @p buffer (null or 0: no room)
 * @retval 0   all files present (empty text)
 * @retval 105 some missing, all listed
 * @retval 140 the next missing path, its "|" and the NUL did not fit; the
 *             paths before it stay listed
 */
int CheckDriverFileUnder(const char* root, char* buffer, int size);

} // namespace bankapi

/// CheckDriverFileUnder for the product's install root.
int CheckDriverFile(char* buffer, int size);
