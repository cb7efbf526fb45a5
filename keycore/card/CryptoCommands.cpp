// The cryptographic card commands: those handed to the bound module and
// those built here.
#include "keycore/card/CryptoCommands.h"

#include "common/algfun.h"
#include "keycore/ResultCodes.h"
#include "keycore/card/CardSender.h"
#include "keycore/device/ApduLog.h"
#include "keycore/device/HandleRegistry.h"
#include "keycore/reg/SlotCall.h"

#include <algorithm>
#include <cstring>
#include <vector>

using kq::card::AnswerBuffer;
using kq::card::Apdu;
using kq::card::CardSender;
using kq::device::HandleLease;

namespace {

// The largest data field of a short APDU, whose length is a single byte.
constexpr unsigned long kShortDataMax = 255;
// SM3 yields 256 bits; SCardDigestSM3 passes this as the room in the caller's digest buffer.
constexpr unsigned long kSm3Bytes = 32;
// Size of the length that SCardDigestSM3 puts after the data when it sends a message in blocks.
constexpr size_t kSm3LengthBytes = 4;

/// 7 for a handle 0 or all ones (or without the magic) and for bad
/// arguments, 0x32 for a handle that is not registered, else 0.
unsigned long Refusal(const HandleLease& lease, bool argumentsOk)
{
    // Bad arguments outrank an unregistered handle: a null pointer together with such a handle
    // gives 7, not 0x32.
    if (lease.result() == KC_RV_ARGUMENTS_BAD || !argumentsOk)
        return KC_RV_ARGUMENTS_BAD;
    return lease.result();
}

/// Calls device slot @p member of the module bound to @p hDev with the
/// handle and @p args.
template <typename Fn, typename... Args>
unsigned long CallDeviceSlot(long hDev, Fn DevRefFunctionTable::*member, Args... args)
{
    // The lease fills this pointer, so it may be used only after the result has been checked. The
    // lease stays in force while the module's routine runs.
    _SlotInfo* slot = nullptr;
    const HandleLease lease(hDev, &slot);
    if (lease.result() != KC_RV_OK)
        return lease.result();
    // A live handle need not have a module bound to it; without a table there is no entry to read,
    // and the call ends as not supported.
    if (slot->pDevRefRow == nullptr)
        return KC_RV_NOT_SUPPORTED;
    // The member pointer picks the entry out of the bound module's table, so one body serves every
    // wrapper below. Arguments are passed by value, which leaves output pointers pointing at the
    // caller's own memory.
    return CallSlot(slot->pDevRefRow->*member, hDev, args...);
}

const unsigned char* HeaderBytes(const char* header)
{
    // Read as unsigned so that bytes from 0x80 up keep their value. Headers are read by index and
    // not as text, so a zero byte does not end one; SCardSymmInitKey needs five bytes, SetIV four.
    return reinterpret_cast<const unsigned char*>(header);
}

/// Sends @p cmd and copies its answer, at most @p room bytes, to @p out.
/// @return the status; 0x30 for a longer answer (nothing copied).
unsigned long ExchangeInto(long hDev, const Apdu& cmd, unsigned char* out, unsigned long room)
{
    // The answer lands in a full-size local buffer first, so its length can be compared with the
    // caller's room before anything is written to out.
    AnswerBuffer answer;
    unsigned long answerLen = 0;
    const unsigned long sw = CardSender(hDev).exchange(cmd, answer.data(), answer.size(), &answerLen);
    if (sw != KC_SW_OK)
        return sw;
    if (answerLen > room)
        return KC_RV_DEVICE_ERROR;
    std::memcpy(out, answer.data(), answerLen);
    return sw;
}

using DigestCommand = unsigned long (*)(long, unsigned char*, unsigned long, unsigned char*,
                                        unsigned char);

// Ties a hash id to the command that computes it and to the length SCardDigest reports; the
// commands themselves return no length.
struct DigestRow {
    unsigned char hashId;  ///< KQA_HashAID
    DigestCommand command;
    unsigned long digestLen;
};

// The SHA rows lead to functions that answer not supported, so of these ids SM3 alone can produce
// a digest through SCardDigest.
const DigestRow kDigestRows[] = {
    {KQA_HASH_SHA1, SCardDigestSHA1, 20},     {KQA_HASH_SHA256, SCardDigestSHA256, 32},
    {KQA_HASH_SHA384, SCardDigestSHA384, 48}, {KQA_HASH_SHA512, SCardDigestSHA512, 64},
    {KQA_HASH_SM3, SCardDigestSM3, 32},
};

unsigned long SymmDeEncrypt(long hDev, SymmKeyID bKeyID, int algorithm, const char* header,
                            const char* ivHeader, KQA_SymmMode Mode, unsigned char* pbIV,
                            unsigned char* pbIn, unsigned long dwInLen, unsigned char* pbOut,
                            unsigned long* pdwOutLen, unsigned char bDecrypt)
{
    // The block size function is reached through a pointer that may be null. The clamp comes
    // before the cast: a result of -1 becomes 0, where a direct cast would turn it into a huge
    // unsigned size.
    const unsigned long blockSize =
        KQA_GetSymmBlockSize != nullptr
            ? static_cast<unsigned long>(std::max(KQA_GetSymmBlockSize(algorithm), 0))
            : 0;
    return SCardSymmEnDecrypt(hDev, bKeyID, header, ivHeader, Mode, pbIV, blockSize, pbIn,
                              dwInLen, pbOut, pdwOutLen, bDecrypt);
}

} // namespace

// --- Handed to the bound module --------------------------------------------------

unsigned long SCardImportSM2AysKey(long hDev, SymmKeyID bSessionKeyID, KQA_SymmAID SymmAlgId,
                                   unsigned char bKeyID, AsymKeyImportType bType,
                                   unsigned char* pbData, unsigned long dwDataLen,
                                   ImportDataType bDataType)
{
    // The table entry has a slightly different name from this function. As in the other plain
    // wrappers of this section, the arguments go on as they came, and the handle and the module
    // are checked in CallDeviceSlot.
    return CallDeviceSlot(hDev, &DevRefFunctionTable::SCardImportSM2Keys, bSessionKeyID,
                          SymmAlgId, bKeyID, bType, pbData, dwDataLen, bDataType);
}

unsigned long SCardImportSM2AysKeyNoSymmParam(long hDev, unsigned char bKeyID,
                                              AsymKeyImportType bType, unsigned char* pbData,
                                              unsigned long dwDataLen)
{
    // Uses a table entry of its own, without the session key and symmetric algorithm that the
    // longer import takes.
    return CallDeviceSlot(hDev, &DevRefFunctionTable::SCardImportSM2KeysNoSymmParam, bKeyID,
                          bType, pbData, dwDataLen);
}

unsigned long SCardGenerateRSAKey(long hDev, unsigned long dwPriKeyFID, KQA_AsymAID AsymAlg,
                                  UsageOfKeyPair Usage, unsigned char* pbPubKey,
                                  unsigned long* pdwPubKeyLen, short bUseUI)
{
    // The private key is addressed by a file id here, while the SM2 counterpart below takes a
    // one-byte key id.
    return CallDeviceSlot(hDev, &DevRefFunctionTable::SCardGenerateRSAKey, dwPriKeyFID, AsymAlg,
                          Usage, pbPubKey, pdwPubKeyLen, bUseUI);
}

unsigned long SCardGenerateSM2Key(long hDev, unsigned char bKeyID, KQA_AsymAID AsymAlg,
                                  UsageOfKeyPair Usage, unsigned char* pbPubKey,
                                  unsigned long* pdwPubKeyLen, short bUseUI)
{
    return CallDeviceSlot(hDev, &DevRefFunctionTable::SCardGenerateSM2Key, bKeyID, AsymAlg, Usage,
                          pbPubKey, pdwPubKeyLen, bUseUI);
}

unsigned long SCardRSADec(long hDev, unsigned long dwKeyFID, KQA_AsymAID AsymAlg,
                          unsigned char* pbIn, unsigned long dwInLen, unsigned char* pbOut,
                          unsigned long* pdwOutLen)
{
    return CallDeviceSlot(hDev, &DevRefFunctionTable::SCardRSADec, dwKeyFID, AsymAlg, pbIn,
                          dwInLen, pbOut, pdwOutLen);
}

unsigned long SCardRSAEnc(long hDev, unsigned long dwKeyFID, KQA_AsymAID AsymAlg,
                          unsigned char* pbIn, unsigned long dwInLen, unsigned char* pbOut,
                          unsigned long* pdwOutLen)
{
    return CallDeviceSlot(hDev, &DevRefFunctionTable::SCardRSAEnc, dwKeyFID, AsymAlg, pbIn,
                          dwInLen, pbOut, pdwOutLen);
}

unsigned long SCardRSAVerify(long hDev, unsigned long dwKeyFID, KQA_AsymAID AsymAlg,
                             unsigned char* pbBlock, unsigned long dwBlockLen,
                             unsigned char* pbSignature)
{
    // The signature comes without a length, so its size has to follow from the key and algorithm
    // the module is given.
    return CallDeviceSlot(hDev, &DevRefFunctionTable::SCardRSAVerify, dwKeyFID, AsymAlg, pbBlock,
                          dwBlockLen, pbSignature);
}

unsigned long SCardRSASign(long hDev, unsigned long dwKeyFID, KQA_AsymAID AsymAlg,
                           unsigned char* pbIn, unsigned long dwInLen, unsigned char* pbOut,
                           unsigned long* pdwOutLen)
{
    return CallDeviceSlot(hDev, &DevRefFunctionTable::SCardRSASign, dwKeyFID, AsymAlg, pbIn,
                          dwInLen, pbOut, pdwOutLen);
}

unsigned long SCardSM2PubKeyEnc(long hDev, unsigned char bKeyID, unsigned char* pbIn,
                                unsigned long dwInLen, unsigned char* pbOut,
                                unsigned long* pdwOutLen)
{
    {
        // The inner block ends this lease before CallDeviceSlot takes its own. The second check is
        // still needed, because the handle may be closed between the two. Testing here gives null
        // pointers the result 7 even when no module is bound.
        const HandleLease lease(hDev);
        if (const unsigned long refused =
                Refusal(lease, pbIn != nullptr && pbOut != nullptr && pdwOutLen != nullptr))
            return refused;
    }
    return CallDeviceSlot(hDev, &DevRefFunctionTable::SCardSM2PubKeyEnc, bKeyID, pbIn, dwInLen,
                          pbOut, pdwOutLen);
}

unsigned long SCardSM2PriKeyDec(long hDev, unsigned char bKeyID, unsigned char* pbIn,
                                unsigned long dwInLen, unsigned char* pbOut,
                                unsigned long* pdwOutLen)
{
    {
        // Same order as in the encryption above: refuse bad pointers under a short lease, release
        // it, then let CallDeviceSlot lease the handle afresh.
        const HandleLease lease(hDev);
        if (const unsigned long refused =
                Refusal(lease, pbIn != nullptr && pbOut != nullptr && pdwOutLen != nullptr))
            return refused;
    }
    return CallDeviceSlot(hDev, &DevRefFunctionTable::SCardSM2PriKeyDec, bKeyID, pbIn, dwInLen,
                          pbOut, pdwOutLen);
}

// --- SM2 ---------------------------------------------------------------------------

unsigned long SCardSM2Sign(long hDev, unsigned char bKeyID, KQA_AsymAID, unsigned char* pbData,
                           unsigned long dwDataLen, unsigned char* pbSignature,
                           unsigned long* pdwSignatureLen)
{
    const HandleLease lease(hDev);
    // A null pointer is accepted for empty data only. The upper bound keeps the data within the
    // one-byte length of a short APDU.
    const bool dataOk = (pbData != nullptr || dwDataLen == 0) && dwDataLen <= kShortDataMax;
    if (const unsigned long refused = Refusal(lease, pdwSignatureLen != nullptr && dataOk))
        return refused;
    // The key id goes in P2 and the data follows unchanged; this function does no hashing. The
    // unnamed algorithm argument has no influence on the command.
    return CardSender(hDev).sendAndCopy(Apdu(0x80, 0x42, 0x00, bKeyID).data(pbData, dwDataLen),
                                        pbSignature, pdwSignatureLen, 0);
}

unsigned long SCardSM2Verify(long hDev, unsigned char bKeyID, unsigned char* pbHash,
                             unsigned char* pbSignature)
{
    const HandleLease lease(hDev);
    // There are no length arguments: the caller must supply 32 readable bytes of hash and 64 of
    // signature.
    if (const unsigned long refused = Refusal(lease, pbHash != nullptr && pbSignature != nullptr))
        return refused;
    Apdu cmd(0x80, 0x48, 0x00, bKeyID);
    // length states the size of the whole field before the parts are appended, so the sum must
    // match them: 1 + 32 + 1 + 64 = 98. Each part is preceded by its own length byte, 0x20 and
    // 0x40.
    cmd.length(2 + 32 + 64).append(reinterpret_cast<const unsigned char*>("\x20"), 1);
    cmd.append(pbHash, 32).append(reinterpret_cast<const unsigned char*>("\x40"), 1);
    cmd.append(pbSignature, 64);
    // The verdict is the card's status word: a signature the card rejects comes back as a status
    // other than 0x9000.
    return CardSender(hDev).send(cmd);
}

unsigned long SCardSM2KeyExchange(long hDev, unsigned char bKeyID, unsigned char bInitiator,
                                  unsigned char* pbId1, unsigned long dwId1Len,
                                  unsigned char* pbId2, unsigned long dwId2Len,
                                  unsigned char* pbBlockA, unsigned long dwBlockALen,
                                  unsigned char* pbBlockB, unsigned long dwBlockBLen,
                                  SymmKeyID bSessionKeyID)
{
    const HandleLease lease(hDev);
    if (const unsigned long refused = Refusal(lease, pbBlockA != nullptr && pbBlockB != nullptr))
        return refused;
    // A null identity selects the default one, and the length passed with it is then ignored. A
    // non-null identity is used with the given length, even if that is 0.
    const unsigned char* id1 = pbId1 != nullptr ? pbId1 : kSm2DefaultIdentity;
    const unsigned long id1Len = pbId1 != nullptr ? dwId1Len : sizeof kSm2DefaultIdentity;
    const unsigned char* id2 = pbId2 != nullptr ? pbId2 : kSm2DefaultIdentity;
    const unsigned long id2Len = pbId2 != nullptr ? dwId2Len : sizeof kSm2DefaultIdentity;
    // Each length is bounded before they are added, so the sum below cannot wrap around and slip
    // under the limit.
    if (id1Len > kSm2MaxIdentityLen || id2Len > kSm2MaxIdentityLen ||
        dwBlockALen > kShortDataMax || dwBlockBLen > kShortDataMax)
        return KC_RV_ARGUMENTS_BAD;
    // The whole command must fit a short APDU.
    const unsigned long dataLen = dwBlockBLen + dwBlockALen + 1 + id1Len + 1 + id2Len + 1;
    // The three single bytes in the sum are the two identity lengths and the session key id. With
    // two identities of 16 bytes they take 35 bytes together, which leaves 220 for both blocks.
    if (dataLen > kShortDataMax)
        return KC_RV_ARGUMENTS_BAD;

    // The narrowing loses nothing, since the whole field, identities included, has just been held
    // to 255 bytes.
    const unsigned char len1 = static_cast<unsigned char>(id1Len);
    const unsigned char len2 = static_cast<unsigned char>(id2Len);
    // P1 tells the card which side it plays: 0x80 for the initiator, 0x81 for the responder.
    Apdu cmd(0x80, 0x4B, bInitiator != 0 ? 0x80 : 0x81, bKeyID);
    // Block B goes ahead of block A, the reverse of the parameter order. The appended parts must
    // add up to dataLen, which has already been written as the length.
    cmd.length(dataLen).append(pbBlockB, dwBlockBLen).append(pbBlockA, dwBlockALen);
    cmd.append(&len1, 1).append(id1, id1Len).append(&len2, 1).append(id2, id2Len);
    cmd.append(&bSessionKeyID, 1);
    return CardSender(hDev).send(cmd);
}

unsigned long SCardSM2ExportSessionKey(long hDev, unsigned char bPubKeyFID,
                                       SymmKeyID bSessionKeyID, unsigned char* pbOut,
                                       unsigned long* pdwOutLen)
{
    const HandleLease lease(hDev);
    if (const unsigned long refused = Refusal(lease, pdwOutLen != nullptr))
        return refused;
    // Session key 0 is the one id accepted; others are refused before the card is addressed. The
    // id is still sent as the single data byte.
    if (bSessionKeyID != 0)
        return KC_RV_ARGUMENTS_BAD;
    return CardSender(hDev).sendAndCopy(Apdu(0x80, 0x4C, 0x00, bPubKeyFID).data({bSessionKeyID}),
                                        pbOut, pdwOutLen, 0);
}

// --- Digests -----------------------------------------------------------------------

unsigned long SCardDigest(long hDev, unsigned char bHashAlgID, unsigned char bFlag,
                          unsigned char* pbData, unsigned long dwDataLen, unsigned char* pbDigest,
                          unsigned long* pdwDigestLen)
{
    // The handle is not examined here; the command of the chosen row does that.
    const DigestRow* row = nullptr;
    for (const DigestRow& r : kDigestRows)
        if (r.hashId == bHashAlgID)
            row = &r;
    if (row == nullptr || pdwDigestLen == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    // Every failure of the command is folded into one code, so a caller who needs the card's
    // status must call the command directly. On success the result is 0, not 0x9000. The length is
    // written on success only and is not read as a capacity: pbDigest must have room for the full
    // digest.
    if (row->command(hDev, pbData, dwDataLen, pbDigest, bFlag) != KC_SW_OK)
        return KC_RV_GENERAL_ERROR;
    *pdwDigestLen = row->digestLen;
    return KC_RV_OK;
}

unsigned long SCardDigestSM3(long hDev, unsigned char* pbData, unsigned long dwDataLen,
                             unsigned char* pbDigest, unsigned char bFlag)
{
    _SlotInfo* slot = nullptr;
    const HandleLease lease(hDev, &slot);
    // The length travels in 4 bytes at the end of the message.
    const bool argumentsOk = pbData != nullptr && dwDataLen != 0 && pbDigest != nullptr &&
                             dwDataLen <= 0xFFFFFFFFUL - kSm3LengthBytes;
    // This must come before slot is used, as a refused lease gives no record to read. The upper
    // limit on the data, 0xFFFFFFFB, keeps data plus length field within 32 bits.
    if (const unsigned long refused = Refusal(lease, argumentsOk))
        return refused;

    // An exact comparison, not a prefix test: a version such as V5.1 is not taken for V5. The
    // field size bounds the read if the text has no terminator.
    const bool v5 = std::strncmp(slot->szCOSVersion, "V5", sizeof(slot->szCOSVersion)) == 0;
    // The limit and the block size belong together, so both are chosen by the same test.
    const unsigned long wholeLimit = v5 ? kSm3WholeLimitV5 : kSm3WholeLimit;
    const unsigned long blockSize = v5 ? kSm3BlockV5 : kSm3Block;

    // Data of exactly the limit already goes the block way. The single command carries the data
    // alone, without the length bytes that the block form adds.
    if (dwDataLen < wholeLimit)
        return ExchangeInto(hDev, Apdu(0x80, 0xAB, bFlag, kSm3Whole).data(pbData, dwDataLen),
                            pbDigest, kSm3Bytes);

    // The message is the data and its length; the blocks are its slices.
    const unsigned char lengthBytes[kSm3LengthBytes] = {
        static_cast<unsigned char>(dwDataLen >> 24), static_cast<unsigned char>(dwDataLen >> 16),
        static_cast<unsigned char>(dwDataLen >> 8), static_cast<unsigned char>(dwDataLen)};
    // The length is big-endian, so 300 bytes of data end in 00 00 01 2C. It counts the data
    // without these four bytes.
    const unsigned long total = dwDataLen + kSm3LengthBytes;
    // Rounds up. If blocks held 100 bytes, 198 data bytes would make a total of 202 and (202 + 99)
    // / 100 = 3 blocks, the last one holding 2 bytes.
    const unsigned long blocks = (total + blockSize - 1) / blockSize;
    for (unsigned long i = 0; i < blocks; ++i) {
        const bool last = i + 1 == blocks;
        const unsigned long from = i * blockSize;
        const unsigned long n = last ? total - from : blockSize;
        const unsigned char p2 = i == 0 ? kSm3First : (last ? kSm3Last : kSm3Middle);
        Apdu cmd(0x80, 0xAB, bFlag, p2);
        cmd.length(n);
        const unsigned long end = from + n;
        // A block that starts past the data holds nothing but length bytes, so this part is
        // skipped; otherwise min stops the slice at the end of the data.
        if (from < dwDataLen)
            cmd.append(pbData + from, std::min(end, dwDataLen) - from);
        // The length bytes may be split between two blocks. In the example of 198 bytes, the block
        // from 100 takes 98 data bytes and length bytes 0 and 1; the block from 200 has lengthFrom
        // 2 and takes bytes 2 and 3.
        if (end > dwDataLen) {
            const unsigned long lengthFrom = std::max(from, dwDataLen) - dwDataLen;
            cmd.append(lengthBytes + lengthFrom, end - dwDataLen - lengthFrom);
        }
        // Blocks before the last must run in order, since the card builds up the digest across
        // them. A failure ends the sequence at once and leaves pbDigest untouched.
        if (!last) {
            const unsigned long sw = CardSender(hDev).send(cmd);
            if (sw != KC_SW_OK)
                return sw;
            continue;
        }
        // The digest is the answer to the last block, so this one command is sent with room for a
        // result.
        return ExchangeInto(hDev, cmd, pbDigest, kSm3Bytes);
    }
    return KC_RV_ARGUMENTS_BAD; // not reached: there is always a last block
}

unsigned long SCardDigestSHA1(long, unsigned char*, unsigned long, unsigned char*, unsigned char)
{
    // Answered without touching the arguments or the card. The function still has to exist,
    // because kDigestRows points to it, as it does to the other three SHA sizes.
    return KC_RV_NOT_SUPPORTED;
}

unsigned long SCardDigestSHA256(long, unsigned char*, unsigned long, unsigned char*,
                                unsigned char)
{
    return KC_RV_NOT_SUPPORTED;
}

unsigned long SCardDigestSHA384(long, unsigned char*, unsigned long, unsigned char*,
                                unsigned char)
{
    return KC_RV_NOT_SUPPORTED;
}

unsigned long SCardDigestSHA512(long, unsigned char*, unsigned long, unsigned char*,
                                unsigned char)
{
    return KC_RV_NOT_SUPPORTED;
}

unsigned long SHACommHash(long, unsigned char, unsigned char, unsigned char*, unsigned long,
                          unsigned char*, unsigned long*)
{
    // No hash is computed and neither output is written, whatever id is asked for.
    return KC_RV_NOT_SUPPORTED;
}

// --- ECC ---------------------------------------------------------------------------

unsigned long SCardGenerateECCKey(long, unsigned char, KQA_AsymAID, UsageOfKeyPair,
                                  unsigned char*, unsigned long*, short)
{
    // Key generation, signing and verification with ECC all end this way; the SM2 functions above
    // are separate and do reach a module or the card.
    return KC_RV_NOT_SUPPORTED;
}

unsigned long SCardECCSign(long, unsigned char, KQA_AsymAID, unsigned char*, unsigned long,
                           unsigned char*, unsigned long*)
{
    return KC_RV_NOT_SUPPORTED;
}

unsigned long SCardECCVerify(long, unsigned char, KQA_AsymAID, unsigned char*, unsigned long,
                             unsigned char*)
{
    return KC_RV_NOT_SUPPORTED;
}

// --- Symmetric keys ----------------------------------------------------------------

unsigned long SCardSymmInitKey(long hDev, SymmKeyID, const char* pcHeader,
                               const char* pcPreHeader, unsigned char* pbKey, int keyLen)
{
    // A missing key is reported as all ones, not as 7, and before the handle is looked at. Callers
    // that compare with 7 alone would miss it.
    if (pbKey == nullptr)
        return ~0UL;
    const HandleLease lease(hDev);
    // The sign is tested before the cast; a negative length would otherwise become a very large
    // unsigned one.
    const bool argumentsOk = pcHeader != nullptr && keyLen >= 0 &&
                             static_cast<unsigned long>(keyLen) <= kShortDataMax;
    if (const unsigned long refused = Refusal(lease, argumentsOk))
        return refused;
    // Whatever the header, the key stays out of the APDU log.
    const ApduLogSecretScope secret;
    // The optional first command consists of five header bytes, the fifth being its length byte,
    // with no data. It must succeed before the key is sent; if it fails, its status is returned
    // and the key never leaves the host.
    if (pcPreHeader != nullptr) {
        const unsigned char* pre = HeaderBytes(pcPreHeader);
        Apdu alone(pre[0], pre[1], pre[2], pre[3]);
        const unsigned long sw = CardSender(hDev).send(alone.append(pre + 4, 1));
        if (sw != KC_SW_OK)
            return sw;
    }
    const unsigned char* h = HeaderBytes(pcHeader);
    Apdu cmd(h[0], h[1], h[2], h[3]);
    // The length byte comes from the header and not from keyLen, so the two must agree: a 16-byte
    // key needs a header whose fifth byte is 0x10. The command consists of the header and the key
    // alone.
    cmd.append(h + 4, 1).append(pbKey, static_cast<size_t>(keyLen));
    return CardSender(hDev).send(cmd);
}

unsigned long SCardAESInitKey(long hDev, SymmKeyID bKeyID, unsigned char* pbKey)
{
    // Exactly 16 bytes are read from pbKey, as for the SM1 and SSF33 keys below, so the caller
    // must own at least that many.
    return SCardSymmInitKey(hDev, bKeyID, kAesKeyHeader, nullptr, pbKey, 16);
}

unsigned long SCardSM1InitKey(long hDev, SymmKeyID bKeyID, unsigned char* pbKey)
{
    return SCardSymmInitKey(hDev, bKeyID, kSm1KeyHeader, nullptr, pbKey, 16);
}

unsigned long SCardSSF33InitKey(long hDev, SymmKeyID bKeyID, unsigned char* pbKey)
{
    return SCardSymmInitKey(hDev, bKeyID, kSsf33KeyHeader, nullptr, pbKey, 16);
}

unsigned long SetIV(long hDev, const char* pcHeader, unsigned char* pbIV, int ivLen)
{
    const HandleLease lease(hDev);
    // An empty IV may come with a null pointer. As with the keys, the sign of the length is tested
    // before the cast.
    const bool argumentsOk = pcHeader != nullptr && (pbIV != nullptr || ivLen == 0) &&
                             ivLen >= 0 && static_cast<unsigned long>(ivLen) <= kShortDataMax;
    if (const unsigned long refused = Refusal(lease, argumentsOk))
        return refused;
    const unsigned char* h = HeaderBytes(pcHeader);
    Apdu cmd(h[0], h[1], h[2], h[3]);
    // Here the length byte is made from ivLen, so a fifth header byte, if there is one, is not
    // used.
    cmd.data(pbIV, static_cast<size_t>(ivLen));
    const unsigned long sw = CardSender(hDev).send(cmd);
    // 0x6D00 is the standard status for an instruction the card does not support. Other statuses,
    // success included, are final, so an IV refused for another reason is not sent twice.
    if (sw != 0x6D00)
        return sw;
    // Keys without the instruction of the header take the IV under INS 66.
    cmd[1] = 0x66;
    // Apart from the instruction byte this is the same command, and its status is returned
    // whatever it is: there is no third attempt.
    return CardSender(hDev).send(cmd);
}

unsigned long SCardSymmEnDecrypt(long, SymmKeyID, const char*, const char*, KQA_SymmMode,
                                 unsigned char*, unsigned long, unsigned char*, unsigned long,
                                 unsigned char*, unsigned long*, unsigned char)
{
    // The three algorithm wrappers below arrive here through SymmDeEncrypt, so they all report not
    // supported and leave pbOut and pdwOutLen unwritten.
    return KC_RV_NOT_SUPPORTED;
}

unsigned long SCardAESDeEncrypt(long hDev, SymmKeyID bKeyID, KQA_SymmMode Mode,
                                unsigned char* pbIV, unsigned char* pbIn, unsigned long dwInLen,
                                unsigned char* pbOut, unsigned long* pdwOutLen,
                                unsigned char bDecrypt)
{
    // This wrapper and its two neighbours differ in the algorithm id, which decides the block
    // size, and in the pair of headers for data and IV. The direction is passed through as
    // bDecrypt.
    return SymmDeEncrypt(hDev, bKeyID, KQA_SYMM_AES, kAesCryptHeader, kAesIvHeader, Mode, pbIV,
                         pbIn, dwInLen, pbOut, pdwOutLen, bDecrypt);
}

unsigned long SCardSM1EnDecrypt(long hDev, SymmKeyID bKeyID, KQA_SymmMode Mode,
                                unsigned char* pbIV, unsigned char* pbIn, unsigned long dwInLen,
                                unsigned char* pbOut, unsigned long* pdwOutLen,
                                unsigned char bDecrypt)
{
    // The id and both headers must name the same algorithm, since nothing further down compares
    // them.
    return SymmDeEncrypt(hDev, bKeyID, KQA_SYMM_SM1, kSm1CryptHeader, kSm1IvHeader, Mode, pbIV,
                         pbIn, dwInLen, pbOut, pdwOutLen, bDecrypt);
}

unsigned long SCardSSF33DeEncrypt(long hDev, SymmKeyID bKeyID, KQA_SymmMode Mode,
                                  unsigned char* pbIV, unsigned char* pbIn, unsigned long dwInLen,
                                  unsigned char* pbOut, unsigned long* pdwOutLen,
                                  unsigned char bDecrypt)
{
    return SymmDeEncrypt(hDev, bKeyID, KQA_SYMM_SSF33, kSsf33CryptHeader, kSsf33IvHeader, Mode,
                         pbIV, pbIn, dwInLen, pbOut, pdwOutLen, bDecrypt);
}
