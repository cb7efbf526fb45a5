// Result codes of the token manager: every code it returns, every answer of
// the token service client it maps or passes on, and the card status words
// its code looks at. The numbers are PKCS#11 return values where one fits;
// card status words travel as they are until TransSCardSW maps them
// (keycore/card/StatusWordTable.h). A card-type module includes this header
// for the codes it shares with the token manager.
#pragma once

// --- Codes of the token manager ---------------------------------------------

constexpr unsigned long KC_RV_OK = 0;
/// Cancelled on the key or by the user (card status 6202 or D102).
constexpr unsigned long KC_RV_CANCEL = 1;
/// A value too long for where it goes (a PIN for the PIN cache, a serial
/// number for the token information record).
constexpr unsigned long KC_RV_TOO_LONG = 2;
/// General error: a device event wait or its cancel failed; a key could not
/// be derived.
constexpr unsigned long KC_RV_GENERAL_ERROR = 5;
/// A card-type module or a library could not be used; an answer of the
/// wrong length.
constexpr unsigned long KC_RV_FUNCTION_FAILED = 6;
/// Null pointer, handle 0 or all ones, bad value.
constexpr unsigned long KC_RV_ARGUMENTS_BAD = 7;
constexpr unsigned long KC_RV_NO_EVENT = 8;
/// The token service failed, a key could not be opened, an answer did not fit.
constexpr unsigned long KC_RV_DEVICE_ERROR = 0x30;
/// The card has no room (card status 6A84).
constexpr unsigned long KC_RV_DEVICE_MEMORY = 0x31;
/// The handle is not registered (closed), or the key was removed.
constexpr unsigned long KC_RV_DEVICE_REMOVED = 0x32;
/// The bound module lacks the operation, or the card lacks the command
/// (card status 6D00).
constexpr unsigned long KC_RV_NOT_SUPPORTED = 0x54;
constexpr unsigned long KC_RV_DEVICE_INSERTED = 0x65;
/// Card status 63Cx with x not 0.
constexpr unsigned long KC_RV_PIN_INCORRECT = 0xA0;
/// Card status 63C0 or 6983.
constexpr unsigned long KC_RV_PIN_LOCKED = 0xA4;
constexpr unsigned long KC_RV_TOKEN_NOT_PRESENT = 0xE0;
/// The caller's buffer cannot take the answer (the needed length is given).
constexpr unsigned long KC_RV_BUFFER_TOO_SMALL = 0x150;
constexpr unsigned long KC_RV_WAIT_CANCELLED = 0x190;

/// A card file could not be read, or its content is not what was expected.
constexpr unsigned long KC_RV_FILE_READ_FAILED = 0x80000215;
/// A card file could not be written.
constexpr unsigned long KC_RV_FILE_WRITE_FAILED = 0x80000216;
/// A dialog of the UI server could not be shown or answered.
constexpr unsigned long KC_RV_UI_FAILED = 0x80000801;

/// Card status 6884: the key refused the new PIN (callers report a default
/// PIN that may not be kept).
constexpr unsigned long KC_RV_PIN_REFUSED = 0x80000101;
/// Card status 6201 or D107: the key timed out waiting for its button.
constexpr unsigned long KC_RV_KEY_TIMEOUT = 0x80000A01;
/// Card status D103.
constexpr unsigned long KC_RV_KEY_D103 = 0x80000A04;

/// Any other card status word SW from 0x0200 to 0xFFFF answers this + SW.
constexpr unsigned long KC_RV_CARD_STATUS_BASE = 0x90000000;
/// Card status 6A82: file or object not found.
constexpr unsigned long KC_RV_SW_6A82 = KC_RV_CARD_STATUS_BASE + 0x6A82;
/// Card status 6982: security status not satisfied.
constexpr unsigned long KC_RV_SW_6982 = KC_RV_CARD_STATUS_BASE + 0x6982;
/// Card status 6A86 (the modules also answer it for a name that exists).
constexpr unsigned long KC_RV_SW_6A86 = KC_RV_CARD_STATUS_BASE + 0x6A86;

// --- Answers of the token service client, mapped or passed on ---------------

constexpr unsigned long KC_ERR_NO_TOKEN_FOUND = 0x80000109;   ///< an empty key list
constexpr unsigned long KC_ERR_DEVICE_INSERTED = 0x80000501;  ///< event wait: a key came
constexpr unsigned long KC_ERR_DEVICE_REMOVED = 0x80000502;   ///< event wait: a key went
constexpr unsigned long KC_ERR_WAIT_CANCELLED = 0x80000503;   ///< event wait cancelled
constexpr unsigned long KC_ERR_APDU_RETRY = 0x80000B00;       ///< passed on by NDTransmit

// --- Card status words --------------------------------------------------------

constexpr unsigned long KC_SW_OK = 0x9000;
constexpr unsigned long KC_SW_SECURITY_NOT_SATISFIED = 0x6982;
constexpr unsigned long KC_SW_FILE_NOT_FOUND = 0x6A82;
constexpr unsigned long KC_SW_NOT_ENOUGH_MEMORY = 0x6A84;
