// The installation's configuration record and the sizes the auxiliary
// library's functions use. Included by the library's header (aux.h) and by
// its binding unit (common/auxlibfun.h), the two readers of its export list
// (aux.def).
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

/// Length of a generated container name, without the terminator.
constexpr size_t kContainerNameLength = 38;
