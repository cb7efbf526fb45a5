// The token API's container family: each call passes to the bound module's
// container table in the token API frame. The token manager adds three
// things of its own: the change marker before a container, or one of its
// certificates, is deleted or written; the key's device objects, read with a
// card command of their own; and the configuration's container count handed
// to the module's count. The definitions take their C linkage and visibility
// from keycore/keycore.h.
//
// Container names, indexes, types, file ids and lengths reach the trace
// lines; the data of a container file never does.
#include "keycore/keycore.h"

#include "common/ExportList.h"
#include "keycore/ResultCodes.h"
#include "keycore/api/TokenCall.h"
#include "keycore/card/CardSender.h"
#include "keycore/card/FileCommands.h"
#include "keycore/device/SlotInfo.h"
#include "keycore/reg/ModuleInterface.h"
#include "keycore/reg/SlotCall.h"

#include <cstring>

using kq::api::HandleValue;
using kq::api::RunTokenCall;
using kq::api::TokenCall;

namespace {

/// The bound module's container slot @p member, or null when the key's
/// module lacks it (null or all ones). Only after a passed check().
template <typename Fn>
Fn ContainerSlot(const TokenCall& call, Fn ContainerFunctionTable::*member)
{
    const ContainerFunctionTable* row = call.record()->pContainerRow;
    if (row == nullptr || !IsSlotSupported(row->*member))
        return nullptr;
    return row->*member;
}

// --- Change marker ----------------------------------------------------------------

/// Certificate types (bare and as objects, signature and exchange): writing
/// or deleting one marks the token as changed.
bool MarksTokenChanged(unsigned long fileType)
{
    return fileType == 3 || fileType == 4 || fileType == 10 || fileType == 11;
}

/// Marks the token as changed before a container, or one of its
/// certificates, is removed or written. False when the marker could not be
/// written: @p result is then the call's answer, its exit line written.
bool MarkChanged(TokenCall& call, long hDev, unsigned long& result)
{
    const unsigned long marked = SCardUpdateFileChangeFlag(hDev);
    if (marked == KC_SW_OK)
        return true;
    result = call.exit(marked, " (dwRet != SW_SUCCESS) hDev=0x%lx,dwRet=0x%lx", HandleValue(hDev));
    return false;
}

// --- Device objects ---------------------------------------------------------------

/// An object of the key itself rather than of a container, read with
/// 80 9D P1 P2 00.
struct DeviceObject {
    unsigned long fileType;
    unsigned char p1;
    unsigned char p2;
};
constexpr DeviceObject kDeviceObjects[] = {
    {25, 0x0A, 0x01}, // the device's SM2 public key
    {26, 0x06, 0x00},
    {27, 0x09, 0x01},
    {28, 0x02, 0x00},
};

const DeviceObject* DeviceObjectOf(unsigned long fileType)
{
    for (const DeviceObject& object : kDeviceObjects)
        if (object.fileType == fileType)
            return &object;
    return nullptr;
}

/// Room for a device object's answer; a longer one is refused by the
/// transmission like any failure.
constexpr unsigned long kDeviceObjectRoom = 2055;

/**
 * Reads device object @p object into the caller's buffer.
 * @param[in,out] pdwDataLen the room of @p pbData (not read when it is
 *        null), then the object's length.
 * @retval 0 read (or only measured, @p pbData null).
 * @retval 0x150 the room is smaller than the object: nothing copied,
 *         *pdwDataLen the length needed.
 * @retval 0x90006A82 any answer but 0x9000: the key has no such object.
 */
unsigned long ReadDeviceObject(long hDev, const DeviceObject& object, unsigned char* pbData,
                               unsigned long* pdwDataLen)
{
    unsigned char answer[kDeviceObjectRoom];
    unsigned long got = 0;
    const unsigned long sw = kq::card::CardSender(hDev).exchange(
        kq::card::Apdu(0x80, 0x9D, object.p1, object.p2).length(0), answer, sizeof answer, &got);
    if (sw != KC_SW_OK)
        return KC_RV_SW_6A82;
    if (pbData != nullptr) {
        if (*pdwDataLen < got) {
            *pdwDataLen = got;
            return KC_RV_BUFFER_TOO_SMALL;
        }
        std::memcpy(pbData, answer, got);
    }
    *pdwDataLen = got;
    return KC_RV_OK;
}

// --- Trace lines ------------------------------------------------------------------

/// The longest container name a module keeps.
constexpr size_t kMaxNameChars = 129;

/// A container name as a trace line shows it: at most kMaxNameChars
/// characters, so that a name the module left without its terminating zero
/// cannot make the line read past it; empty for null.
class TracedName
{
public:
    explicit TracedName(const char* name)
    {
        const size_t n = name != nullptr ? strnlen(name, kMaxNameChars) : 0;
        if (n != 0)
            std::memcpy(m_text, name, n);
        m_text[n] = '\0';
    }
    const char* text() const { return m_text; }

private:
    char m_text[kMaxNameChars + 1];
};

} // namespace

unsigned long KQEnumContainer(long hDev, unsigned long dwContainerType, unsigned long bFirstFlag,
                              unsigned long* pdwContainerIndex, char* szContainerName)
{
    return RunTokenCall("KQEnumContainer", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,dwContainerType=0x%lx,bFirstFlag=0x%lx", HandleValue(hDev),
                   dwContainerType, bFirstFlag);
        if (const unsigned long refused = call.check())
            return refused;
        const auto slot = ContainerSlot(call, &ContainerFunctionTable::EnumContainer);
        if (slot == nullptr)
            return KC_RV_NOT_SUPPORTED;
        const unsigned long ret =
            slot(hDev, dwContainerType, bFirstFlag, 0, pdwContainerIndex, szContainerName);
        const bool found = call.result(ret) == KC_RV_OK;
        const TracedName name(found ? szContainerName : nullptr);
        return call.exit(ret, "  hDev=0x%lx,*pdwContainerIndex=0x%lx,szContainerName=%s,dwRet=0x%lx",
                         HandleValue(hDev),
                         found && pdwContainerIndex != nullptr ? *pdwContainerIndex : 0UL,
                         name.text());
    });
}

unsigned long KQOpenContainer(long hDev, const char* pcszContainerName,
                              unsigned long* pdwContainerIndex)
{
    return RunTokenCall("KQOpenContainer", hDev, [&](TokenCall& call) {
        // A null name opens the module's default container.
        if (pcszContainerName == nullptr) {
            call.enter(" hDev=0x%lx,pcszContainerName=NULL", HandleValue(hDev));
        } else {
            const TracedName name(pcszContainerName);
            call.enter(" hDev=0x%lx,pcszContainerName=%s", HandleValue(hDev), name.text());
        }
        if (const unsigned long refused = call.check())
            return refused;
        const auto slot = ContainerSlot(call, &ContainerFunctionTable::OpenContainer);
        if (slot == nullptr)
            return KC_RV_NOT_SUPPORTED;
        const unsigned long ret = slot(hDev, pcszContainerName, pdwContainerIndex);
        const bool found = call.result(ret) == KC_RV_OK && pdwContainerIndex != nullptr;
        return call.exit(ret, "  hDev=0x%lx,*pdwContainerIndex=0x%lx,dwRet=0x%lx", HandleValue(hDev),
                         found ? *pdwContainerIndex : 0UL);
    });
}

unsigned long KQNewContainer(long hDev, const char* pcszContainerName, unsigned long bSilent,
                             unsigned long* pdwContainerIndex)
{
    return RunTokenCall("KQNewContainer", hDev, [&](TokenCall& call) {
        const TracedName name(pcszContainerName);
        call.enter(" hDev=0x%lx,pcszContainerName=%s,bSilent=0x%lx", HandleValue(hDev), name.text(),
                   bSilent);
        if (const unsigned long refused = call.check(pcszContainerName != nullptr))
            return refused;
        const auto slot = ContainerSlot(call, &ContainerFunctionTable::NewContainer);
        if (slot == nullptr)
            return KC_RV_NOT_SUPPORTED;
        const unsigned long ret = slot(hDev, pcszContainerName, bSilent, pdwContainerIndex);
        // A name that exists also reports the existing container's index.
        return call.exit(ret, "  hDev=0x%lx,*pdwContainerIndex=0x%lx,dwRet=0x%lx", HandleValue(hDev),
                         pdwContainerIndex != nullptr ? *pdwContainerIndex : 0UL);
    });
}

unsigned long KQDelContainer(long hDev, unsigned long dwContainerIndex)
{
    return RunTokenCall("KQDelContainer", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,dwContainerIndex=0x%lx", HandleValue(hDev), dwContainerIndex);
        if (const unsigned long refused = call.check())
            return refused;
        const auto slot = ContainerSlot(call, &ContainerFunctionTable::DelContainer);
        if (slot == nullptr)
            return KC_RV_NOT_SUPPORTED;
        unsigned long refused = 0;
        if (!MarkChanged(call, hDev, refused))
            return refused;
        const unsigned long ret = slot(hDev, dwContainerIndex);
        return call.exit(ret, "  hDev=0x%lx,dwRet=0x%lx", HandleValue(hDev));
    });
}

unsigned long KQDelIncompleteContainers(long hDev, unsigned int AsymAID)
{
    return RunTokenCall("KQDelIncompleteContainers", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,AsymAID=%u", HandleValue(hDev), AsymAID);
        if (const unsigned long refused = call.check())
            return refused;
        const auto slot = ContainerSlot(call, &ContainerFunctionTable::DelIncompleteContainers);
        if (slot == nullptr)
            return KC_RV_NOT_SUPPORTED;
        const unsigned long ret = slot(hDev, static_cast<KQA_AsymAID>(AsymAID));
        return call.exit(ret, "  hDev=0x%lx,dwRet=0x%lx", HandleValue(hDev));
    });
}

unsigned long KQReadFileFromContainer(long hDev, unsigned long dwContainerIndex,
                                      unsigned long FileType, unsigned char* pbData,
                                      unsigned long* pdwDataLen)
{
    return RunTokenCall("KQReadFileFromContainer", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,dwContainerIndex=0x%lx,FileType=0x%lx,*pdwDataLen=0x%lx",
                   HandleValue(hDev), dwContainerIndex, FileType,
                   pdwDataLen != nullptr ? *pdwDataLen : 0UL);
        const DeviceObject* object = DeviceObjectOf(FileType);
        // A device object's length always comes back through *pdwDataLen.
        if (const unsigned long refused = call.check(object == nullptr || pdwDataLen != nullptr))
            return refused;
        // The key's own objects: no container, no module and no exit line.
        if (object != nullptr)
            return ReadDeviceObject(hDev, *object, pbData, pdwDataLen);
        const auto slot = ContainerSlot(call, &ContainerFunctionTable::ReadFileFromContainer);
        if (slot == nullptr)
            return KC_RV_NOT_SUPPORTED;
        const unsigned long ret = slot(hDev, dwContainerIndex, FileType, pbData, pdwDataLen);
        return call.exit(ret, "  hDev=0x%lx,*pdwDataLen=0x%lx,dwRet=0x%lx", HandleValue(hDev),
                         pdwDataLen != nullptr ? *pdwDataLen : 0UL);
    });
}

unsigned long KQWriteFileToContainer(long hDev, unsigned long dwContainerIndex,
                                     unsigned long FileType, unsigned char* pbData,
                                     unsigned long dwDataLen)
{
    return RunTokenCall("KQWriteFileToContainer", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,dwContainerIndex=0x%lx,FileType=0x%lx,dwDataLen=0x%lx",
                   HandleValue(hDev), dwContainerIndex, FileType, dwDataLen);
        if (const unsigned long refused = call.check(pbData != nullptr && dwDataLen != 0))
            return refused;
        const auto slot = ContainerSlot(call, &ContainerFunctionTable::WriteFileToContainer);
        if (slot == nullptr)
            return KC_RV_NOT_SUPPORTED;
        unsigned long refused = 0;
        if (MarksTokenChanged(FileType) && !MarkChanged(call, hDev, refused))
            return refused;
        const unsigned long ret = slot(hDev, dwContainerIndex, FileType, pbData, dwDataLen);
        return call.exit(ret, "  hDev=0x%lx,dwRet=0x%lx", HandleValue(hDev));
    });
}

unsigned long KQDeleteFileInContainer(long hDev, unsigned long dwContainerIndex,
                                      unsigned long FileType)
{
    return RunTokenCall("KQDeleteFileInContainer", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,dwContainerIndex=0x%lx,FileType=0x%lx", HandleValue(hDev),
                   dwContainerIndex, FileType);
        if (const unsigned long refused = call.check())
            return refused;
        const auto slot = ContainerSlot(call, &ContainerFunctionTable::DeleteFileInContainer);
        if (slot == nullptr)
            return KC_RV_NOT_SUPPORTED;
        unsigned long refused = 0;
        if (MarksTokenChanged(FileType) && !MarkChanged(call, hDev, refused))
            return refused;
        const unsigned long ret = slot(hDev, dwContainerIndex, FileType);
        return call.exit(ret, "  hDev=0x%lx,dwRet=0x%lx", HandleValue(hDev));
    });
}

unsigned long KQBindPriKeyToContainer(long hDev, unsigned long dwContainerIndex,
                                      unsigned long dwPriKeyFID, unsigned int Usage,
                                      unsigned int Type)
{
    return RunTokenCall("KQBindPriKeyToContainer", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,dwContainerIndex=0x%lx,dwPriKeyFID=0x%lx,Usage=%u,Type=%u",
                   HandleValue(hDev), dwContainerIndex, dwPriKeyFID, Usage, Type);
        if (const unsigned long refused = call.check())
            return refused;
        const auto slot = ContainerSlot(call, &ContainerFunctionTable::BindPriKeyToContainer);
        if (slot == nullptr)
            return KC_RV_NOT_SUPPORTED;
        const unsigned long ret =
            slot(hDev, dwContainerIndex, dwPriKeyFID, Usage, static_cast<KQA_AsymAID>(Type));
        return call.exit(ret, "  hDev=0x%lx,dwRet=0x%lx", HandleValue(hDev));
    });
}

unsigned long KQGetContainerName(long hDev, unsigned long dwContainerIndex, char* szContainerName)
{
    return RunTokenCall("KQGetContainerName", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,dwContainerIndex=0x%lx", HandleValue(hDev), dwContainerIndex);
        if (const unsigned long refused = call.check(szContainerName != nullptr))
            return refused;
        const auto slot = ContainerSlot(call, &ContainerFunctionTable::GetContainerName);
        if (slot == nullptr)
            return KC_RV_NOT_SUPPORTED;
        const unsigned long ret = slot(hDev, dwContainerIndex, szContainerName);
        const TracedName name(call.result(ret) == KC_RV_OK ? szContainerName : nullptr);
        return call.exit(ret, "  hDev=0x%lx,szContainerName=%s,dwRet=0x%lx", HandleValue(hDev),
                         name.text());
    });
}

unsigned long KQGetContainerInfo(long hDev, unsigned long dwContainerIndex,
                                 _KQContainerInfo* pContainerInfo)
{
    return RunTokenCall("KQGetContainerInfo", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,dwContainerIndex=0x%lx", HandleValue(hDev), dwContainerIndex);
        if (const unsigned long refused = call.check(pContainerInfo != nullptr))
            return refused;
        const auto slot = ContainerSlot(call, &ContainerFunctionTable::GetContainerInfo);
        if (slot == nullptr)
            return KC_RV_NOT_SUPPORTED;
        const unsigned long ret = slot(hDev, dwContainerIndex, pContainerInfo);
        const bool filled = call.result(ret) == KC_RV_OK;
        return call.exit(ret, "  hDev=0x%lx,dwState=0x%lx,wContaienrType=0x%lx,dwRet=0x%lx",
                         HandleValue(hDev),
                         filled ? static_cast<unsigned long>(pContainerInfo->dwState) : 0UL,
                         filled ? static_cast<unsigned long>(pContainerInfo->wContaienrType) : 0UL);
    });
}

unsigned long KQGetContainersCount(long hDev, unsigned long* pdwContainerCount)
{
    return RunTokenCall("KQGetContainersCount", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx", HandleValue(hDev));
        if (const unsigned long refused = call.check(pdwContainerCount != nullptr))
            return refused;
        const auto slot = ContainerSlot(call, &ContainerFunctionTable::GetContainersCount);
        if (slot == nullptr)
            return KC_RV_NOT_SUPPORTED;
        // The module counts its containers in a directory of as many slots as
        // the key's configuration gives.
        const unsigned long configured = call.record()->config.dwContainerCount;
        const unsigned long ret = slot(hDev, 0, configured, pdwContainerCount);
        return call.exit(ret, "  hDev=0x%lx,*pdwContainerCount=0x%lx,dwRet=0x%lx",
                         HandleValue(hDev),
                         call.result(ret) == KC_RV_OK ? *pdwContainerCount : 0UL);
    });
}

unsigned long KQGetDestinationFIDInContainer(long hDev, unsigned long DestinationType,
                                             unsigned long dwContainerIndex,
                                             unsigned long* pdwDestinationFID)
{
    return RunTokenCall("KQGetDestinationFIDInContainer", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,DestinationType=0x%lx,dwContainerIndex=0x%lx", HandleValue(hDev),
                   DestinationType, dwContainerIndex);
        if (const unsigned long refused = call.check())
            return refused;
        const auto slot = ContainerSlot(call, &ContainerFunctionTable::GetDestinationFIDInContainer);
        if (slot == nullptr)
            return KC_RV_NOT_SUPPORTED;
        const unsigned long ret = slot(hDev, DestinationType, dwContainerIndex, pdwDestinationFID);
        const bool found = ret == KC_RV_OK && pdwDestinationFID != nullptr;
        return call.exit(ret, "  hDev=0x%lx,*pdwDestinationFID=0x%lx,dwRet=0x%lx", HandleValue(hDev),
                         found ? *pdwDestinationFID : 0UL);
    });
}

unsigned long KQGetRelativeFIDInContainer(long hDev, unsigned long SourceType,
                                          unsigned long dwSourceFID, unsigned long DestinationType,
                                          unsigned long* pdwDestinationFID,
                                          unsigned long* pdwContainerIndex)
{
    return RunTokenCall("KQGetRelativeFIDInContainer", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,SourceType=0x%lx,dwSourceFID=0x%lx,DestinationType=0x%lx",
                   HandleValue(hDev), SourceType, dwSourceFID, DestinationType);
        if (const unsigned long refused = call.check())
            return refused;
        const auto slot = ContainerSlot(call, &ContainerFunctionTable::GetRelativeFIDInContainer);
        if (slot == nullptr)
            return KC_RV_NOT_SUPPORTED;
        const unsigned long ret = slot(hDev, SourceType, dwSourceFID, DestinationType,
                                       pdwDestinationFID, pdwContainerIndex);
        const bool found = ret == KC_RV_OK;
        return call.exit(
            ret, "  hDev=0x%lx,*pdwDestinationFID=0x%lx,*pdwContainerIndex=0x%lx,dwRet=0x%lx",
            HandleValue(hDev), found && pdwDestinationFID != nullptr ? *pdwDestinationFID : 0UL,
            found && pdwContainerIndex != nullptr ? *pdwContainerIndex : 0UL);
    });
}

unsigned long KQGetFreePriKeyFID(long hDev, unsigned int Type, unsigned int Usage,
                                 unsigned char* pFindKeyID)
{
    return RunTokenCall("KQGetFreePriKeyFID", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,Type=%u,Usage=%u", HandleValue(hDev), Type, Usage);
        if (const unsigned long refused = call.check(pFindKeyID != nullptr))
            return refused;
        const auto slot = ContainerSlot(call, &ContainerFunctionTable::GetFreePriKeyFID);
        if (slot == nullptr)
            return KC_RV_NOT_SUPPORTED;
        const unsigned long ret = slot(hDev, static_cast<KQA_AsymAID>(Type), Usage, pFindKeyID);
        return call.exit(ret, "  hDev=0x%lx,*pFindKeyID=0x%x,dwRet=0x%lx", HandleValue(hDev),
                         ret == KC_RV_OK ? static_cast<unsigned>(*pFindKeyID) : 0u);
    });
}

// Every definition has the type its list entry gives (a drifted one here
// would be a second overload, which the check refuses).
#define KQ_FUNCTION KQ_CHECK_EXPORT
#include "keycore/keycore.def"
