// Versions, vendor and device information, text encoding and language: the
// work of the exports GetDriverVersion, GetDllVersion, GetVidAndPid,
// GetPrintNumber, GetVendorInfo, GetFirewareData, SetCharset and SetLanguage.
//
// Apart from getDriverVersion, each is the body an export runs in the frame
// (runExport, frame/BankCall.h): it returns the maker status that becomes the
// last status. Texts go out by the output-buffer rule (frame/OutputBuffer.h).
// Callers hold g_CS_Set.
#pragma once

namespace bankapi {

/// The library's own version.
constexpr const char kDllVersion[] = "1.2026.0325.1";

// Maker codes of this family (translated by Err_KQ2JT).
/// The card refused the algorithm query (bank -103).
constexpr int kStatusOperationFailed = 103;
/// The installation's version file or its version line is missing (bank -101).
constexpr int kStatusNotInstalled = 105;
/// The USB device list could not be read (bank -701).
constexpr int kStatusOpenFileFailed = 1005;

/**
 * @brief The whole export GetDriverVersion, frame included: the version from
 *        the install root's "info" file.
 *
 * The file is opened before the library is initialised: without it the
 * export ends at once (last status 105, bank -101) and loads nothing.
 * @return the bank code: 0; -101 no file, or no complete version line in it;
 *         -401 @p length is NULL; -404 the buffer is too small.
 */
int getDriverVersion(char* buffer, int* length) noexcept;

/// kDllVersion (14 bytes with its NUL).
/// @retval 0 @retval 1001 @p length NULL @retval 140 buffer too small
int getDllVersion(char* buffer, int* length);

/**
 * @brief "VID&PID" of each connected key of the configured vendor, joined by
 *        "|", a product id listed once (from "lsusb -d VID:").
 * @retval 0 @retval 1001 @p length NULL @retval 140 buffer too small
 * @retval 106 no key connected @retval 1005 lsusb could not be started
 */
int getVidAndPid(char* buffer, int* length);

/**
 * @brief The serial numbers of all present keys in slot order, joined by "|";
 *        each key is opened, read and closed in turn (no authentication).
 * @retval 0 @retval 1001 @p length NULL @retval 140 buffer too small
 * @retval 106 no key present
 * @retval other the failure of NDGetSlotList, NDOpen or KQReadSN
 */
int getPrintNumber(char* buffer, int* length);

/**
 * @brief The manufacturer's name: index 0 Chinese (zh_CN), 1 Chinese
 *        (zh_TW), 2 English.
 * @retval 0 @retval 1001 @p length NULL @retval 108 another index
 * @retval 140 buffer too small
 */
int getVendorInfo(int index, char* buffer, int* length);

/**
 * @brief The key algorithms the card with serial number @p serial supports:
 *        "SM2", "RSA2048", both joined by "||" (SM2 first), or "".
 *
 * A card that does not know the query (6D00) supports both.
 * @param flag only logged
 * @retval 0 @retval 1001 @p serial or @p length NULL
 * @retval 106 no such key @retval 3001 its external authentication failed
 * @retval 103 any other answer of the card, or an answer too short
 * @retval 140 buffer too small
 * @retval other the failure of the search or of NDTransmit
 */
int getFirewareData(const char* serial, int flag, char* buffer, int* length);

/**
 * @brief Selects the text encoding handed to the signers (g_iCharset): a
 *        text containing "UTF-8" gives 1, else one containing "GBK" gives 2.
 *        The comparison is case-sensitive; @p serial is not looked at.
 * @retval 0 @retval 1001 @p charset NULL @retval 108 neither name
 */
int setCharset(const char* serial, const char* charset);

/**
 * @brief Selects the message language (g_uLanguage): a text containing
 *        "zh_CN" gives 1, else "en_US" 2, else "zh_TW" 3. The process-wide
 *        language changes before the key is looked for; the key with serial
 *        number @p serial (no authentication) then gets it through
 *        KQSetUIAndDevLanguage.
 * @retval 0 @retval 1001 an argument NULL @retval 108 no known language
 *         (nothing changed) @retval 106 no such key (the language is set)
 * @retval other the failure of the search or KQSetUIAndDevLanguage
 */
int setLanguage(const char* serial, const char* language);

} // namespace bankapi
