// The UI protocol between the UI client library and the UI server: one
// message shape in both directions, little-endian, no padding.
#pragma once

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the UI messages are little-endian and mapped onto host structs");

/// Request codes. 0, 8, 12, 13 and 16 and above name no request.
enum UIRequest : uint32_t {
    REQ_BeginSession = 1,   ///< u16 flag, u32 key id
    REQ_EndSession = 2,     ///< no data
    REQ_PIN_Show = 3,       ///< u32 PIN dialog type
    REQ_PIN_GetPIN = 4,     ///< no data; answer: PIN record
    REQ_PIN_Retry = 5,      ///< u32 tries left, 0xFFFFFFFF: default PIN refused
    REQ_PIN_Finish = 6,     ///< u32 outcome
    REQ_Waiting_Show = 7,   ///< u32 waiting dialog type, then the caller's bytes
    REQ_Waiting_Finish = 9, ///< no data
    REQ_List_Show = 10,     ///< u32 list type, list text with its zero
    REQ_List_GetSel = 11,   ///< no data; answer: u32 index
    REQ_MessageBox = 14,    ///< u32 type, title with its zero, text with its zero
    REQ_SET_LANGUAGE = 15,  ///< u32 language: 0 system, 1 zh_CN, 2 en, 3 zh_TW
};

/// Result codes of an answer.
enum UIResult : uint32_t {
    UI_SUCCESS = 0,
    UI_CANCEL = 1,
    UI_COMM_FAILED = 2, ///< made by the client only
    UI_STATE_ERROR = 3,
    UI_NOT_READY = 4,
    UI_TOKEN_NOT_PRESENT = 5,
};

/// Waiting dialog types.
enum TypeOfWaitingDlg : uint32_t {
    WAITING_GEN_KEYPAIR = 0,
    WAITING_TRANSMIT_SIGN_DATA = 1,
    WAITING_VERIFY_USER_PIN = 2,
    WAITING_CHANGE_USER_PIN = 3,
    WAITING_UNLOCK_PIN = 4,
    WAITING_TRADE_CONFIRM = 5,
    WAITING_INIT_DEVICE = 6,
    WAITING_GEN_KEYPAIR_CONFIRM = 7,
    WAITING_VERIFY_SO_PIN = 8,
    WAITING_CHANGE_SO_PIN = 9,
    WAITING_SET_USER_PIN = 10,
};

constexpr uint32_t UI_MAX_DATA = 10240;
constexpr uint32_t UI_HEADER_SIZE = 8;

#pragma pack(push, 1)
/// One message: request or result code, data length, data.
struct UIPACK {
    uint32_t code;
    uint32_t length;
    uint8_t data[UI_MAX_DATA];
};
#pragma pack(pop)

static_assert(offsetof(UIPACK, code) == 0, "UIPACK layout");
static_assert(offsetof(UIPACK, length) == 4, "UIPACK layout");
static_assert(offsetof(UIPACK, data) == UI_HEADER_SIZE, "UIPACK layout");
static_assert(sizeof(UIPACK) == 10248, "UIPACK layout");

/// The PIN record of a REQ_PIN_GetPIN answer: u32 length and bytes of PIN 1,
/// then u32 length and bytes of PIN 2. The UI server's PIN buffer bounds it.
constexpr uint32_t UI_MAX_PIN_RECORD = 8448;
