// Line negotiation of the v3.4 module and the process-wide line-key store.
//
// A key whose model asks for mode 2 gets a line of its own per process: the
// key assigns a line id to the process line identity, proves it is genuine
// (its session public key signed under the installation's genuineness key),
// and receives a fresh 16-byte session key enciphered under that public key.
// The module keeps the session key, enciphered again under the key's derived
// key 2, in LineKey_map, shared by all handles of that key in the process and
// counted per handle; the last close releases the line on the key. Modes 1
// and 4 negotiate nothing (LineEncryption.cpp keys their scrambler).
//
// All line state is guarded by cs_LineProtect, a recursive lock: a release
// holds it while its release command goes out protected, and the protection
// takes it again on the same thread.
#pragma once

#include "common/CriticalSection.h"
#include "platform/kqalg/KqAlgTypes.h"

#include <cstdint>
#include <map>
#include <string>

struct _SlotInfo;

namespace kq::v34 {

// --- Process state -------------------------------------------------------------

/// The process line identity: (process id << 16) | 16 random bits; 0 until
/// made. Only its low 32 bits go on the wire, least significant byte first.
extern uint64_t g_LineProtect_ProcID;

/// The lock of all line state (recursive).
extern CCriticalSection cs_LineProtect;

/// Holds cs_LineProtect for its lifetime.
class CLock_LineProtect
{
public:
    CLock_LineProtect() : m_guard(&cs_LineProtect) {}

private:
    CAutoCriticalSection m_guard;
};

constexpr size_t kSessionKeyLen = 16;

/// One negotiated line: its session key enciphered with algorithm 201 (ECB)
/// under the key's derived key 2, and the open handles of this process on
/// it. Wiped when it goes.
struct SLineKey {
    unsigned char encSessionKey[kSessionKeyLen] = {};
    int32_t refCount = 0;

    SLineKey() = default;
    SLineKey(const SLineKey&) = default;
    SLineKey& operator=(const SLineKey&) = default;
    ~SLineKey();
};

/// The line-key store: key string (getATRWithLineID) -> line.
extern std::map<std::string, SLineKey> LineKey_map;

/// The mode of a model string (upper-cased inside): "G72" 2, "F71" 1,
/// "D71" and "H71" 4, else 0; the first marker of that order found wins.
uint64_t LineModeOfModel(const char* model, size_t size);

/// Makes the process line identity when it is still 0 (under the lock).
/// Needs the algorithm library's random generator; without it the identity
/// stays 0 and is tried again at the next call.
void __LineProtect_GenProcID();

/// The store key of the handle's line: its ATR in lower-case hex (or, with
/// no ATR, its reader name), ":" and the line id in decimal.
std::string getATRWithLineID(const _SlotInfo& slot);

// --- Line commands (through the module's transmission) ---------------------

/// 80 EF 00 00 04 <procId LE32>. On 0x9000 with at least 2 answer bytes:
/// *lineId := answer[1], *exists := answer[0] != 0, sessionKey := 16 random
/// bytes. @return the status word; 7 for a null or all-ones handle or a null
/// out-pointer; 0x30 for 0x9000 with fewer than 2 bytes and 5 when no random
/// bytes can be had (nothing stored in either case).
unsigned long SCardRequestLineID(long hDev, uint64_t procId, uint8_t* lineId, uint8_t* exists,
                                 unsigned char sessionKey[kSessionKeyLen]);

/// 80 EF 01 00 87: the key's 135-byte session public key (card form).
/// @return 1 when the key answered 0x9000 and the answer fit @p len bytes
///         (copied), else 0; a null buffer or one under 135 bytes: 0 unsent.
int SCardGetSessionPubKey(long hDev, unsigned char* buf, unsigned long len);

/// 80 EF 01 01 80: the key's 128-byte signature over its session public key
/// (least significant byte first). As SCardGetSessionPubKey, room 128.
int SCardGetPubKeySignature(long hDev, unsigned char* buf, unsigned long len);

/// 80 EF 02 01 87 <block>: the header always says 135.
/// @return the status word; 7 for a null or all-ones handle or null block.
unsigned long SCardSetLineKey(long hDev, const unsigned char* block, unsigned long len);

/// 80 EF 03 00 05 <procId LE32> <lineId>.
/// @return the status word; 7 for a null or all-ones handle.
unsigned long SCardReleaseLineID(long hDev, uint64_t procId, uint8_t lineId);

// --- Genuineness ------------------------------------------------------------------

constexpr size_t kPublicKeyBlobLen = 148;    ///< PUBLICKEYBLOB of a 1024-bit key
constexpr size_t kSessionPubKeyLen = 135;    ///< card form of a 1024-bit key
constexpr size_t kSignatureLen = 128;
constexpr size_t kSetLineKeyBlockLen = 135;
constexpr unsigned long kRvBadKeyBlob = 1039;

/// A PUBLICKEYBLOB (8-byte header, "RSA1", bit length, exponent, modulus
/// least significant byte first) as the algorithm library's public key
/// record. @retval 0 done. @retval 1039 a null argument, or a bit length of
/// 0 or above the record's 2048 (nothing written).
unsigned long KQPublicKeyBlobToAlg(const unsigned char* blob, R_RSA_PUBLIC_KEY* out);

/// 1 when @p sig (most significant byte first) is a PKCS#1 v1.5 SHA-1
/// signature over @p data under the PUBLICKEYBLOB @p blob, else 0 (also for
/// a null pointer, a zero length, a blob shorter than its modulus or an
/// algorithm library not bound).
int RSAVerifySigByKQAlg(const unsigned char* blob, unsigned long blobLen,
                        const unsigned char* data, unsigned long dataLen,
                        const unsigned char* sig, unsigned long sigLen);

/// The set-line-key block: line id, procId LE32, the session key enciphered
/// under the key's session public key (PKCS#1 v1.5), and the check code
/// (CRC-16/XMODEM over the 21 clear bytes: line id, procId, session key),
/// most significant byte first. @return false when the encipherment fails.
bool BuildSetLineKeyBlock(uint8_t lineId, uint64_t procId,
                          const unsigned char sessionKey[kSessionKeyLen],
                          const unsigned char sessionPubKey[kSessionPubKeyLen],
                          unsigned char block[kSetLineKeyBlockLen]);

} // namespace kq::v34
