// Result codes of the token manager used so far. The numbers are PKCS#11
// return values where one fits.
#pragma once

constexpr unsigned long KC_RV_OK = 0;
/// A card-type module or a library could not be used.
constexpr unsigned long KC_RV_FUNCTION_FAILED = 6;
/// The bound module lacks the operation.
constexpr unsigned long KC_RV_NOT_SUPPORTED = 0x54;
