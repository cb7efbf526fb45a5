// Result codes of the token manager. The numbers are PKCS#11 return values
// where one fits; card status words travel as they are until TransSCardSW
// maps them.
#pragma once

constexpr unsigned long KC_RV_OK = 0;
constexpr unsigned long KC_RV_CANCEL = 1;
/// General error: a device event wait or its cancel failed; a key could not
/// be derived.
constexpr unsigned long KC_RV_GENERAL_ERROR = 5;
/// A card-type module or a library could not be used.
constexpr unsigned long KC_RV_FUNCTION_FAILED = 6;
/// Null pointer, handle 0 or all ones, bad value.
constexpr unsigned long KC_RV_ARGUMENTS_BAD = 7;
constexpr unsigned long KC_RV_NO_EVENT = 8;
/// The token service failed, a key could not be opened, an answer did not fit.
constexpr unsigned long KC_RV_DEVICE_ERROR = 0x30;
constexpr unsigned long KC_RV_DEVICE_MEMORY = 0x31;
/// The handle is not registered (closed), or the key was removed.
constexpr unsigned long KC_RV_DEVICE_REMOVED = 0x32;
/// The bound module lacks the operation.
constexpr unsigned long KC_RV_NOT_SUPPORTED = 0x54;
constexpr unsigned long KC_RV_DEVICE_INSERTED = 0x65;
constexpr unsigned long KC_RV_PIN_INCORRECT = 0xA0;
constexpr unsigned long KC_RV_PIN_LOCKED = 0xA4;
constexpr unsigned long KC_RV_TOKEN_NOT_PRESENT = 0xE0;
constexpr unsigned long KC_RV_WAIT_CANCELLED = 0x190;

/// Answers of the token service client passed on or mapped.
constexpr unsigned long KC_ERR_NO_TOKEN_FOUND = 0x80000109;
constexpr unsigned long KC_ERR_APDU_RETRY = 0x80000B00;

/// Card status words.
constexpr unsigned long KC_SW_OK = 0x9000;
constexpr unsigned long KC_SW_SECURITY_NOT_SATISFIED = 0x6982;
