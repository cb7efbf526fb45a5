// Binding of the auxiliary library "libaux.so", and the one definition of its
// interface: the installation's configuration record and the type of every
// function. The library includes this header with KQ_AUXLIBFUN_TYPES_ONLY
// defined and checks its functions against the PFN_ types here.
#pragma once

#include <cstddef>
#include <cstdint>

/// The installation's configuration record (592 bytes). Bytes not named
/// here are zero.
struct KQConfig {
    char szName[260];           ///< 0: configuration (provider) name, NUL-terminated, at most 63 characters
    uint32_t dwMinPinLen;       ///< 260: shortest PIN accepted
    uint32_t dwMaxPinLen;       ///< 264: longest PIN accepted
    uint32_t dwReserved268;
    uint32_t dwPinCacheMode;    ///< 272: 0 no PIN cache, 1 one cache for all processes, else one per process
    uint32_t dwReserved276[2];
    uint32_t dwContainerCount;  ///< 284: containers per key; also the data-object registry's offset in 4-byte units
    uint32_t dwDataObjectCount; ///< 288: number of data objects in the registry
    uint8_t reserved292[292];
    uint32_t dwUIFlag;          ///< 584: non-zero: UI sessions are begun with flag 1
    uint32_t dwReserved588;
};
static_assert(sizeof(KQConfig) == 592, "KQConfig is 592 bytes");
static_assert(offsetof(KQConfig, dwMinPinLen) == 260, "dwMinPinLen at 260");
static_assert(offsetof(KQConfig, dwMaxPinLen) == 264, "dwMaxPinLen at 264");
static_assert(offsetof(KQConfig, dwPinCacheMode) == 272, "PIN-cache mode at 272");
static_assert(offsetof(KQConfig, dwContainerCount) == 284, "container count at 284");
static_assert(offsetof(KQConfig, dwDataObjectCount) == 288, "data-object count at 288");
static_assert(offsetof(KQConfig, dwUIFlag) == 584, "UI flag at 584");

/// Longest configuration name; callers copy it into 64-byte buffers.
constexpr size_t kKQConfigNameMax = 63;

/**
 * Reads "VoraxSafe.ini" from @p dir (null: the library's own directory) into
 * a record owned by the library. The first successful load of a directory
 * creates its record; later loads of the same directory return the same
 * record unchanged (the file is read once per process). Records stay valid
 * until the library is unloaded and must not be written or freed.
 * @retval null the file is missing, unreadable or malformed.
 */
typedef KQConfig* (*PFN_AuxLoadVoraxSafeIni)(const char* dir);
/**
 * One printf-style log line (no "%B" and friends), cut to @p lineSize - 1
 * bytes (at most 4095), written through the logging library with the tag
 * "Aux". Nothing happens when the logging library is missing.
 */
typedef void (*PFN_AuxWriteLog)(int lineSize, const char* format, ...);
/**
 * Adds a DER certificate to the user certificate store: the directory named
 * by "CertStore" in the configuration most recently loaded (the library's own
 * one when none was loaded), one file per certificate.
 * @retval 1 stored (or already there); 0 no store configured, not a
 *         certificate, or the file could not be written.
 */
typedef int (*PFN_AuxRegUserCert)(const unsigned char* cert, unsigned long certLen);
/// Removes that certificate from the store. @retval 1 removed; 0 not there or no store.
typedef int (*PFN_AuxUnRegUserCert)(const unsigned char* cert, unsigned long certLen);
/**
 * A fresh container name: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" from 16
 * random bytes (upper-case hexadecimal, 38 characters and a NUL).
 * @param name room of at least 39 bytes (callers give 260).
 */
typedef int (*PFN_AuxGenContainerName)(char* name);

/// Length of a generated container name, without the terminator.
constexpr size_t kContainerNameLength = 38;

#ifndef KQ_AUXLIBFUN_TYPES_ONLY

// Null until bound; cleared again by FreeLib_Aux. Hidden, like every binding pointer.
extern PFN_AuxLoadVoraxSafeIni AuxLoadVoraxSafeIni;
extern PFN_AuxWriteLog AuxWriteLog;
extern PFN_AuxRegUserCert AuxRegUserCert;
extern PFN_AuxUnRegUserCert AuxUnRegUserCert;
extern PFN_AuxGenContainerName AuxGenContainerName;

/**
 * @brief Binds dir + "libaux.so" and resolves its 5 names in order.
 * @param reserved not used.
 * @retval 1 all bound.
 * @retval 0 path too long, open failed, or a name missing (silently; the
 *         pointers before it stay set).
 */
unsigned long LoadLib_Aux(long reserved, const char* dir);

/// Closes the library and clears the pointers.
void FreeLib_Aux();

#endif
