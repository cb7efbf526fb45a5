// The module's file selection, creation and preparation (container slots
// 16 to 18), which the token manager's file commands delegate to it.
#include "CardBasics.h"
#include "ModuleExports.h"
#include "StatusWords.h"
#include "Transmit.h"

#include <cstring>
#include <vector>

namespace {

using namespace kq::v34;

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
    unsigned char command[] = {0x00, 0xA4, 0x00, 0x00, 0x02, static_cast<unsigned char>(fid >> 8),
                               static_cast<unsigned char>(fid)};
    return TransmitCommand(hDev, command, sizeof command);
}

} // namespace

V34_EXPORT unsigned long __SCardSelectFile(long hDev, unsigned long dwFID,
                                           unsigned long* /*pdwFileSize*/)
{
    if (dwFID > kMaxFileId)
        return kRvBadArguments;
    if (dwFID != kApplicationAlias)
        return selectById(hDev, dwFID);

    // The application is found from the master file; when the current
    // directory is elsewhere, go back to the master file first.
    unsigned long sw = selectById(hDev, kApplicationDir);
    if (sw != kSwFileNotFound)
        return sw;
    sw = selectById(hDev, kMasterFile);
    if (sw != kSwSuccess)
        return sw;
    return selectById(hDev, kApplicationDir);
}

V34_EXPORT unsigned long __PrepareBinFile(long hDev, unsigned long dwFID, unsigned long dwSize)
{
    const unsigned long sw = __SCardSelectFile(hDev, dwFID, nullptr);
    if (sw == kSwSuccess)
        return kRvOk; // an existing file is taken whatever its size
    if (sw != kSwFileNotFound)
        return TransSCardSW(sw);
    if (dwSize > kMaxCreatedSize)
        return kRvBadArguments; // the template holds the size in two bytes
    const unsigned long size = (dwSize + kFileSizeUnit - 1) / kFileSizeUnit * kFileSizeUnit;
    unsigned char fileTemplate[] = {0x28, static_cast<unsigned char>(size >> 8),
                                    static_cast<unsigned char>(size), 0xF1, 0xF1, 0xFF, 0xFF};
    return TransSCardSW(__SCardCreateFile(hDev, dwFID, fileTemplate, sizeof fileTemplate));
}

V34_EXPORT unsigned long __SCardCreateFile(long hDev, unsigned long dwFID,
                                           unsigned char* pbTemplate,
                                           unsigned long dwTemplateLen)
{
    if (pbTemplate == nullptr || dwTemplateLen == 0 || dwTemplateLen > kMaxShortLc
        || dwFID > kMaxFileId)
        return kRvBadArguments;
    std::vector<unsigned char> command = {0x80, 0xE0, static_cast<unsigned char>(dwFID >> 8),
                                          static_cast<unsigned char>(dwFID),
                                          static_cast<unsigned char>(dwTemplateLen)};
    command.insert(command.end(), pbTemplate, pbTemplate + dwTemplateLen);
    unsigned long sw = TransmitCommand(hDev, command.data(), command.size());
    if (sw != kSwNotEnoughMemory || dwTemplateLen <= kTemplateRetryByte)
        return sw;
    // The key may find room for the file with the other memory choice.
    unsigned char& choice = command[5 + kTemplateRetryByte];
    choice = choice == kTemplateRetryA ? kTemplateRetryB : kTemplateRetryA;
    return TransmitCommand(hDev, command.data(), command.size());
}
