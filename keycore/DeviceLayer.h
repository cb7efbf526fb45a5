// The device layer: token-service contexts, the key list, device events,
// opening a key into a device handle, card transactions and the APDU
// exchange. Every call into the token service goes through the client
// binding (kqkapi_fun.h); a pointer that is not bound answers as a failed
// call.
#pragma once

#include <cstddef>

/// Longest command APDU NDTransmit sends (a 2048-byte chunk with a
/// three-byte length field).
constexpr size_t kMaxCommandLen = 2055;
/// Largest answer (data and status word) the token service client delivers.
constexpr size_t kAnswerCapacity = 8192;
/// Largest answer data NDTransmit can hand back.
constexpr size_t kMaxAnswerData = kAnswerCapacity - 2;
/// Ids NDGetSlotList asks the token service for.
constexpr size_t kMaxSlotList = 128;

/// The device-layer functions libkeycore.so exports (see keycore.map).
#define KC_API __attribute__((visibility("default")))

extern "C" {

KC_API unsigned long NDEstablishContext(unsigned long* phContext);
KC_API unsigned long NDReleaseContext(unsigned long hContext);
KC_API unsigned long NDGetSlotList(unsigned long hContext, unsigned long dwMaxSlotCount,
                            unsigned long* pdwSlotList, unsigned long* pdwSlotCount);
/// szSlotName receives up to 260 bytes.
KC_API unsigned long NDGetSlotName(unsigned long hContext, unsigned long dwSlotID,
                                   char* szSlotName);
KC_API unsigned long NDWaitForDevEvent(unsigned long hContext, unsigned long* pdwSlotID,
                                       short bBlock);
KC_API unsigned long NDCancelWaitForDevEvent(unsigned long hContext);
KC_API unsigned long NDOpen(unsigned long hContext, unsigned long dwSlotID, long* phDev);
KC_API unsigned long NDOpenByName(unsigned long hContext, const char* szSlotName,
                                  long* phDev);
KC_API unsigned long NDClose(long hDev);
KC_API unsigned long NDBeginTransaction(long hDev);
KC_API unsigned long NDEndTransaction(long hDev);

/**
 * @brief Sends one command APDU in a card transaction of its own, fetching a
 *        pending answer (61xx, 1xxx) with one GET RESPONSE.
 * @param[out] pbResp the answer data without the status word; must hold the
 *        whole answer the command can produce (at most kMaxAnswerData).
 * @return the card status word; 7 bad arguments or a command longer than
 *         kMaxCommandLen; 0x32 handle not registered; 0x30 the token service
 *         failed or the answer was shorter than 2 bytes; 0x80000B00 passed on.
 */
KC_API unsigned long NDTransmit(long hDev, unsigned char* pbComm, unsigned long dwCommLen,
                         unsigned char* pbResp, unsigned long* pdwRespLen);

} // extern "C"

struct _SlotInfo;

/**
 * @brief NDTransmit with a bounded answer: at most @p dwRespCapacity data
 *        bytes are written to @p pbResp; a longer answer is 0x30 and nothing
 *        is copied. The card commands of the token manager use this form.
 */
unsigned long NDTransmitBounded(long hDev, const unsigned char* pbComm, unsigned long dwCommLen,
                                unsigned char* pbResp, unsigned long dwRespCapacity,
                                unsigned long* pdwRespLen);

/// One exchange without transaction or GET RESPONSE (line protection
/// applied). Same answers as NDTransmitBounded apart from argument checks.
unsigned long __Transmit(_SlotInfo* hDev, const unsigned char* pbComm, unsigned long dwCommLen,
                         unsigned char* pbResp, unsigned long dwRespCapacity,
                         unsigned long* pdwRespLen);

/**
 * @brief Keeps the data of the APDUs sent on this thread out of the log
 *        while it lives (header, lengths and status word only).
 *
 * Commands whose instruction byte always carries secrets are kept out
 * without it (see IsSecretApdu); this scope is for the rest, e.g. a read of
 * a file that holds key material.
 */
class ApduLogSecretScope
{
public:
    ApduLogSecretScope();
    ~ApduLogSecretScope();
    ApduLogSecretScope(const ApduLogSecretScope&) = delete;
    ApduLogSecretScope& operator=(const ApduLogSecretScope&) = delete;
};

/// True when the command's data or its answer may carry a PIN, a key, a
/// challenge's answer, line keys or decrypted data.
bool IsSecretApdu(const unsigned char* apdu, unsigned long len);

// Line-protection forwarders: the bound module's device slots 1 to 5.
unsigned long LineProtect_Init(long hDev);
unsigned long LineProtect_EncAPDU(long hDev, const unsigned char* in, unsigned long len,
                                  unsigned char* out, short direction);
unsigned long LineProtect_Release(long hDev);
unsigned long LineProtect_NeedEncrypt(long hDev, const unsigned char* apdu, unsigned long len);
unsigned long LineProtect_APDUOverTime(long hDev, const unsigned char* apdu, unsigned long len,
                                       unsigned long* timeout);
