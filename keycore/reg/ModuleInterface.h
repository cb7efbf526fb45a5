// The card-type module interface: what a module exports and what the token
// manager hands it.
//
// A card-type module is a shared library whose file name contains
// "libregkeycore_". It exports
//   __ProbeDevEnumFilter    its device-name filter items,
//   __SetCallBackFunction   takes the token manager's callback table,
//   the device table names  (30 slots, DevRefFunctionTable order),
//   the container names     (19 slots, ContainerFunctionTable order).
// Every table function takes the device handle (a long, hDev) first and
// returns unsigned long: a card status word or a token manager result code.
// A name the module does not export leaves its slot empty; calling an empty
// slot answers 0x54 (see SlotCall.h).
//
// The slots and the callbacks are each written once, in the lists beside
// this header: DeviceSlots.def, ContainerSlots.def and Callbacks.def. The
// pointer types, the tables, the registry's names, the token manager's
// callback prototypes and the modules' declarations of their slot functions
// are views of them.
//
// Device-name filter: items "label:substring" joined by ","; a device belongs
// to the system when its name contains the substring of some item. The label
// only names the item. Example: "KQK_VMK:USB CD-ROM".
//
// This header is shared by the token manager and the modules; the modules
// implement the functions whose pointer types are declared here.
#pragma once

#include "keycore/KeyCoreTypes.h"

#include "common/algfun.h"

#include <cstddef>
#include <type_traits>

// Types of the token manager the interface passes by pointer only.
class CProtectedPIN;

// ---------------------------------------------------------------------------
// Identifier types carried by the interface (each travels as a 32-bit value
// unless it is a byte). The algorithm identifiers KQA_HashAID, KQA_SymmAID
// and KQA_AsymAID are the algorithm library's.

// RoleofUser (the PIN roles) is a type of the token API: keycore/KeyCoreTypes.h.

/// What a key pair is for (signing or exchange), as the token API passes it.
typedef unsigned int UsageOfKeyPair;
/// What the data handed to a signature preparation is: 0 the block to sign
/// as it stands, 1 a hash, 2 the data.
typedef unsigned int TypeOfSignInputData;
/// Session key slot on the key.
typedef unsigned char SymmKeyID;
/// Form of an imported asymmetric key.
typedef unsigned char AsymKeyImportType;
/// Form of the data of a key import.
typedef unsigned char ImportDataType;

// ---------------------------------------------------------------------------
// Device function table (slots and their contracts: DeviceSlots.def).

/// PFN_DEV_<Name>: the pointer type of each device slot.
#define KQ_DEVICE_SLOT(r, n, a) typedef r(*PFN_DEV_##n) a;
#include "keycore/reg/DeviceSlots.def"

/// One module's device functions, in slot order.
struct DevRefFunctionTable {
#define KQ_DEVICE_SLOT(r, n, a) PFN_DEV_##n n;
#include "keycore/reg/DeviceSlots.def"
};

constexpr size_t kDevRefSlotCount = 30;
static_assert(sizeof(DevRefFunctionTable) == kDevRefSlotCount * sizeof(void*),
              "the device table is 30 function addresses");

// ---------------------------------------------------------------------------
// Container function table (ContainerSlots.def).

/// PFN_CON_<Name>: the pointer type of each container slot.
#define KQ_CONTAINER_SLOT(r, n, a) typedef r(*PFN_CON_##n) a;
#include "keycore/reg/ContainerSlots.def"

/// One module's container functions, in slot order.
struct ContainerFunctionTable {
#define KQ_CONTAINER_SLOT(r, n, a) PFN_CON_##n n;
#include "keycore/reg/ContainerSlots.def"
};

constexpr size_t kContainerSlotCount = 19;
static_assert(sizeof(ContainerFunctionTable) == kContainerSlotCount * sizeof(void*),
              "the container table is 19 function addresses");

// ---------------------------------------------------------------------------
// Callback table: the token manager functions a module calls, each with the
// module's own device handle (Callbacks.def).

/// PFN_CB_<Name>: the pointer type of each callback.
#define KQ_CALLBACK(r, n, a) typedef r(*PFN_CB_##n) a;
#include "keycore/reg/Callbacks.def"

/// The 17 token manager functions handed to every module, in this order.
/// The table lives only for the call of __SetCallBackFunction: a module
/// keeps its own copy.
struct KeyCoreCallbackTable {
#define KQ_CALLBACK(r, n, a) PFN_CB_##n n;
#include "keycore/reg/Callbacks.def"
};

constexpr size_t kCallbackCount = 17;
static_assert(sizeof(KeyCoreCallbackTable) == kCallbackCount * sizeof(void*),
              "the callback table is 17 function addresses");

// ---------------------------------------------------------------------------
// Module exports outside the tables.

/// Size of the buffer __ProbeDevEnumFilter writes into (259 characters and
/// the terminating zero), and of the merged filter.
constexpr size_t kDevNameFilterCapacity = 260;

/// Writes the module's filter items, zero-terminated, into a
/// kDevNameFilterCapacity-byte buffer. The result is not read.
typedef unsigned long (*PFN_ProbeDevEnumFilter)(char* pszFilter);
/// Takes the callback table; the module copies it. The result is not read.
typedef unsigned long (*PFN_SetCallBackFunction)(KeyCoreCallbackTable* pTable);

// ---------------------------------------------------------------------------
// Views of a module's export list for the table slots it fills. The list
// names each filled slot once, KQ_DEVICE_SLOT_EXPORT(Name) or
// KQ_CONTAINER_SLOT_EXPORT(Name): the function is exported as "__Name" and
// its type is the slot's entry in DeviceSlots.def or ContainerSlots.def, so
// a module never spells a slot's signature in a declaration. The module
// defines those two entry macros as one of these views (see
// regkeycore_v34/regkeycore_v34.def):
//   its header (in extern "C")   KQ_DECLARE_DEVICE_SLOT_EXPORT,
//                                KQ_DECLARE_CONTAINER_SLOT_EXPORT
//   the unit defining them       KQ_CHECK_DEVICE_SLOT_EXPORT,
//                                KQ_CHECK_CONTAINER_SLOT_EXPORT
//   its version script           "KQ_DEVICE_SLOT_EXPORT(n)=__##n" (and the
//                                same for containers) through
//                                kq_exports_from_list's NAMES

namespace kq::reg {

/// kDeviceSlotPrefixed_<Name>: whether device slot Name is exported as
/// "__Name" (the export views cover only those).
#define KQ_DEVICE_SLOT(r, n, a) constexpr bool kDeviceSlotPrefixed_##n = true;
#define KQ_DEVICE_SLOT_UNPREFIXED(r, n, a) constexpr bool kDeviceSlotPrefixed_##n = false;
#include "keycore/reg/DeviceSlots.def"

} // namespace kq::reg

/// Declares `__Name` with the type of device slot Name, exported.
#define KQ_DECLARE_DEVICE_SLOT_EXPORT(n)                                                  \
    static_assert(kq::reg::kDeviceSlotPrefixed_##n,                                      \
                  #n ": this slot is exported without the \"__\" prefix");                \
    __attribute__((visibility("default"))) std::remove_pointer_t<PFN_DEV_##n> __##n;

/// Declares `__Name` with the type of container slot Name, exported.
#define KQ_DECLARE_CONTAINER_SLOT_EXPORT(n)                                               \
    __attribute__((visibility("default"))) std::remove_pointer_t<PFN_CON_##n> __##n;

/// Fails the build when the definition of `__Name` does not have the type of
/// device slot Name (a drifted definition is a second overload, and
/// `&::__Name` no longer names one function).
#define KQ_CHECK_DEVICE_SLOT_EXPORT(n)                                                    \
    static_assert(std::is_same_v<decltype(&::__##n), PFN_DEV_##n>,                      \
                  "__" #n ": the definition does not match its device slot entry");

/// The same for container slot Name.
#define KQ_CHECK_CONTAINER_SLOT_EXPORT(n)                                                 \
    static_assert(std::is_same_v<decltype(&::__##n), PFN_CON_##n>,                      \
                  "__" #n ": the definition does not match its container slot entry");
