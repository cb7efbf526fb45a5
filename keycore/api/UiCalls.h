// The UI server calls of token API functions that show a dialog of their
// own (the unlock and initialisation waiting dialogs, the set-PIN dialog of
// an initialisation), through the UI client's bound pointers. A pointer the
// process has not bound answers as a failed exchange. Not exported.
#pragma once

#include "common/uilibfun.h"
#include "keycore/device/SlotInfo.h"

#include <cstring>

namespace kq::api::ui {

/// What an unbound UI pointer answers: the exchange failed.
constexpr unsigned long kUnbound = UI_COMM_FAILED;

/// A UI session for the key of @p slot, with its configuration's UI flag.
inline unsigned long Begin(const _SlotInfo* slot)
{
    if (UI_BeginSession == nullptr)
        return kUnbound;
    return UI_BeginSession(slot->dwSlotID, slot->config.dwUIFlag != 0 ? 1 : 0);
}

inline void End()
{
    if (UI_EndSession != nullptr)
        UI_EndSession();
}

/// The waiting dialog @p type with the key's show-information text.
inline unsigned long WaitingShow(unsigned long type, const _SlotInfo* slot)
{
    if (UI_Waiting_Show == nullptr)
        return kUnbound;
    return UI_Waiting_Show(type, slot->szShowInfo, strnlen(slot->szShowInfo, sizeof(slot->szShowInfo)));
}

inline void WaitingFinish()
{
    if (UI_Waiting_Finish != nullptr)
        UI_Waiting_Finish();
}

inline unsigned long PinShow(unsigned long type)
{
    return UI_PIN_Show != nullptr ? UI_PIN_Show(type) : kUnbound;
}

inline unsigned long GetPin(char** pin1, unsigned long* len1, char** pin2, unsigned long* len2)
{
    return UI_PIN_GetPIN != nullptr ? UI_PIN_GetPIN(pin1, len1, pin2, len2) : kUnbound;
}

inline void PinFinish(unsigned long outcome)
{
    if (UI_PIN_Finish != nullptr)
        UI_PIN_Finish(outcome);
}

} // namespace kq::api::ui
