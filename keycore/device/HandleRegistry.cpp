// The set of live device handles and the language map, each under its own
// recursive lock: callers use the token manager from several threads.
#include "keycore/device/HandleRegistry.h"

#include "common/CriticalSection.h"
#include "keycore/ResultCodes.h"

#include <map>
#include <set>

std::set<long> g_TokenHandleSet;
CCriticalSection g_CS_TokenHandleSet;

std::map<std::string, uint32_t> g_LanguageMap;
CCriticalSection g_CS_LanguageMap;

void RegisterHandle(long hDev)
{
    CAutoCriticalSection guard(&g_CS_TokenHandleSet);
    g_TokenHandleSet.insert(hDev);
}

void UnregisterHandle(long hDev)
{
    CAutoCriticalSection guard(&g_CS_TokenHandleSet);
    g_TokenHandleSet.erase(hDev);
}

unsigned long IsNDHandleRegistered(long hDev)
{
    CAutoCriticalSection guard(&g_CS_TokenHandleSet);
    return g_TokenHandleSet.count(hDev) != 0 ? 1 : 0;
}

unsigned long CheckDeviceHandle(long hDev, _SlotInfo** slot, unsigned long notRegistered)
{
    if (hDev == 0 || hDev == -1)
        return KC_RV_ARGUMENTS_BAD;
    // The registry first: the value of a closed handle points to freed memory.
    if (!IsNDHandleRegistered(hDev))
        return notRegistered;
    auto* record = reinterpret_cast<_SlotInfo*>(hDev);
    if (record->magic != kSlotInfoMagic)
        return KC_RV_ARGUMENTS_BAD;
    if (slot != nullptr)
        *slot = record;
    return KC_RV_OK;
}

uint32_t LanguageOfSerial(const std::string& sn)
{
    CAutoCriticalSection guard(&g_CS_LanguageMap);
    return g_LanguageMap.emplace(sn, 0).first->second;
}

void SetLanguageOfSerial(const std::string& sn, uint32_t language)
{
    CAutoCriticalSection guard(&g_CS_LanguageMap);
    g_LanguageMap[sn] = language;
}
