// Opening a key into a device handle, by id or by name, and closing it.
#include "keycore/device/DeviceCalls.h"

#include "common/kqkapi_fun.h"
#include "common/loglibfun.h"
#include "keycore/ResultCodes.h"
#include "keycore/card/CardBasics.h"
#include "keycore/device/DeviceLayer.h"
#include "keycore/device/HandleRegistry.h"
#include "keycore/device/LineProtect.h"
#include "keycore/device/OpenCardQueries.h"
#include "keycore/device/ServiceCall.h"
#include "keycore/reg/Registry.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace kq::device {

namespace {

const char kTag[] = "KeyCore";

// Undoes a partly built open: the record is unregistered, wiped and freed.
void DiscardRecord(_SlotInfo* slot)
{
    UnregisterHandle(reinterpret_cast<long>(slot));
    explicit_bzero(slot, sizeof(*slot));
    std::free(slot);
}

// Steps of the open that run inside the card transaction; 0 or 0x30.
unsigned long PrepareOpenedKey(_SlotInfo* slot)
{
    const long hDev = reinterpret_cast<long>(slot);

    unsigned char model[kSlotModelSize] = {};
    unsigned long modelLen = sizeof(model) - 1; // room for the terminating zero
    if (SCardGetDevInfo(hDev, model, &modelLen) != KC_SW_OK) {
        LogA(kTag, 0, 0, "NDOpen device information failed");
        return KC_RV_DEVICE_ERROR;
    }
    std::memcpy(slot->szModel, model, modelLen);
    slot->szModel[modelLen] = '\0';

    if (Reg_BindDev(hDev) == 0) {
        LogA(kTag, 0, 0, "NDOpen no module serves %s", slot->szModel);
        return KC_RV_DEVICE_ERROR;
    }

    unsigned long atrLen = sizeof(slot->bATR);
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

unsigned long openDevice(unsigned long hContext, unsigned long dwSlotID, long* phDev)
{
    unsigned long ret = KC_RV_OK;
    long hDev = 0;
    unsigned long hToken = 0;

    if (!IsValidContext(hContext) || phDev == nullptr) {
        ret = KC_RV_ARGUMENTS_BAD;
    } else if (CallService(KQK_Connect, hContext, dwSlotID, &hToken, 0UL) != 0) {
        ret = KC_RV_DEVICE_ERROR;
    } else {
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
                    NDEndTransaction(candidate);
                }
                if (ret == KC_RV_OK) {
                    hDev = candidate;
                } else {
                    ret = KC_RV_DEVICE_ERROR;
                    CallService(KQK_Disconnect, hToken);
                    DiscardRecord(slot);
                }
            }
        }
    }
    if (phDev != nullptr)
        *phDev = hDev;
    return ret;
}

unsigned long openDeviceByName(unsigned long hContext, const char* szSlotName, long* phDev)
{
    if (!IsValidContext(hContext) || szSlotName == nullptr || phDev == nullptr)
        return KC_RV_ARGUMENTS_BAD;

    std::string wanted(szSlotName);
    strlwr(wanted.data());
    unsigned long ids[kMaxSlotList] = {};
    unsigned long count = 0;
    const unsigned long listRet = NDGetSlotList(hContext, kMaxSlotList, ids, &count);
    if (listRet != KC_RV_OK)
        return listRet;
    const unsigned long listed = count < kMaxSlotList ? count : kMaxSlotList;
    for (unsigned long i = 0; i < listed; ++i) {
        char name[kSlotDevNameSize] = {};
        if (CallService(KQK_GetDevDescr, hContext, ids[i], name) != 0)
            return KC_RV_DEVICE_ERROR;
        name[sizeof(name) - 1] = '\0';
        strlwr(name);
        if (wanted == name)
            return NDOpen(hContext, ids[i], phDev);
    }
    return KC_RV_TOKEN_NOT_PRESENT;
}

unsigned long closeDevice(long hDev)
{
    _SlotInfo* slot = nullptr;
    // Returns once calls on the handle running on other threads have ended;
    // from here on those threads' calls answer as for a closed handle.
    const unsigned long ret = BeginCloseHandle(hDev, &slot);
    if (ret == KC_RV_OK) {
        // The module's release may send a command while it holds its line
        // lock; the key's transaction is taken first, as the open and every
        // other exchange take it, so that the two are always taken in the
        // same order (a close and an open of the key on two threads would
        // otherwise wait for each other).
        NDBeginTransaction(hDev);
        LineProtect_Release(hDev);
        NDEndTransaction(hDev);
        CallService(KQK_Disconnect, slot->hToken);
        DiscardClosedHandle(hDev);
    }
    return ret;
}

} // namespace kq::device
