// The ND exports: each runs its body (DeviceCalls.h, Transmit.h) in the export
// frame, between its entry and exit lines. The definitions take their C
// linkage and visibility from keycore/keycore.h.
#include "keycore/device/DeviceLayer.h"

#include "common/CallTrace.h"
#include "common/ExportFrame.h"
#include "common/ExportList.h"
#include "keycore/ResultCodes.h"
#include "keycore/device/DeviceCalls.h"
#include "keycore/device/Transmit.h"

using namespace kq::device;

namespace {

// Gives the ND functions their C entry points. A call runs inside framed, writes an entry line,
// passes its arguments to the device-layer function, writes an exit line with the results and
// returns the code it got unchanged. NDTransmit hands all of this, trace lines included, to
// NDTransmitBounded. Arguments are not checked here: the null tests only keep the trace from
// reading through a null pointer. At the end the export list is included to compare the
// definitions with their listed types.
const char kTag[] = "KeyCore";
// Tag for the two transaction exports, whose lines are thereby kept apart from those written under
// kTag.
const char kApduTag[] = "APDULOG";

// Because of noexcept, an exception that got out of exportCall would end the process and not
// unwind into the C caller's frames.
template <typename Body>
unsigned long framed(Body&& body) noexcept
{
    return kq::exportCall(KC_RV_GENERAL_ERROR, std::forward<Body>(body));
}

} // namespace

unsigned long NDEstablishContext(unsigned long* phContext)
{
    return framed([&] {
        kq::CallTrace trace(kTag, "NDEstablishContext");
        trace.enter();
        const unsigned long ret = establishContext(phContext);
        // The output is read after the call whatever ret is, so on a failure this shows what the
        // caller's variable holds at that moment.
        trace.exit(" *phContext=0x%lx,dwRet=0x%lx", phContext != nullptr ? *phContext : 0UL, ret);
        return ret;
    });
}

unsigned long NDReleaseContext(unsigned long hContext)
{
    return framed([&] {
        kq::CallTrace trace(kTag, "NDReleaseContext");
        trace.enter(" hContext=0x%lx", hContext);
        const unsigned long ret = releaseContext(hContext);
        trace.exit(" hContext=0x%lx,dwRet=0x%lx", hContext, ret);
        return ret;
    });
}

unsigned long NDGetSlotList(unsigned long hContext, unsigned long dwMaxSlotCount,
                            unsigned long* pdwSlotList, unsigned long* pdwSlotCount)
{
    return framed([&] {
        kq::CallTrace trace(kTag, "NDGetSlotList");
        trace.enter(" hContext=0x%lx,dwMaxSlotCount=0x%lx", hContext, dwMaxSlotCount);
        const unsigned long ret = getSlotList(hContext, dwMaxSlotCount, pdwSlotList, pdwSlotCount);
        const bool ok = ret == KC_RV_OK;
        // The ids copied: the count may exceed the room.
        unsigned long listed = 0;
        // Takes the smaller of the two numbers, so the trace never reads past the caller's array:
        // a count of 5 with room for 2 lists 2 ids, a count of 1 with room for 4 lists 1. After a
        // failure pdwSlotCount is not read at all, so a success answer has to mean that the
        // pointer is good.
        if (ok)
            listed = *pdwSlotCount < dwMaxSlotCount ? *pdwSlotCount : dwMaxSlotCount;
        // %v uses up two arguments, the list and its length as an int, which is why four
        // conversions stand against five values. Keep the pair together and in this order when
        // changing the line.
        trace.exit(" hContext=0x%lx,*pdwSlotList:%v,*pdwSlotCount=0x%lx,dwRet=0x%lx", hContext,
                   ok ? pdwSlotList : nullptr, static_cast<int>(listed),
                   ok ? *pdwSlotCount : 0UL, ret);
        return ret;
    });
}

unsigned long NDGetSlotName(unsigned long hContext, unsigned long dwSlotID, char* szSlotName)
{
    return framed([&] {
        kq::CallTrace trace(kTag, "NDGetSlotName");
        trace.enter(" hContext=0x%lx,dwSlotID=0x%lx", hContext, dwSlotID);
        const unsigned long ret = getSlotName(hContext, dwSlotID, szSlotName);
        // The name is printed only on success, since after a failure the caller's buffer need not
        // hold a terminated string.
        trace.exit(" szSlotName=%s,dwRet=0x%lx",
                   ret == KC_RV_OK ? static_cast<const char*>(szSlotName) : "", ret);
        return ret;
    });
}

unsigned long NDWaitForDevEvent(unsigned long hContext, unsigned long* pdwSlotID, short bBlock)
{
    return framed([&] {
        kq::CallTrace trace(kTag, "NDWaitForDevEvent");
        trace.enter(" hContext=0x%lx,bBlock=%d", hContext, bBlock);
        const unsigned long ret = waitForDevEvent(hContext, pdwSlotID, bBlock);
        trace.exit(" *pdwSlotID=0x%lx,dwRet=0x%lx", pdwSlotID != nullptr ? *pdwSlotID : 0UL,
                   ret);
        return ret;
    });
}

unsigned long NDCancelWaitForDevEvent(unsigned long hContext)
{
    return framed([&] {
        kq::CallTrace trace(kTag, "NDCancelWaitForDevEvent");
        trace.enter(" hContext=0x%lx", hContext);
        const unsigned long ret = cancelWaitForDevEvent(hContext);
        trace.exit(" dwRet=0x%lx", ret);
        return ret;
    });
}

unsigned long NDOpen(unsigned long hContext, unsigned long dwSlotID, long* phDev)
{
    return framed([&] {
        kq::CallTrace trace(kTag, "NDOpen");
        trace.enter(" hContext=0x%lx,dwSlotID=0x%lx", hContext, dwSlotID);
        const unsigned long ret = openDevice(hContext, dwSlotID, phDev);
        trace.exit("  hContext =0x%lx,*phDev=0x%lx,dwRet=0x%lx", hContext,
                   phDev != nullptr ? static_cast<unsigned long>(*phDev) : 0UL, ret);
        return ret;
    });
}

unsigned long NDOpenByName(unsigned long hContext, const char* szSlotName, long* phDev)
{
    return framed([&] {
        kq::CallTrace trace(kTag, "NDOpenByName");
        // The empty string stands in for a null name in the trace line only; openDeviceByName
        // still receives the null pointer.
        trace.enter(" hContext=0x%lx,szSlotName=%s", hContext,
                    szSlotName != nullptr ? szSlotName : "");
        const unsigned long ret = openDeviceByName(hContext, szSlotName, phDev);
        trace.exit(" hContext=0x%lx,*phDev=0x%lx,dwRet=0x%lx", hContext,
                   phDev != nullptr ? static_cast<unsigned long>(*phDev) : 0UL, ret);
        return ret;
    });
}

unsigned long NDClose(long hDev)
{
    return framed([&] {
        kq::CallTrace trace(kTag, "NDClose");
        trace.enter(" hDev=0x%lx", static_cast<unsigned long>(hDev));
        const unsigned long ret = closeDevice(hDev);
        // The handle is printed as a plain number. After a close the record at that address may be
        // freed, so nothing here may read it.
        trace.exit(" hDev=0x%lx,dwRet=0x%lx", static_cast<unsigned long>(hDev), ret);
        return ret;
    });
}

unsigned long NDBeginTransaction(long hDev)
{
    return framed([&] {
        kq::CallTrace trace(kApduTag, "NDBeginTransaction");
        trace.enter(" hDev=0x%lx", static_cast<unsigned long>(hDev));
        const unsigned long ret = beginTransaction(hDev);
        trace.exit(" hDev=0x%lx,dwRet=0x%lx", static_cast<unsigned long>(hDev), ret);
        return ret;
    });
}

unsigned long NDEndTransaction(long hDev)
{
    return framed([&] {
        kq::CallTrace trace(kApduTag, "NDEndTransaction");
        trace.enter(" hDev=0x%lx", static_cast<unsigned long>(hDev));
        const unsigned long ret = endTransaction(hDev);
        trace.exit(" hDev=0x%lx,dwRet=0x%lx", static_cast<unsigned long>(hDev), ret);
        return ret;
    });
}

unsigned long NDTransmit(long hDev, unsigned char* pbComm, unsigned long dwCommLen,
                         unsigned char* pbResp, unsigned long* pdwRespLen)
{
    // NDTransmitBounded writes NDTransmit's entry and exit lines itself.
    return framed([&] {
        // NDTransmit has no separate argument for the room in pbResp, so kMaxAnswerData is passed
        // as that room: the caller's buffer has to hold that many bytes.
        return NDTransmitBounded(hDev, pbComm, dwCommLen, pbResp, kMaxAnswerData, pdwRespLen);
    });
}

// Every definition has the type its list entry gives.
#define KQ_FUNCTION KQ_CHECK_EXPORT
#include "keycore/keycore.def"
