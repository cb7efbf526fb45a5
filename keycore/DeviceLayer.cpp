// The ND functions: contexts, key list, device events, open and close,
// card transactions.
#include "DeviceLayer.h"

#include "BindingUnits.h"
#include "CardCommands.h"
#include "HandleRegistry.h"
#include "ResultCodes.h"
#include "reg/Registry.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Lists the connected keys, opens one into a device handle, closes it again, waits for device
// events and brackets card commands in transactions. A device handle is the address of a heap
// record that NDOpen fills and registers; the close and transaction functions get that record back
// through CheckDeviceHandle and use the token handle stored in it. Calls to the token service go
// through CallService, and its answers are mapped to token manager codes before they reach the
// caller. The usual order is a context, a slot id from the list, an open, and at the end NDClose,
// which frees the record and so ends the life of the handle.
const char kTag[] = "KeyCore";
const char kApduTag[] = "APDULOG";

// Zero and the all-ones value are rejected before the token service is called. Other values pass,
// so this does not prove that the context exists.
bool IsValidContext(unsigned long hContext)
{
    return hContext != 0 && hContext != ~0UL;
}

// Calls a client function, answering a failure when it is not bound.
template <typename Fn, typename... Args>
unsigned long CallService(Fn fn, Args... args)
{
    // The substitute answer is non-zero, so a caller that compares the result with 0 takes its
    // failure path without testing the pointer itself.
    if (fn == nullptr)
        return KC_RV_DEVICE_ERROR;
    return fn(args...);
}

// Undoes a partly built open: the record is unregistered, wiped and freed.
void DiscardRecord(_SlotInfo* slot)
{
    // Unregistering comes first, so the handle check stops accepting the address before the memory
    // behind it is wiped and freed. The token handle is lost with the record, so the token must be
    // disconnected before this function is called. NDClose uses it too, for a fully opened key.
    UnregisterHandle(reinterpret_cast<long>(slot));
    // explicit_bzero is not optimised away, as a plain memset directly before free could be.
    explicit_bzero(slot, sizeof(*slot));
    std::free(slot);
}

// Steps of the open that run inside the card transaction; 0 or 0x30.
unsigned long PrepareOpenedKey(_SlotInfo* slot)
{
    // The record is already registered here, so its address works as the handle for the card
    // commands below.
    const long hDev = reinterpret_cast<long>(slot);

    unsigned char model[kSlotModelSize] = {};
    unsigned long modelLen = sizeof(model) - 1; // room for the terminating zero
    if (SCardGetDevInfo(hDev, model, &modelLen) != KC_SW_OK) {
        LogA(kTag, 0, 0, "NDOpen device information failed");
        return KC_RV_DEVICE_ERROR;
    }
    // modelLen is at most one less than the buffer, because that was the capacity handed in, so
    // the terminating zero always has a place.
    std::memcpy(slot->szModel, model, modelLen);
    slot->szModel[modelLen] = '\0';

    // Zero means failure here, unlike the status words around it. Binding has to come before
    // LineProtect_Init, which forwards to a slot of the bound module.
    if (Reg_BindDev(hDev) == 0) {
        LogA(kTag, 0, 0, "NDOpen no module serves %s", slot->szModel);
        return KC_RV_DEVICE_ERROR;
    }

    unsigned long atrLen = sizeof(slot->bATR);
    // The ATR and its length stay in the record because KQGetKeyValue later derives the
    // authentication keys from them. Without an ATR the open therefore fails.
    if (SCardReset(hDev, slot->bATR, &atrLen) != KC_SW_OK) {
        LogA(kTag, 0, 0, "NDOpen ATR failed");
        return KC_RV_DEVICE_ERROR;
    }
    slot->ullATRLen = atrLen;

    const unsigned long lineRet = LineProtect_Init(hDev);
    if (lineRet != 0) {
        LogA(kTag, 0, 0, "NDOpen LineProtect_Init dwRet=0x%lx", lineRet);
        return KC_RV_DEVICE_ERROR;
    }

    unsigned char sn[kSlotSerialSize] = {};
    unsigned long snLen = sizeof(sn) - 1;
    // A serial number that cannot be read does not fail the open. The record then holds an empty
    // serial, and the language is chosen from that empty string.
    if (SCardGetSN(hDev, sn, &snLen) == KC_SW_OK) {
        std::memcpy(slot->szSN, sn, snLen);
        slot->szSN[snLen] = '\0';
    } else {
        slot->szSN[0] = '\0';
    }
    slot->dwLanguage = LanguageOfSerial(slot->szSN);
    return KC_RV_OK;
}

} // namespace

// A null phContext answers 7 without calling the token service; a failure of the service becomes
// 0x30.
unsigned long NDEstablishContext(unsigned long* phContext)
{
    LogA(kTag, 0, 0, "Enter NDEstablishContext");
    unsigned long ret = KC_RV_ARGUMENTS_BAD;
    if (phContext != nullptr)
        ret = CallService(KQK_EstablishContext, phContext) == 0 ? KC_RV_OK : KC_RV_DEVICE_ERROR;
    LogA(kTag, 0, 0, "Exit  NDEstablishContext *phContext=0x%lx,dwRet=0x%lx",
         phContext != nullptr ? *phContext : 0UL, ret);
    return ret;
}

unsigned long NDReleaseContext(unsigned long hContext)
{
    LogA(kTag, 0, 0, "Enter NDReleaseContext hContext=0x%lx", hContext);
    const unsigned long ret =
        CallService(KQK_ReleaseContext, hContext) == 0 ? KC_RV_OK : KC_RV_DEVICE_ERROR;
    LogA(kTag, 0, 0, "Exit  NDReleaseContext hContext=0x%lx,dwRet=0x%lx", hContext, ret);
    return ret;
}

// Reads the ids into a local array and hands over at most dwMaxSlotCount of them, while
// *pdwSlotCount receives the full number found. With 5 keys and room for 2, two ids are written
// and the count is 5, so a caller must limit its own loop to the room it gave. A null list or a
// zero room answers 7, so this is not a way to ask for the count alone.
unsigned long NDGetSlotList(unsigned long hContext, unsigned long dwMaxSlotCount,
                            unsigned long* pdwSlotList, unsigned long* pdwSlotCount)
{
    LogA(kTag, 0, 0, "Enter NDGetSlotList hContext=0x%lx,dwMaxSlotCount=0x%lx", hContext,
         dwMaxSlotCount);
    unsigned long ret = KC_RV_OK;
    if (!IsValidContext(hContext) || dwMaxSlotCount == 0 || pdwSlotList == nullptr ||
        pdwSlotCount == nullptr) {
        ret = KC_RV_ARGUMENTS_BAD;
    } else {
        unsigned long ids[kMaxSlotList] = {};
        uint32_t count = 0;
        const unsigned long svc =
            CallService(KQK_GetDevList, hContext, static_cast<const char*>(g_szNDDevNameFilter),
                        ids, &count);
        // No key connected is a successful, empty list, not an error.
        if (svc == KC_ERR_NO_TOKEN_FOUND) {
            *pdwSlotCount = 0;
        } else if (svc != 0 || count > kMaxSlotList) {
            ret = KC_RV_DEVICE_ERROR;
        } else {
            const unsigned long copied = count < dwMaxSlotCount ? count : dwMaxSlotCount;
            for (unsigned long i = 0; i < copied; ++i)
                pdwSlotList[i] = ids[i];
            *pdwSlotCount = count;
        }
    }
    unsigned long listed = 0;
    // The log may show only the ids really written, and the reported count can be larger than that
    // number.
    if (ret == KC_RV_OK)
        listed = *pdwSlotCount < dwMaxSlotCount ? *pdwSlotCount : dwMaxSlotCount;
    LogA(kTag, 0, 0,
         "Exit  NDGetSlotList hContext=0x%lx,*pdwSlotList:%v,*pdwSlotCount=0x%lx,dwRet=0x%lx",
         hContext, ret == KC_RV_OK ? pdwSlotList : nullptr, static_cast<int>(listed),
         ret == KC_RV_OK ? *pdwSlotCount : 0UL, ret);
    return ret;
}

// The name is fetched into a local buffer and copied only on success, up to and including its
// terminating zero. On failure the caller's buffer is unchanged.
unsigned long NDGetSlotName(unsigned long hContext, unsigned long dwSlotID, char* szSlotName)
{
    LogA(kTag, 0, 0, "Enter NDGetSlotName hContext=0x%lx,dwSlotID=0x%lx", hContext, dwSlotID);
    unsigned long ret = KC_RV_ARGUMENTS_BAD;
    if (szSlotName != nullptr) {
        char name[kSlotDevNameSize] = {};
        ret = CallService(KQK_GetDevDescr, hContext, dwSlotID, name) == 0 ? KC_RV_OK
                                                                          : KC_RV_DEVICE_ERROR;
        // Forces an end on the string, so strlen below stays inside the buffer even if the service
        // filled all of it.
        name[sizeof(name) - 1] = '\0';
        if (ret == KC_RV_OK)
            std::memcpy(szSlotName, name, std::strlen(name) + 1);
    }
    LogA(kTag, 0, 0, "Exit  NDGetSlotName szSlotName=%s,dwRet=0x%lx",
         ret == KC_RV_OK ? szSlotName : "", ret);
    return ret;
}

// Translates the service's event codes into result codes, so an insertion or a removal arrives as
// a distinct non-zero return value and not as KC_RV_OK. A null pdwSlotID answers the general
// error, not 7.
unsigned long NDWaitForDevEvent(unsigned long hContext, unsigned long* pdwSlotID, short bBlock)
{
    LogA(kTag, 0, 0, "Enter NDWaitForDevEvent hContext=0x%lx,bBlock=%d", hContext, bBlock);
    unsigned long ret = KC_RV_GENERAL_ERROR;
    if (pdwSlotID != nullptr) {
        switch (CallService(KQK_WaitForDevEvent, hContext,
                            static_cast<const char*>(g_szNDDevNameFilter), pdwSlotID, bBlock)) {
        case 0x80000501: ret = KC_RV_DEVICE_INSERTED; break;
        case 0x80000502: ret = KC_RV_DEVICE_REMOVED; break;
        case 0x80000503: ret = KC_RV_WAIT_CANCELLED; break;
        case 0: ret = KC_RV_NO_EVENT; break;
        // An unbound client function also ends here, since CallService answers 0x30 for it.
        default: ret = KC_RV_GENERAL_ERROR; break;
        }
    }
    LogA(kTag, 0, 0, "Exit  NDWaitForDevEvent *pdwSlotID=0x%lx,dwRet=0x%lx",
         pdwSlotID != nullptr ? *pdwSlotID : 0UL, ret);
    return ret;
}

unsigned long NDCancelWaitForDevEvent(unsigned long hContext)
{
    LogA(kTag, 0, 0, "Enter NDCancelWaitForDevEvent hContext=0x%lx", hContext);
    const unsigned long ret =
        CallService(KQK_CancelWaitForDevEvent, hContext) == 0 ? KC_RV_OK : KC_RV_GENERAL_ERROR;
    LogA(kTag, 0, 0, "Exit  NDCancelWaitForDevEvent dwRet=0x%lx", ret);
    return ret;
}

// Connects to the token, builds the record, registers it and runs PrepareOpenedKey inside a
// transaction. Each failing step undoes what was done before it, and *phDev receives 0 unless the
// whole open succeeded.
unsigned long NDOpen(unsigned long hContext, unsigned long dwSlotID, long* phDev)
{
    LogA(kTag, 0, 0, "Enter NDOpen hContext=0x%lx,dwSlotID=0x%lx", hContext, dwSlotID);
    unsigned long ret = KC_RV_OK;
    long hDev = 0;
    unsigned long hToken = 0;

    if (!IsValidContext(hContext) || phDev == nullptr) {
        ret = KC_RV_ARGUMENTS_BAD;
    } else if (CallService(KQK_Connect, hContext, dwSlotID, &hToken, 0UL) != 0) {
        ret = KC_RV_DEVICE_ERROR;
    } else {
        // calloc leaves the fields not set below at zero, so pDevRefRow reads as null and the key
        // commands can test for a missing module.
        auto* slot = static_cast<_SlotInfo*>(std::calloc(1, sizeof(_SlotInfo)));
        if (slot == nullptr) {
            CallService(KQK_Disconnect, hToken);
            ret = KC_RV_DEVICE_ERROR;
        } else {
            slot->magic = kSlotInfoMagic;
            slot->hContext = hContext;
            slot->hToken = hToken;
            slot->dwSlotID = dwSlotID;
            char name[kSlotDevNameSize] = {};
            if (CallService(KQK_GetDevDescr, hContext, dwSlotID, name) != 0) {
                // The record is not registered yet at this point, so a plain free is enough; later
                // failures need DiscardRecord.
                CallService(KQK_Disconnect, hToken);
                std::free(slot);
                ret = KC_RV_DEVICE_ERROR;
            } else {
                name[sizeof(name) - 1] = '\0';
                std::memcpy(slot->szDevName, name, sizeof(name));
                const long candidate = reinterpret_cast<long>(slot);
                // Registered before the first command, so that the commands of
                // the open pass the handle check.
                RegisterHandle(candidate);
                ret = NDBeginTransaction(candidate);
                if (ret == KC_RV_OK) {
                    ret = PrepareOpenedKey(slot);
                    // The transaction ends on success and on failure alike, and before any
                    // clean-up, because NDEndTransaction needs the registered record and its token
                    // handle.
                    NDEndTransaction(candidate);
                }
                if (ret == KC_RV_OK) {
                    hDev = candidate;
                } else {
                    // Whatever step failed, the caller sees 0x30; the log lines of
                    // PrepareOpenedKey tell the steps apart.
                    ret = KC_RV_DEVICE_ERROR;
                    CallService(KQK_Disconnect, hToken);
                    DiscardRecord(slot);
                }
            }
        }
    }
    if (phDev != nullptr)
        *phDev = hDev;
    LogA(kTag, 0, 0, "Exit  NDOpen  hContext =0x%lx,*phDev=0x%lx,dwRet=0x%lx", hContext,
         static_cast<unsigned long>(hDev), ret);
    return ret;
}

// Compares names without regard to case by lowering both sides, and opens the first slot that
// matches. *phDev is written only through NDOpen, so without a match it keeps the caller's value.
unsigned long NDOpenByName(unsigned long hContext, const char* szSlotName, long* phDev)
{
    LogA(kTag, 0, 0, "Enter NDOpenByName hContext=0x%lx,szSlotName=%s", hContext,
         szSlotName != nullptr ? szSlotName : "");
    unsigned long ret = KC_RV_TOKEN_NOT_PRESENT;
    if (!IsValidContext(hContext) || szSlotName == nullptr || phDev == nullptr) {
        ret = KC_RV_ARGUMENTS_BAD;
    } else {
        std::string wanted(szSlotName);
        strlwr(wanted.data());
        unsigned long ids[kMaxSlotList] = {};
        unsigned long count = 0;
        ret = NDGetSlotList(hContext, kMaxSlotList, ids, &count);
        if (ret == KC_RV_OK) {
            // The successful listing left KC_RV_OK in ret, so it is set back; an empty list or a
            // list without a match then answers that the token is not present.
            ret = KC_RV_TOKEN_NOT_PRESENT;
            const unsigned long listed = count < kMaxSlotList ? count : kMaxSlotList;
            for (unsigned long i = 0; i < listed; ++i) {
                char name[kSlotDevNameSize] = {};
                if (CallService(KQK_GetDevDescr, hContext, ids[i], name) != 0) {
                    // One slot whose name cannot be read ends the search, even if a later slot
                    // would have matched.
                    ret = KC_RV_DEVICE_ERROR;
                    break;
                }
                name[sizeof(name) - 1] = '\0';
                strlwr(name);
                if (wanted == name) {
                    ret = NDOpen(hContext, ids[i], phDev);
                    break;
                }
            }
        }
    }
    LogA(kTag, 0, 0, "Exit  NDOpenByName hContext=0x%lx,*phDev=0x%lx,dwRet=0x%lx", hContext,
         phDev != nullptr ? static_cast<unsigned long>(*phDev) : 0UL, ret);
    return ret;
}

// Releases line protection while the handle is still registered and the token still connected,
// then disconnects, then discards the record. Disconnecting after DiscardRecord would read the
// token handle from freed memory. The results of the release and the disconnect do not change the
// answer.
unsigned long NDClose(long hDev)
{
    LogA(kTag, 0, 0, "Enter NDClose hDev=0x%lx", static_cast<unsigned long>(hDev));
    _SlotInfo* slot = nullptr;
    unsigned long ret = CheckDeviceHandle(hDev, &slot, KC_RV_ARGUMENTS_BAD);
    if (ret == KC_RV_OK) {
        LineProtect_Release(hDev);
        CallService(KQK_Disconnect, slot->hToken);
        DiscardRecord(slot);
    }
    LogA(kTag, 0, 0, "Exit  NDClose hDev=0x%lx,dwRet=0x%lx", static_cast<unsigned long>(hDev),
         ret);
    return ret;
}

// Looks up the token handle behind hDev and starts a transaction on it. A caller that gets
// KC_RV_OK has to call NDEndTransaction on its later paths, as NDOpen does.
unsigned long NDBeginTransaction(long hDev)
{
    LogA(kApduTag, 0, 0, "Enter NDBeginTransaction hDev=0x%lx", static_cast<unsigned long>(hDev));
    _SlotInfo* slot = nullptr;
    unsigned long ret = CheckDeviceHandle(hDev, &slot, KC_RV_ARGUMENTS_BAD);
    if (ret == KC_RV_OK)
        ret = CallService(KQK_BeginTransaction, slot->hToken) == 0 ? KC_RV_OK
                                                                    : KC_RV_DEVICE_ERROR;
    LogA(kApduTag, 0, 0, "Exit  NDBeginTransaction hDev=0x%lx,dwRet=0x%lx",
         static_cast<unsigned long>(hDev), ret);
    return ret;
}

unsigned long NDEndTransaction(long hDev)
{
    LogA(kApduTag, 0, 0, "Enter NDEndTransaction hDev=0x%lx", static_cast<unsigned long>(hDev));
    _SlotInfo* slot = nullptr;
    unsigned long ret = CheckDeviceHandle(hDev, &slot, KC_RV_ARGUMENTS_BAD);
    if (ret == KC_RV_OK)
        ret = CallService(KQK_EndTransaction, slot->hToken) == 0 ? KC_RV_OK : KC_RV_DEVICE_ERROR;
    LogA(kApduTag, 0, 0, "Exit  NDEndTransaction hDev=0x%lx,dwRet=0x%lx",
         static_cast<unsigned long>(hDev), ret);
    return ret;
}
