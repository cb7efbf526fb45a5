// Line-protection forwarders to the module bound to a device handle.
#include "keycore/device/LineProtect.h"

#include "keycore/device/SlotInfo.h"
#include "keycore/reg/SlotCall.h"

namespace {

// Passes each line-protection call on to the device row that the handle's record points at. A row
// that is still null gives KC_RV_NOT_SUPPORTED, except in the time-out query, which has a default
// of its own. BoundRow casts the handle straight to the record and checks nothing, so the caller
// must already know that the handle is live and must keep its record from being freed until the
// call returns.
const DevRefFunctionTable* BoundRow(long hDev)
{
    return reinterpret_cast<const _SlotInfo*>(hDev)->pDevRefRow;
}

} // namespace

unsigned long LineProtect_Init(long hDev)
{
    const DevRefFunctionTable* row = BoundRow(hDev);
    return row == nullptr ? KC_RV_NOT_SUPPORTED : CallSlot(row->LineProtect_Init, hDev);
}

unsigned long LineProtect_EncAPDU(long hDev, const unsigned char* in, unsigned long len,
                                  unsigned char* out, short direction)
{
    const DevRefFunctionTable* row = BoundRow(hDev);
    return row == nullptr ? KC_RV_NOT_SUPPORTED
                          : CallSlot(row->LineProtect_EncAPDU, hDev, in, len, out, direction);
}

unsigned long LineProtect_Release(long hDev)
{
    const DevRefFunctionTable* row = BoundRow(hDev);
    return row == nullptr ? KC_RV_NOT_SUPPORTED : CallSlot(row->LineProtect_Release, hDev);
}

unsigned long LineProtect_NeedEncrypt(long hDev, const unsigned char* apdu, unsigned long len)
{
    const DevRefFunctionTable* row = BoundRow(hDev);
    return row == nullptr ? KC_RV_NOT_SUPPORTED
                          : CallSlot(row->LineProtect_NeedEncrypt, hDev, apdu, len);
}

unsigned long LineProtect_APDUOverTime(long hDev, const unsigned char* apdu, unsigned long len,
                                       unsigned long* timeout)
{
    const DevRefFunctionTable* row = BoundRow(hDev);
    // The default covers a null row and nothing else: once a row is bound, CallSlot's answer is
    // returned as it is. This path writes *timeout, so the pointer must not be null.
    if (row == nullptr) {
        // Commands before a module is bound (the open's device information).
        *timeout = 3;
        return 0;
    }
    return CallSlot(row->LineProtect_APDUOverTime, hDev, apdu, len, timeout);
}
