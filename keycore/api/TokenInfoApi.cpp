// The token API's token information family: serial number, life cycle,
// ATR, random bytes, free space, label, provider name, the token
// information record, the device type and the display language. The
// definitions take their C linkage and visibility from keycore/keycore.h.
#include "keycore/api/TokenInfoApi.h"

#include "common/ExportList.h"
#include "common/kquktooleventlibfun.h"
#include "common/uilibfun.h"
#include "keycore/ResultCodes.h"
#include "keycore/api/TokenCall.h"
#include "keycore/card/CardBasics.h"
#include "keycore/card/CardSender.h"
#include "keycore/card/CardUtility.h"
#include "keycore/card/FileCommands.h"
#include "keycore/card/StatusWordTable.h"
#include "keycore/device/ApduLog.h"
#include "keycore/device/HandleRegistry.h"
#include "keycore/device/SlotInfo.h"
#include "keycore/keycore.h"
#include "keycore/reg/SlotCall.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using kq::api::RunTokenCall;
using kq::api::TokenCall;

namespace {

/// Characters of a serial number, a provider name or a model text that
/// reach a caller's 64-byte field (the terminating NUL takes the last).
constexpr size_t kTextFieldChars = 63;
/// A serial number must fit the record's 16-byte field.
constexpr size_t kRecordSerialChars = 16;
/// GET CHALLENGE block of KQGetRandom.
constexpr unsigned long kChallengeBlock = 8;

// The record's fields after the four text fields, relative to its start.
constexpr size_t kRecordWordsOffset = kTokenInfoFlagsOffset;
// With a 160-byte record, the assert below fixes the layout: the words start at 96 and take 4 * 11
// = 44 bytes, the two 2-byte versions start at 140 and the 16-byte UTC time at 144. Changing the
// word count moves every offset after it and breaks the assert.
constexpr size_t kRecordWordCount = 11; // flags and the ten counters
constexpr size_t kRecordVersionsOffset = kRecordWordsOffset + 4 * kRecordWordCount;
constexpr size_t kRecordUtcTimeOffset = kRecordVersionsOffset + 4;
static_assert(kRecordUtcTimeOffset + 16 == kTokenInfoRecordSize, "the record is 160 bytes");

// Treats the fields from flags on as one array of 64-bit words, so that LKQReadTokenInfo can fill
// them in a loop. The assert below guards this: the last of the eleven words must lie 8 * 10 = 80
// bytes after flags, so a field inserted between them stops the build. KQWriteTokenInfo walks the
// same fields and relies on the same layout.
uint64_t* CallerWords(KQTokenInfo* info)
{
    return &info->flags;
}
static_assert(offsetof(KQTokenInfo, ulFreePrivateMemory) ==
                  offsetof(KQTokenInfo, flags) + 8 * (kRecordWordCount - 1),
              "the eleven words follow one another");

/**
 * GET CHALLENGE of 8 bytes into @p out (room for 8). Sent here rather than
 * through SCardGetChallenge, which reports neither a short answer nor a
 * long one it dropped: either would leave output bytes that did not come
 * from the key.
 * @return the status word; 6 when the key answered 0x9000 with another
 *         length.
 */
unsigned long ChallengeBlock(long hDev, unsigned char* out)
{
    unsigned long got = 0;
    const unsigned long sw =
        kq::card::CardSender(hDev).exchange(kq::card::Apdu(0x00, 0x84, 0x00, 0x00).length(
                                                kChallengeBlock),
                                            out, kChallengeBlock, &got);
    // A success status alone is not enough: with 0x9000 and, say, 4 bytes received, the rest of
    // the block would not be random, so the caller must see a failure.
    if (sw == KC_SW_OK && got != kChallengeBlock)
        return KC_RV_FUNCTION_FAILED;
    return sw;
}

/// Device types by model string (upper-cased), the first match winning: a
/// model naming two markers takes the earlier row.
struct DeviceTypeRow {
    const char* marker;
    unsigned long type;
};
// KQGetDevType searches for these markers in an upper-cased copy of the model, so a marker with a
// lower-case letter would not match. A new marker that contains an existing one must stand before
// it, or the shorter one would win.
constexpr DeviceTypeRow kDeviceTypes[] = {
    {"VORAX", 2},      {"KQORVV3", 3},    {"KQKMPV3", 0x12},
    {"KQKMPV4", 0x14}, {"KQKMPV5", 0x15}, {"KQKMPV1", 0x11},
};

} // namespace

// Tells where the token information record lies on this key: file 0x0002 from its start when the
// COS version is "V5", otherwise file 0x0040 from byte 8. The label is the record's first field,
// so KQReadLabel and KQWriteLabel use the same place with a shorter length. Readers and writers
// must all take the place from here, or they would work on different bytes.
TokenInfoPlace TokenInfoRecordPlace(const _SlotInfo* slot)
{
    if (std::strncmp(slot->szCOSVersion, "V5", sizeof(slot->szCOSVersion)) == 0)
        return {0x0002, 0};
    return {0x0040, 8};
}

// Gives the serial number as terminated text, from the handle's record if one is kept there,
// otherwise from the key. It writes at most 63 characters and a NUL, so szSN needs room for 64
// bytes. It takes no transaction itself; KQReadSN and LKQReadTokenInfo call it with one already
// begun. When the key refuses, szSN is left as an empty string.
unsigned long __ReadSN(long hDev, char* szSN)
{
    _SlotInfo* slot = nullptr;
    // The lease must live as long as slot is used, since it keeps the record alive. The refusal
    // test comes before the first write to szSN because that pointer may be null.
    const kq::device::HandleLease lease(hDev, &slot);
    if (const unsigned long refused = kq::api::RefusalOf(lease, szSN != nullptr))
        return refused;
    szSN[0] = '\0';

    // The bounded length keeps the scan inside 63 characters even if the field has no NUL there.
    // An empty field means that no serial number is kept, for example after KQWriteSN has cleared
    // it, and leads to the question to the key below.
    const size_t kept = strnlen(slot->szSN, kTextFieldChars);
    if (kept != 0) {
        std::memcpy(szSN, slot->szSN, kept);
        szSN[kept] = '\0';
        return KC_RV_OK;
    }

    std::vector<unsigned char> answer(kMaxCommandLen, 0);
    // On entry len is the room in the buffer, afterwards the length of the key's answer.
    unsigned long len = answer.size();
    const unsigned long sw = SCardGetSN(hDev, answer.data(), &len);
    if (sw == KC_SW_OK) {
        // Text up to its first NUL, within what the key sent.
        const size_t room = len < kTextFieldChars ? len : kTextFieldChars;
        const size_t n = strnlen(reinterpret_cast<const char*>(answer.data()), room);
        std::memcpy(szSN, answer.data(), n);
        szSN[n] = '\0';
    }
    // The card status is mapped here, so callers compare the result with KC_RV_OK and not with
    // 0x9000.
    return TransSCardSW(sw);
}

// Builds the caller's structure from two sources: the record in the card file, and the serial
// number from __ReadSN, which takes the place of the one stored in the record. Everything is
// collected in a local structure and copied out at the end, so on any failure *pTokenInfo keeps
// its old content.
unsigned long LKQReadTokenInfo(long hDev, KQTokenInfo* pTokenInfo)
{
    // One transaction covers both the record read and the serial number read, so the two belong
    // together. KQReadTokenInfo is listed with kInnerTransaction for this reason and takes none in
    // its frame.
    const CLock_KeyCoreAPI lock(hDev);
    _SlotInfo* slot = nullptr;
    const kq::device::HandleLease lease(hDev, &slot);
    if (const unsigned long refused = kq::api::RefusalOf(lease, pTokenInfo != nullptr))
        return refused;

    const TokenInfoPlace place = TokenInfoRecordPlace(slot);
    unsigned char record[kTokenInfoRecordSize] = {};
    unsigned long len = sizeof(record);
    const unsigned long sw = SCardReadBin(hDev, place.fileId, place.offset, record, &len);
    // A short record counts as a failed read, since its missing tail would otherwise pass as zero
    // counters, versions and time. The card's own status is not passed on.
    if (sw != KC_SW_OK || len != sizeof(record))
        return KC_RV_FILE_READ_FAILED;

    char sn[kSlotSerialSize] = {};
    const unsigned long snRet = __ReadSN(hDev, sn);
    if (snRet != KC_RV_OK)
        return snRet;
    const size_t snLen = std::strlen(sn);
    // The serial number is refused and not cut: 16 characters fit the field exactly, 17 give
    // KC_RV_TOO_LONG. With exactly 16 there is no terminating NUL, so readers of the field must go
    // by its size.
    if (snLen > kRecordSerialChars)
        return KC_RV_TOO_LONG;

    // Starting from zeros matters for the serial number, of which only snLen bytes are copied; the
    // rest of the field stays 0.
    KQTokenInfo info{};
    std::memcpy(info.label, record, sizeof(info.label));
    std::memcpy(info.manufacturerID, record + 32, sizeof(info.manufacturerID));
    std::memcpy(info.model, record + 64, sizeof(info.model));
    std::memcpy(info.serialNumber, sn, snLen);
    uint64_t* words = CallerWords(&info);
    // The record keeps each word in 4 bytes and the caller's structure in 8, so the two sides
    // advance at different steps: word 2 comes from byte 8 of the record's words and goes to byte
    // 16 of the caller's.
    for (size_t i = 0; i < kRecordWordCount; ++i)
        words[i] = ReadRecordWord(record + kRecordWordsOffset + 4 * i);
    std::memcpy(info.hardwareVersion, record + kRecordVersionsOffset, 2);
    std::memcpy(info.firmwareVersion, record + kRecordVersionsOffset + 2, 2);
    std::memcpy(info.utcTime, record + kRecordUtcTimeOffset, sizeof(info.utcTime));
    *pTokenInfo = info;
    return KC_RV_OK;
}

unsigned long KQReadSN(long hDev, char* szSN)
{
    return RunTokenCall("KQReadSN", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx", kq::api::HandleValue(hDev));
        if (const unsigned long refused = call.check(szSN != nullptr))
            return refused;
        // __ReadSN can refuse before it touches szSN, and the exit line prints szSN on every
        // result, so it must be a valid string beforehand.
        szSN[0] = '\0';
        const unsigned long ret = __ReadSN(hDev, szSN);
        return call.exit(ret, " hDev=0x%lx,szSN=%s,dwRet=0x%lx", kq::api::HandleValue(hDev),
                         static_cast<const char*>(szSN));
    });
}

// Writes the characters of szSN without the terminating NUL. An empty string is refused with 7
// before the kept serial number is touched.
unsigned long KQWriteSN(long hDev, char* szSN)
{
    return RunTokenCall("KQWriteSN", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,szSN=%s", kq::api::HandleValue(hDev), szSN != nullptr ? szSN : "");
        // An empty serial number is a length of 0.
        if (const unsigned long refused = call.check(szSN != nullptr && szSN[0] != '\0'))
            return refused;
        _SlotInfo* slot = call.record();
        // Drops the kept serial number before the card command. The next __ReadSN then finds the
        // field empty and asks the key, so it reports what the key really holds whether or not the
        // write succeeded. Without this it would go on answering the old number.
        std::memset(slot->szSN, 0, sizeof(slot->szSN));
        const unsigned long sw = SCardSetSN(hDev, reinterpret_cast<unsigned char*>(szSN),
                                            std::strlen(szSN));
        return call.exit(sw, " hDev=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev));
    });
}

unsigned long KQGetLifeCycle(long hDev, unsigned char* pbLifeCycle)
{
    return RunTokenCall("KQGetLifeCycle", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx", kq::api::HandleValue(hDev));
        if (const unsigned long refused = call.check(pbLifeCycle != nullptr))
            return refused;
        unsigned char state = 0;
        const unsigned long sw = SCardGetLifeCycle(hDev, &state);
        // The caller's byte changes only on success; the exit line prints the local value, which
        // starts at 0.
        if (sw == KC_SW_OK)
            *pbLifeCycle = state;
        return call.exit(sw, " hDev=0x%lx,*pbLifeCycle=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev),
                         static_cast<unsigned long>(state));
    });
}

unsigned long KQSetLifeCycle(long hDev, unsigned char bLifeCycle)
{
    return RunTokenCall("KQSetLifeCycle", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,bLifeCycle=0x%lx", kq::api::HandleValue(hDev),
                   static_cast<unsigned long>(bLifeCycle));
        if (const unsigned long refused = call.check())
            return refused;
        const unsigned long sw = SCardSetLifeCycle(hDev, bLifeCycle);
        return call.exit(sw, " hDev=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev));
    });
}

// Answers from the ATR kept in the handle's record when there is one, without a card command, and
// asks the key otherwise. *pdwATRLen is output only, so pbATR must have room for kSlotAtrSize
// bytes on either path.
unsigned long KQGetATR(long hDev, unsigned char* pbATR, unsigned long* pdwATRLen)
{
    return RunTokenCall("KQGetATR", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx", kq::api::HandleValue(hDev));
        if (const unsigned long refused = call.check(pbATR != nullptr && pdwATRLen != nullptr))
            return refused;
        const _SlotInfo* slot = call.record();
        if (slot->ullATRLen != 0) {
            // The kept length is limited to the size of the record's array, so the copy cannot
            // read past it.
            const unsigned long n = slot->ullATRLen < kSlotAtrSize
                                        ? static_cast<unsigned long>(slot->ullATRLen)
                                        : static_cast<unsigned long>(kSlotAtrSize);
            std::memcpy(pbATR, slot->bATR, n);
            *pdwATRLen = n;
            return call.exit(KC_SW_OK, " hDev=0x%lx,*pdwATRLen=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev),
                             n);
        }
        // Nothing kept from the open: ask the key, into room for the
        // longest ATR a handle keeps (a longer answer is refused).
        unsigned char atr[kSlotAtrSize] = {};
        unsigned long len = sizeof(atr);
        const unsigned long sw = SCardGetATR(hDev, atr, &len);
        if (sw == KC_SW_OK) {
            std::memcpy(pbATR, atr, len);
            *pdwATRLen = len;
        }
        return call.exit(sw, " hDev=0x%lx,*pdwATRLen=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev),
                         sw == KC_SW_OK ? len : 0UL);
    });
}

// Fills the buffer with blocks of 8 random bytes from the key. A request for 20 bytes takes three
// challenges: two go straight to offsets 0 and 8, and the third goes through a local block of
// which 4 bytes are used. The first failure ends the loop and gives the result; bytes delivered
// before it stay in pbRandom, so the caller must not use the buffer unless the call succeeded.
unsigned long KQGetRandom(long hDev, unsigned long dwRandomLen, unsigned char* pbRandom)
{
    return RunTokenCall("KQGetRandom", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,dwRandomLen=0x%lx", kq::api::HandleValue(hDev), dwRandomLen);
        if (const unsigned long refused = call.check(dwRandomLen != 0 && pbRandom != nullptr))
            return refused;
        // The caller may use the bytes as key material: the APDU trace keeps
        // the answers out, and the exit line carries the length only.
        const ApduLogSecretScope quiet;
        unsigned long sw = KC_SW_OK;
        unsigned long done = 0;
        while (done < dwRandomLen) {
            const unsigned long wanted = dwRandomLen - done;
            // A full block may go directly into the caller's buffer, since at least 8 bytes of
            // room are left there.
            if (wanted >= kChallengeBlock) {
                sw = ChallengeBlock(hDev, pbRandom + done);
                if (sw != KC_SW_OK)
                    break;
                done += kChallengeBlock;
                continue;
            }
            // Fewer than 8 bytes are left, but the key is still asked for 8. Writing them directly
            // would run past the caller's buffer, so they pass through this block.
            unsigned char block[kChallengeBlock] = {};
            sw = ChallengeBlock(hDev, block);
            if (sw == KC_SW_OK)
                std::memcpy(pbRandom + done, block, wanted);
            // The wipe stands before the status test so that the block is cleared on the failure
            // path too. It uses explicit_bzero because a plain memset of a variable that is not
            // read again may be optimised away.
            explicit_bzero(block, sizeof(block));
            if (sw != KC_SW_OK)
                break;
            done += wanted;
        }
        return call.exit(sw, " hDev=0x%lx,dwRandomLen=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev),
                         dwRandomLen);
    });
}

unsigned long KQGetFreeSpace(long hDev, short bMF, unsigned long* pdwFreeSpace)
{
    return RunTokenCall("KQGetFreeSpace", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,bMF=%d", kq::api::HandleValue(hDev), static_cast<int>(bMF));
        if (const unsigned long refused = call.check(pdwFreeSpace != nullptr))
            return refused;
        unsigned long freeSpace = 0;
        const unsigned long sw = SCardGetFreeSpace(hDev, bMF, &freeSpace);
        // On failure *pdwFreeSpace keeps the caller's value, and the exit line shows 0.
        if (sw == KC_SW_OK)
            *pdwFreeSpace = freeSpace;
        return call.exit(sw, " hDev=0x%lx,*pdwFreeSpace=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev),
                         freeSpace);
    });
}

// Reads only the label at the head of the token information record. On success it copies
// kTokenInfoLabelSize + 1 bytes, whatever the text's length, so szLabel needs that much room; on
// failure szLabel is left unchanged.
unsigned long KQReadLabel(long hDev, char* szLabel)
{
    return RunTokenCall("KQReadLabel", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx", kq::api::HandleValue(hDev));
        if (const unsigned long refused = call.check(szLabel != nullptr))
            return refused;
        const TokenInfoPlace place = TokenInfoRecordPlace(call.record());
        // The extra byte stays 0 and terminates a label that fills its whole field.
        char label[kTokenInfoLabelSize + 1] = {};
        unsigned long len = kTokenInfoLabelSize;
        const unsigned long sw = SCardReadBin(hDev, place.fileId, place.offset,
                                              reinterpret_cast<unsigned char*>(label), &len);
        if (sw != KC_SW_OK || len != kTokenInfoLabelSize)
            return call.exit(KC_RV_FILE_READ_FAILED, " hDev=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev));
        // Trailing blanks are padding; blanks inside the label stay.
        for (size_t i = kTokenInfoLabelSize; i-- > 0 && label[i] == ' ';)
            label[i] = '\0';
        std::memcpy(szLabel, label, sizeof(label));
        return call.exit(KC_SW_OK, " hDev=0x%lx,szLabel=%s,dwRet=0x%lx", kq::api::HandleValue(hDev),
                         static_cast<const char*>(label));
    });
}

unsigned long KQWriteLabel(long hDev, const char* szLabel)
{
    return RunTokenCall("KQWriteLabel", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,szLabel=%s", kq::api::HandleValue(hDev), szLabel != nullptr ? szLabel : "");
        if (const unsigned long refused = call.check(szLabel != nullptr))
            return refused;
        // Looking one character beyond the limit is enough to tell a label that just fits from one
        // that is too long, without scanning the rest. A label that is too long is refused, not
        // cut, and an empty one is accepted and clears the field.
        const size_t labelLen = strnlen(szLabel, kTokenInfoLabelSize + 1);
        if (labelLen > kTokenInfoLabelSize)
            return call.exit(KC_RV_ARGUMENTS_BAD, " hDev=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev));
        const _SlotInfo* slot = call.record();
        const TokenInfoPlace place = TokenInfoRecordPlace(slot);
        // Zero-padded on the card, and terminated for the tool event.
        char label[kTokenInfoLabelSize + 1] = {};
        std::memcpy(label, szLabel, labelLen);
        // The full field is written and not just the text, so that no characters of a longer,
        // earlier label remain behind a shorter one.
        const unsigned long sw =
            SCardUpdateBin(hDev, place.fileId, place.offset,
                           reinterpret_cast<unsigned char*>(label), kTokenInfoLabelSize);
        // The event is raised only once the card holds the new label, and only if the function is
        // bound. Its answer goes to the trace and does not change the result, because the label is
        // already written.
        if (sw == KC_SW_OK && KQUKTOOL_Device_Label_Changed != nullptr) {
            call.line("Enter KQUKTOOL_Device_Label_Changed(0x%lx, %s)", slot->dwSlotID,
                      static_cast<const char*>(label));
            const unsigned long status = KQUKTOOL_Device_Label_Changed(slot->dwSlotID, label);
            call.line("Exit  KQUKTOOL_Device_Label_Changed, dwStatus=%d", static_cast<int>(status));
        }
        return call.exit(sw, " hDev=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev));
    });
}

// Answers from the handle's record without any card command, which is why the frame takes no
// transaction for it. A success copies the full 64 bytes, with zeros after the text, so szProvName
// must have that much room.
unsigned long KQGetProviderName(long hDev, char* szProvName)
{
    return RunTokenCall("KQGetProviderName", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx", kq::api::HandleValue(hDev));
        if (const unsigned long refused = call.check(szProvName != nullptr))
            return refused;
        const _SlotInfo* slot = call.record();
        char name[kTextFieldChars + 1] = {};
        std::memcpy(name, slot->szProviderName, strnlen(slot->szProviderName, kTextFieldChars));
        // A name read from an erased (0xFF) area ends at its first such byte.
        for (char& c : name) {
            if (static_cast<unsigned char>(c) == 0xFF)
                c = '\0';
        }
        std::memcpy(szProvName, name, sizeof(name));
        return call.exit(KC_SW_OK, " hDev=0x%lx,szProvName=%s,dwRet=0x%lx", kq::api::HandleValue(hDev),
                         static_cast<const char*>(name));
    });
}

unsigned long KQReadTokenInfo(long hDev, KQTokenInfo* pTokenInfo)
{
    return RunTokenCall("KQReadTokenInfo", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx", kq::api::HandleValue(hDev));
        if (const unsigned long refused = call.check(pTokenInfo != nullptr))
            return refused;
        // The handle was checked above for this frame, and the inner function checks it again
        // because it can also be called without the frame.
        const unsigned long ret = LKQReadTokenInfo(hDev, pTokenInfo);
        return call.exit(ret, " hDev=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev));
    });
}

// The reverse of LKQReadTokenInfo: lays the caller's fields out in the 160-byte record and writes
// it in one update. It replaces the whole record, the label included, so a caller who wants to
// change one field should read the structure first. The serial number goes only into the record
// here; the one that KQReadSN reports does not come from it.
unsigned long KQWriteTokenInfo(long hDev, KQTokenInfo* pTokenInfo)
{
    return RunTokenCall("KQWriteTokenInfo", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx", kq::api::HandleValue(hDev));
        if (const unsigned long refused = call.check(pTokenInfo != nullptr))
            return refused;
        const KQTokenInfo& info = *pTokenInfo;
        unsigned char record[kTokenInfoRecordSize] = {};
        std::memcpy(record, info.label, sizeof(info.label));
        std::memcpy(record + 32, info.manufacturerID, sizeof(info.manufacturerID));
        std::memcpy(record + 64, info.model, sizeof(info.model));
        std::memcpy(record + 80, info.serialNumber, sizeof(info.serialNumber));
        const uint64_t* words = &info.flags;
        // Each 64-bit word of the caller gets 4 bytes in the record, so a value of 2^32 or more
        // cannot be kept in full.
        for (size_t i = 0; i < kRecordWordCount; ++i)
            WriteRecordWord(record + kRecordWordsOffset + 4 * i, words[i]);
        std::memcpy(record + kRecordVersionsOffset, info.hardwareVersion, 2);
        std::memcpy(record + kRecordVersionsOffset + 2, info.firmwareVersion, 2);
        std::memcpy(record + kRecordUtcTimeOffset, info.utcTime, sizeof(info.utcTime));
        const TokenInfoPlace place = TokenInfoRecordPlace(call.record());
        const unsigned long sw =
            SCardUpdateBin(hDev, place.fileId, place.offset, record, sizeof(record));
        // Any card failure is reported as KC_RV_FILE_WRITE_FAILED; the status word itself is not
        // passed on.
        return call.exit(sw == KC_SW_OK ? KC_RV_OK : KC_RV_FILE_WRITE_FAILED,
                         " hDev=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev));
    });
}

// Unlike its neighbours it answers 1 for a known model and 0 for an unknown one, so 0 here does
// not mean success. The kKnownModelAnswer row in kFrameDepartures keeps exit from mapping these
// values. For an unknown model *pdwDevType is left unchanged.
unsigned long KQGetDevType(long hDev, unsigned long* pdwDevType)
{
    return RunTokenCall("KQGetDevType", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx", kq::api::HandleValue(hDev));
        if (const unsigned long refused = call.check(pdwDevType != nullptr))
            return refused;
        const _SlotInfo* slot = call.record();
        char model[kSlotModelSize] = {};
        // Works on a copy because strupr changes its argument and the record's model must stay as
        // it was read. Copying at most one byte less than the array keeps the last byte 0.
        std::memcpy(model, slot->szModel, strnlen(slot->szModel, sizeof(model) - 1));
        strupr(model);
        unsigned long known = 0;
        unsigned long type = 0;
        if (model[0] != '\0') {
            for (const DeviceTypeRow& row : kDeviceTypes) {
                // The marker may stand anywhere in the model: one that contains "kqkmpv4" in any
                // letter case gives 0x14.
                if (std::strstr(model, row.marker) != nullptr) {
                    type = row.type;
                    known = 1;
                    break;
                }
            }
        }
        if (known)
            *pdwDevType = type;
        return call.exit(known, " hDev=0x%lx,*pdwDevType=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev),
                         type);
    });
}

// Sets the language in three places in turn: on the key, in the handle's record together with the
// value remembered by serial number, and in the UI. A failure in the UI step does not undo the
// earlier two.
unsigned long KQSetUIAndDevLanguage(long hDev, KeyLanguage Language)
{
    return RunTokenCall("KQSetUIAndDevLanguage", hDev, [&](TokenCall& call) {
        const auto language = static_cast<unsigned long>(Language);
        call.enter(" hDev=0x%lx,Language=0x%lx", kq::api::HandleValue(hDev), language);
        if (const unsigned long refused = call.check())
            return refused;
        _SlotInfo* slot = call.record();
        // The device's function table must exist and offer the language call before it is used.
        // This return comes before any change, so an unsupported device leaves record and UI as
        // they were.
        if (slot->pDevRefRow == nullptr || !IsSlotSupported(slot->pDevRefRow->SCardSetLanguage))
            return call.exit(KC_RV_NOT_SUPPORTED, " hDev=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev));

        // The key's own answer does not decide the result: the UI's does.
        const unsigned long keyStatus = slot->pDevRefRow->SCardSetLanguage(hDev, language);
        call.line("SCardSetLanguage dwStatus=0x%lx", keyStatus);

        if (slot->dwLanguage != static_cast<uint32_t>(language)) {
            // Only a serial number seen at an open is remembered: the
            // language then follows the key into its next open.
            ReplaceLanguageOfSerial(std::string(slot->szSN, strnlen(slot->szSN, kSlotSerialSize)),
                                    static_cast<uint32_t>(language));
            slot->dwLanguage = static_cast<uint32_t>(language);
        }

        // A session that could not begin must not be ended, hence the return here. Once it has
        // begun, UI_EndSession runs below even if setting the language failed, so that the session
        // does not stay open.
        if (UI_BeginSession == nullptr || UI_BeginSession(slot->dwSlotID, 0) != 0)
            return call.exit(KC_RV_UI_FAILED, " hDev=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev));
        const unsigned long uiStatus =
            UI_Set_Language != nullptr ? UI_Set_Language(language) : KC_RV_UI_FAILED;
        if (UI_EndSession != nullptr)
            UI_EndSession();
        return call.exit(uiStatus, " hDev=0x%lx,dwRet=0x%lx", kq::api::HandleValue(hDev));
    });
}

// Every definition has the type its list entry gives (a drifted one here
// would be a second overload, which the check refuses).
#define KQ_FUNCTION KQ_CHECK_EXPORT
#include "keycore/keycore.def"
