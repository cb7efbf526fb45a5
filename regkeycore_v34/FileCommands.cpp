// The module's file selection, creation and preparation (container slots
// 16 to 18), which the token manager's file commands delegate to it.
#include "regkeycore_v34/ModuleCalls.h"
#include "regkeycore_v34/StatusWords.h"
#include "regkeycore_v34/Transmit.h"

namespace kq::v34 {

namespace {

using kq::card::Apdu;

constexpr unsigned long kMaxFileId = 0xFFFF;
/// Callers name the application directory 0x3F12 by this alias.
constexpr unsigned long kApplicationAlias = 0x4D01;
constexpr unsigned long kApplicationDir = 0x3F12;
constexpr unsigned long kMasterFile = 0x3F00;

/// Transparent files are created in whole units of this many bytes.
constexpr unsigned long kFileSizeUnit = 512;
constexpr unsigned long kMaxCreatedSize = 0xFFFF / kFileSizeUnit * kFileSizeUnit;

/// Byte 6 of a creation template: the key retries a creation that ran out of
/// memory with the other of these two values.
constexpr size_t kTemplateRetryByte = 6;
constexpr unsigned char kTemplateRetryA = 0x9F;
constexpr unsigned char kTemplateRetryB = 0xDF;
constexpr unsigned long kMaxShortLc = 255;

unsigned long selectById(long hDev, unsigned long fid)
{
    return SenderFor(hDev).send(Apdu(0x00, 0xA4, 0x00, 0x00)
                                    .data({static_cast<unsigned char>(fid >> 8),
                                           static_cast<unsigned char>(fid)}));
}

} // namespace

unsigned long selectFile(long hDev, unsigned long dwFID, unsigned long* /*pdwFileSize*/)
{
    if (dwFID > kMaxFileId)
        return KC_RV_ARGUMENTS_BAD;
    if (dwFID != kApplicationAlias)
        return selectById(hDev, dwFID);

    // The application is found from the master file; when the current
    // directory is elsewhere, go back to the master file first.
    unsigned long sw = selectById(hDev, kApplicationDir);
    if (sw != KC_SW_FILE_NOT_FOUND)
        return sw;
    sw = selectById(hDev, kMasterFile);
    if (sw != KC_SW_OK)
        return sw;
    return selectById(hDev, kApplicationDir);
}

unsigned long prepareBinFile(long hDev, unsigned long dwFID, unsigned long dwSize)
{
    const unsigned long sw = selectFile(hDev, dwFID, nullptr);
    if (sw == KC_SW_OK)
        return KC_RV_OK; // an existing file is taken whatever its size
    if (sw != KC_SW_FILE_NOT_FOUND)
        return TransSCardSW(sw);
    if (dwSize > kMaxCreatedSize)
        return KC_RV_ARGUMENTS_BAD; // the template holds the size in two bytes
    const unsigned long size = (dwSize + kFileSizeUnit - 1) / kFileSizeUnit * kFileSizeUnit;
    unsigned char fileTemplate[] = {0x28, static_cast<unsigned char>(size >> 8),
                                    static_cast<unsigned char>(size), 0xF1, 0xF1, 0xFF, 0xFF};
    return TransSCardSW(createFile(hDev, dwFID, fileTemplate, sizeof fileTemplate));
}

unsigned long createFile(long hDev, unsigned long dwFID, unsigned char* pbTemplate,
                         unsigned long dwTemplateLen)
{
    if (pbTemplate == nullptr || dwTemplateLen == 0 || dwTemplateLen > kMaxShortLc
        || dwFID > kMaxFileId)
        return KC_RV_ARGUMENTS_BAD;
    Apdu command(0x80, 0xE0, static_cast<unsigned char>(dwFID >> 8),
                 static_cast<unsigned char>(dwFID));
    command.data(pbTemplate, dwTemplateLen);
    unsigned long sw = SenderFor(hDev).send(command);
    if (sw != KC_SW_NOT_ENOUGH_MEMORY || dwTemplateLen <= kTemplateRetryByte)
        return sw;
    // The key may find room for the file with the other memory choice.
    unsigned char& choice = command[5 + kTemplateRetryByte];
    choice = choice == kTemplateRetryA ? kTemplateRetryB : kTemplateRetryA;
    return SenderFor(hDev).send(command);
}

} // namespace kq::v34
