#include "bankapi/info/DeviceInfo.h"

#include "bankapi/BankState.h"
#include "bankapi/ErrorMessages.h"
#include "bankapi/frame/BankCall.h"
#include "bankapi/frame/KeySearch.h"
#include "bankapi/frame/LibraryLoader.h"
#include "bankapi/frame/OutputBuffer.h"
#include "bankapi/info/InfoVersion.h"
#include "common/keycorefun.h"
#include "common/loglibfun.h"
#include "keycore/device/ApduLimits.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#if !defined(KQ_INSTALL_ROOT) || !defined(KQ_BANK_USB_VID) || !defined(KQ_BANK_MANUFACTURER_ZH) \
    || !defined(KQ_BANK_MANUFACTURER_EN)
#error "the bank library's settings (bankapi_settings) must be defined"
#endif

namespace bankapi {
namespace {

constexpr const char* kTag = "NPAPI";

// --- Settings -------------------------------------------------------------------

constexpr bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The vendor id goes into a shell command line: only four hexadecimal digits
// are let through, so no setting can add to the command.
constexpr bool isUsbId(const char* text)
{
    for (int i = 0; i < 4; ++i)
        if (!isHexDigit(text[i]))
            return false;
    return text[4] == '\0';
}
static_assert(isUsbId(KQ_BANK_USB_VID), "KQ_BANK_USB_VID must be four hexadecimal digits");

/// The command listing the connected keys. popen runs it through /bin/sh,
/// which finds lsusb on the PATH.
constexpr const char kListKeysCommand[] = "lsusb -d " KQ_BANK_USB_VID ":";

/// One row of the manufacturer table.
struct VendorInfo
{
    int32_t index;
    int32_t language; ///< 1 zh_CN, 2 en_US, 3 zh_TW (not consulted)
    char name[260];   ///< a longer setting does not compile
};

const VendorInfo VendorInfoTable[] = {
    {0, 1, KQ_BANK_MANUFACTURER_ZH},
    {1, 3, KQ_BANK_MANUFACTURER_ZH},
    {2, 2, KQ_BANK_MANUFACTURER_EN},
};

/// The install root, ending in "/". The library's second directory is the
/// root's files/lib/ (a test build of the library points it at a tree of its
/// own, and so reads that tree's info file).
std::string installRoot()
{
    constexpr std::string_view kLibSubdir = "files/lib/";
    const std::string_view dir = secondLibraryDir();
    if (dir.size() >= kLibSubdir.size() && dir.substr(dir.size() - kLibSubdir.size()) == kLibSubdir)
        return std::string(dir.substr(0, dir.size() - kLibSubdir.size()));
    return KQ_INSTALL_ROOT "/";
}

struct FileCloser
{
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct PipeCloser
{
    void operator()(std::FILE* f) const { pclose(f); }
};

/// The low 32 bits of a pointer, as the entry lines print them ("0x%x").
unsigned lowBits(const void* p)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

/// Ends an export that does not initialise the library with @p status.
int endWithoutInitialising(int status) noexcept
{
    try {
        CAutoCriticalSection hold(&g_CS_Set);
        g_nRet = status;
        return Err_KQ2JT(g_nRet);
    } catch (...) {
        return -300;
    }
}

int readDriverVersion(std::FILE* info, char* buffer, int* length)
{
    if (length == nullptr)
        return kStatusNullArgument;
    std::string version;
    if (!readInfoVersion(info, version)) {
        LogA(kTag, 0, 0, "GetDriverVersion: no version line in info");
        return kStatusNotInstalled;
    }
    return putText(version, buffer, length);
}

/// Longest line of lsusb's output taken; the rest of a longer line is dropped.
constexpr size_t kMaxListLine = 4095;

/// One line of @p f without its line feed, at most kMaxListLine characters.
bool readListLine(std::FILE* f, std::string& line)
{
    line.clear();
    int c = std::getc(f);
    if (c == EOF)
        return false;
    for (; c != EOF && c != '\n'; c = std::getc(f))
        if (line.size() < kMaxListLine)
            line.push_back(static_cast<char>(c));
    return true;
}

/// Answer of the algorithm query: the sixth byte carries the algorithms.
constexpr size_t kAlgorithmByte = 5;
constexpr unsigned char kAlgorithmSm2 = 0x04;
constexpr unsigned char kAlgorithmRsa2048 = 0x02;
constexpr unsigned long kSwOk = 0x9000;
constexpr unsigned long kSwInstructionNotSupported = 0x6D00;

/// The algorithms of the card behind @p serial, into @p text. The key is
/// closed when this returns.
int queryAlgorithms(const char* serial, std::string& text)
{
    OpenKey key;
    if (const int rv = findKeyBySerial(serial, AfterMatch::Authenticate, key))
        return rv;
    unsigned char command[] = {0x80, 0x76, 0x00, 0x00, 0x00};
    // Room for the largest answer the token manager can hand back.
    std::vector<unsigned char> answer(kMaxAnswerData);
    unsigned long answerLen = answer.size();
    const unsigned long sw = NDTransmit(key.handle(), command, sizeof command, answer.data(), &answerLen);
    if (sw == kSwInstructionNotSupported) {
        text = "RSA2048||SM2";
        return kStatusOk;
    }
    if (sw != kSwOk) {
        LogA(kTag, 0, 0, "NDTransmit return 0x%x", static_cast<unsigned>(sw));
        return kStatusOperationFailed;
    }
    if (answerLen <= kAlgorithmByte || answerLen > answer.size()) {
        LogA(kTag, 0, 0, "GetFirewareData: answer of %lu bytes", answerLen);
        return kStatusOperationFailed;
    }
    const unsigned char algorithms = answer[kAlgorithmByte];
    if (algorithms & kAlgorithmSm2)
        text = "SM2";
    if (algorithms & kAlgorithmRsa2048)
        text += text.empty() ? "RSA2048" : "||RSA2048";
    return kStatusOk;
}

} // namespace

int getDriverVersion(char* buffer, int* length) noexcept
{
    try {
        const std::string path = installRoot() + "info";
        std::unique_ptr<std::FILE, FileCloser> info(std::fopen(path.c_str(), "r"));
        if (!info)
            return endWithoutInitialising(kStatusNotInstalled);
        return runExport(kStatusOk, [&] { return readDriverVersion(info.get(), buffer, length); });
    } catch (...) {
        return endWithoutInitialising(kStatusInternalError);
    }
}

int getDllVersion(char* buffer, int* length)
{
    return putText(kDllVersion, buffer, length);
}

int getVidAndPid(char* buffer, int* length)
{
    if (length == nullptr)
        return kStatusNullArgument;
    std::unique_ptr<std::FILE, PipeCloser> list(popen(kListKeysCommand, "r"));
    if (!list) {
        LogA(kTag, 0, 0, "popen %s failed", kListKeysCommand);
        return kStatusOpenFileFailed;
    }
    // "Bus 001 Device 004: ID 1234:5678 name": the ids behind "ID ".
    constexpr size_t kVidOffset = 3, kPidOffset = 8, kIdLength = 4;
    std::string text;
    std::string line;
    while (readListLine(list.get(), line)) {
        const size_t id = line.find("ID");
        if (id == std::string::npos || line.size() < id + kPidOffset + kIdLength)
            continue;
        const std::string vid = line.substr(id + kVidOffset, kIdLength);
        const std::string pid = line.substr(id + kPidOffset, kIdLength);
        if (text.find(pid) != std::string::npos)
            continue;
        if (!text.empty())
            text += '|';
        text += vid + '&' + pid;
    }
    list.reset();
    if (text.empty())
        return kStatusNoKey;
    return putText(text, buffer, length);
}

int getPrintNumber(char* buffer, int* length)
{
    if (length == nullptr)
        return kStatusNullArgument;
    unsigned long slots[kMaxSlots] = {};
    unsigned long count = 0;
    if (const int rv = listSlots(slots, count))
        return rv;
    if (count == 0)
        return kStatusNoKey;
    // At most 32 serial numbers of at most 63 characters: the text stays
    // within 4095 characters.
    std::string text;
    for (unsigned long i = 0; i < count; ++i) {
        long hDev = 0;
        const unsigned long opened = NDOpen(g_hContext, slots[i], &hDev);
        if (opened != 0) {
            LogA(kTag, 0, 0, "NDOpen return 0x%x", static_cast<unsigned>(opened));
            return static_cast<int>(opened);
        }
        OpenKey key;
        key.reset(hDev);
        std::string serial;
        if (const int rv = readSerialNumber(hDev, serial))
            return rv;
        key.close();
        if (i != 0)
            text += '|';
        text += serial;
    }
    return putText(text, buffer, length);
}

int getVendorInfo(int index, char* buffer, int* length)
{
    if (length == nullptr)
        return kStatusNullArgument;
    for (const VendorInfo& row : VendorInfoTable)
        if (static_cast<unsigned>(row.index) == static_cast<unsigned>(index))
            return putText(row.name, buffer, length);
    return kStatusBadArgument;
}

int getFirewareData(const char* serial, int flag, char* buffer, int* length)
{
    LogA(kTag, 0, 0,
         "Line%d Enter GetFirewareData, szPrintNumber=%s, nFlag=%d, pszData=0x%x, pnDataLen=0x%x",
         __LINE__, serial ? serial : "NULL", flag, lowBits(buffer), lowBits(length));
    int status = kStatusNullArgument;
    std::string text;
    if (serial != nullptr && length != nullptr) {
        status = queryAlgorithms(serial, text);
        if (status == kStatusOk)
            status = putText(text, buffer, length);
    }
    const bool handedOut = status == kStatusOk && buffer != nullptr;
    LogA(kTag, 0, 0,
         "Line%d Exit GetFirewareData, pszData=%s, *pnDataLen(0x%x)=0x%x, return Err_KQ2JT(0x%x)=%d",
         __LINE__, handedOut ? text.c_str() : "", lowBits(length), length ? *length : 0,
         static_cast<unsigned>(status), Err_KQ2JT(status));
    return status;
}

int setCharset(const char*, const char* charset)
{
    if (charset == nullptr)
        return kStatusNullArgument;
    if (std::strstr(charset, "UTF-8") != nullptr)
        g_iCharset = 1;
    else if (std::strstr(charset, "GBK") != nullptr)
        g_iCharset = 2;
    else
        return kStatusBadArgument;
    return kStatusOk;
}

int setLanguage(const char* serial, const char* language)
{
    if (serial == nullptr || language == nullptr)
        return kStatusNullArgument;
    KeyLanguage chosen;
    if (std::strstr(language, "zh_CN") != nullptr)
        chosen = KQ_LANGUAGE_ZH_CN;
    else if (std::strstr(language, "en_US") != nullptr)
        chosen = KQ_LANGUAGE_EN_US;
    else if (std::strstr(language, "zh_TW") != nullptr)
        chosen = KQ_LANGUAGE_ZH_TW;
    else
        return kStatusBadArgument;
    g_uLanguage = static_cast<uint32_t>(chosen);

    OpenKey key;
    if (const int rv = findKeyBySerial(serial, AfterMatch::NoAuthentication, key))
        return rv;
    const unsigned long rv = KQSetUIAndDevLanguage(key.handle(), chosen);
    if (rv != 0)
        LogA(kTag, 0, 0, "KQSetUIAndDevLanguage return 0x%x", static_cast<unsigned>(rv));
    return static_cast<int>(rv);
}

} // namespace bankapi
