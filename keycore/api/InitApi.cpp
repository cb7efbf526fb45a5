// The token API's initialisation family: the key's application
// (KQInitADF) and the master file, which is not supported (KQInitMF). The
// card work of an initialisation is the card-type module's (device slot
// 14); around it this family takes the user PIN in the set-PIN dialog when
// the caller gives none, shows the confirmation dialog on keys that ask for
// it, keeps the PIN cache in step, marks the token as changed, records the
// PIN set time on models that keep it and tells the key management tool.
// The definitions take their C linkage and visibility from
// keycore/keycore.h.
//
// No PIN reaches a trace line (lengths and retry counts do). A PIN typed in
// the dialog is held in a CProtectedPIN and, for the module's call only, in
// a plain buffer that is wiped right after it.
#include "keycore/keycore.h"

#include "common/ExportList.h"
#include "common/kquktooleventlibfun.h"
#include "keycore/ResultCodes.h"
#include "keycore/api/TokenCall.h"
#include "keycore/api/UiCalls.h"
#include "keycore/card/FileCommands.h"
#include "keycore/card/StatusWordTable.h"
#include "keycore/device/SlotInfo.h"
#include "keycore/pin/PinProcedures.h"
#include "keycore/pin/ProtectedPIN.h"
#include "keycore/reg/SlotCall.h"

#include <cstring>
#include <string>

using kq::api::RunTokenCall;
using kq::api::TokenCall;

namespace {

/// The initialisation's result for the set-PIN dialog's answer.
unsigned long DialogResult(unsigned long ui)
{
    switch (ui) {
    case UI_SUCCESS: return KC_RV_OK;
    case UI_CANCEL: return KC_RV_CANCEL;
    case UI_TOKEN_NOT_PRESENT: return KC_RV_DEVICE_REMOVED;
    default: return KC_RV_UI_FAILED;
    }
}

/// Plain bytes of a protected PIN for a module call that takes them so;
/// wiped when it goes.
class PlainPin
{
public:
    explicit PlainPin(CProtectedPIN& pin) : m_len(pin.GetLength())
    {
        for (unsigned long i = 0; i < m_len; ++i)
            m_bytes[i] = pin[i];
    }
    ~PlainPin() { explicit_bzero(m_bytes, sizeof(m_bytes)); }
    PlainPin(const PlainPin&) = delete;
    PlainPin& operator=(const PlainPin&) = delete;

    const unsigned char* data() const { return m_bytes; }
    unsigned long length() const { return m_len; }

private:
    unsigned char m_bytes[CProtectedPIN::kMaxChars] = {};
    unsigned long m_len;
};

} // namespace

unsigned long KQInitMF(long hDev, unsigned char* pbMFInfo, unsigned long dwMFInfoLen)
{
    (void)pbMFInfo;
    (void)dwMFInfoLen;
    // Not supported on any key: nothing is sent, logged or checked.
    return RunTokenCall("KQInitMF", hDev, [](TokenCall&) { return KC_RV_NOT_SUPPORTED; });
}

unsigned long KQInitADF(long hDev, const char* szLabel, unsigned char bCosKeyID,
                        unsigned char* lpUserPin, unsigned long dwUserPinLen,
                        unsigned char cbUserPinRetryCount, unsigned char* lpSOPin,
                        unsigned long dwSOPinLen, unsigned char cbSOPinRetryCount)
{
    return RunTokenCall("KQInitADF", hDev, [&](TokenCall& call) {
        const bool pinGiven = lpUserPin != nullptr;
        CProtectedPIN typed; // the user PIN entered in the dialog
        call.enter(" hDev=0x%lx,szLabel=%s,bCosKeyID=0x%x,dwUserPinLen=0x%lx,"
                   "cbUserPinRetryCount=0x%x,dwSOPinLen=0x%lx,cbSOPinRetryCount=0x%x",
                   kq::api::HandleValue(hDev), szLabel != nullptr ? szLabel : "", static_cast<unsigned>(bCosKeyID),
                   dwUserPinLen, static_cast<unsigned>(cbUserPinRetryCount), dwSOPinLen,
                   static_cast<unsigned>(cbSOPinRetryCount));
        if (const unsigned long refused = call.check())
            return refused;
        const _SlotInfo* slot = call.record();

        // The dialogs speak the key's language; the answer does not matter.
        KQSetUIAndDevLanguage(hDev, static_cast<KeyLanguage>(slot->dwLanguage));

        if (!pinGiven) {
            // The set-PIN dialog, closed again before the key is touched.
            if (kq::api::ui::Begin(slot) != UI_SUCCESS)
                return call.exit(KC_RV_UI_FAILED, " UI_BeginSession hDev=0x%lx,dwRet=0x%lx",
                                 kq::api::HandleValue(hDev));
            if (kq::api::ui::PinShow(PIN_DIALOG_SET_USER) != UI_SUCCESS) {
                kq::api::ui::End();
                return call.exit(KC_RV_UI_FAILED, " UI_PIN_Show hDev=0x%lx,dwRet=0x%lx",
                                 kq::api::HandleValue(hDev));
            }
            char* entered = nullptr;
            unsigned long enteredLen = 0;
            unsigned long ret =
                DialogResult(kq::api::ui::GetPin(nullptr, nullptr, &entered, &enteredLen));
            bool ended = false;
            if (ret == KC_RV_OK) {
                if (!kq::pin::LoadEnteredPin(&typed, entered, enteredLen))
                    ret = KC_RV_GENERAL_ERROR;
                else if (typed.GetLength() < slot->config.dwMinPinLen ||
                         typed.GetLength() > slot->config.dwMaxPinLen)
                    ret = KC_RV_ARGUMENTS_BAD;
                kq::api::ui::PinFinish(PIN_OUTCOME_DONE);
                kq::api::ui::End();
                ended = true;
            }
            if (ret != KC_RV_OK) {
                typed.Clear(0);
                call.line("call UI_EndSession()");
                if (!ended)
                    kq::api::ui::End();
                return call.exit(ret, " UI_PIN_GetPIN hDev=0x%lx, return dwRet=0x%lx",
                                 kq::api::HandleValue(hDev));
            }
        }

        // The confirmation on the key spans the module's initialisation.
        bool confirming = false;
        if (slot->sInitConfirm != 0) {
            if (kq::api::ui::Begin(slot) != UI_SUCCESS)
                return call.exit(KC_RV_UI_FAILED, " UI_BeginSession hDev=0x%lx,dwRet=0x%lx",
                                 kq::api::HandleValue(hDev));
            if (kq::api::ui::WaitingShow(WAITING_INIT_DEVICE, slot) != UI_SUCCESS) {
                kq::api::ui::End();
                return call.exit(KC_RV_UI_FAILED, " UI_Waiting_Show hDev=0x%lx,dwRet=0x%lx",
                                 kq::api::HandleValue(hDev));
            }
            confirming = true;
        }
        const auto endConfirmation = [&] {
            if (confirming) {
                kq::api::ui::WaitingFinish();
                kq::api::ui::End();
            }
        };

        const DevRefFunctionTable* row = slot->pDevRefRow;
        if (row == nullptr || !IsSlotSupported(row->SCardInitADF)) {
            endConfirmation();
            return call.exit(KC_RV_NOT_SUPPORTED, " hDev=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev));
        }

        unsigned long ret = 0;
        {
            const PlainPin plain(typed);
            ret = row->SCardInitADF(hDev, szLabel, bCosKeyID,
                                    pinGiven ? lpUserPin : plain.data(),
                                    pinGiven ? dwUserPinLen : plain.length(),
                                    cbUserPinRetryCount, lpSOPin, dwSOPinLen, cbSOPinRetryCount);
        }
        call.line("__SCardInitADF dwRet=0x%lx", ret);

        if (TransSCardSW(ret) == KC_RV_OK) {
            // The cache holds the new user PIN only when it was typed here.
            unsigned long cached = 0;
            if (pinGiven) {
                call.line("KQInitADF Clear PIN Cache");
                cached = kq::pin::PinCache().set(hDev, nullptr);
            } else {
                call.line("KQInitADF Set PIN Cache");
                cached = kq::pin::PinCache().set(hDev, &typed);
            }
            if (cached != KC_RV_OK)
                call.line("NDSetPINCache return 0x%lx", cached);
            ret = SCardUpdateFileChangeFlag(hDev);
            if (kq::pin::HasPinSetTime(hDev))
                kq::pin::WritePinSetTime(hDev, "KQInitADF");
        }
        endConfirmation();

        if (ret == KC_SW_OK && KQUKTOOL_Device_Inited != nullptr) {
            std::string label = szLabel != nullptr ? szLabel : "";
            const unsigned long told = KQUKTOOL_Device_Inited(
                slot->dwSlotID, label.data(), cbUserPinRetryCount, cbSOPinRetryCount);
            call.line("Exit  KQUKTOOL_Device_Inited, dwRet=%d", static_cast<int>(told));
        }
        return call.exit(ret, " hDev=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev));
    });
}

// Every definition has the type its list entry gives.
#define KQ_FUNCTION KQ_CHECK_EXPORT
#include "keycore/keycore.def"
