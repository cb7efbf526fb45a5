/*
 * Turns internal statuses into bank codes, and bank codes into message text, from one constant
 * table. An export's last status goes through Err_KQ2JT, which searches by maker code first and by
 * bank code second; the application can then hand the result to getErrorMsg, which searches by
 * bank code alone. Because the first matching row decides, inserting or moving a row can change a
 * translation or a message. The shared state read here is the pass-through switch and the
 * language, and nothing here writes it.
 */
#include "bankapi/ErrorMessages.h"

#include "bankapi/BankState.h"
#include "common/loglibfun.h"

#include <cstring>

namespace {

constexpr const char* kTag = "NPAPI";

// Maker code of a failed PIN verification: what a card answer 6Bxx means to
// the library (the card module's wrong RSA decryption padding, the token
// manager's 0x90006B00).
constexpr int kVerifyPinError = 107;

// Bank codes these functions return without taking them from a row. All three also occur as jtErr
// in the table, so getErrorMsg has a text for them.
constexpr int kBankParamError = -401;
constexpr int kBankOtherError = -300;
constexpr int kBankBufferSmall = -404;

// The token manager's 32-bit codes, stored as the i32 the table holds.
constexpr int32_t tmCode(uint32_t code)
{
    // The codes passed in have their top bit set, so they exceed the int32_t range and would be a
    // narrowing error inside the table's braces; the cast keeps the 32 bits. 0x8010006E becomes
    // -2146434962, the value the same status has when it arrives as an int.
    return static_cast<int32_t>(code);
}

} // namespace

// Order matters (first match wins in both lookups); the Chinese message of a
// bank code that several rows share is the first row's.
const ErrInfo ErrInfoTable[kErrInfoRows] = {
    {0, 0, "成功", "Success"},
    {-103, 101, "UKey连接不上，请插入UKey，确保UKey连接。", "Open Device Error"},
    {-103, 103, "UKey操作失败。", "OperationKey Error"},
    {-407, 104, "UKey容器已满，请至我行柜面重新制证。", "Container is Full"},
    {-101, 105, "没有成功安装驱动，请重新安装驱动。", "Load Lib Error"},
    {-102, 106, "没有插入UKey，请插入UKey。", "No Device"},
    {-210, 107, "密码认证失败。", "Verify Pin Error"},
    {-401, 108, "输入参数错误。", "Param Error"},
    {-221, 164, "UKey已被锁定，请至我行柜面解锁。", "Pin Locked"},
    {-304, 109, "读取UKey序列号失败。", "GetSN Error"},
    {-306, 110, "初始化UKey失败。", "Init Device Error"},
    {-200, 111, "修改密码失败。", "Modify Pin Error"},
    {-303, 113, "获取标识值失败。", "GetIdvalue Error"},
    {-303, 114, "获取公钥签名失败。", "GetpubkeySign Error"},
    {-507, 115, "解析证书请求失败。", "AnalyseREQ Error"},
    {-508, 116, "创建容器失败。", "Create Container Error"},
    {-508, 117, "获取可用密钥失败。", "Get Valid Key Error"},
    {-508, 118, "获取可用密钥索引失败。", "Get Valid Key Index Error"},
    {-508, 119, "生成密钥对失败。", "Gen KeyPair Error"},
    {-508, 120, "添加密钥对失败。", "Add KeyPair Error"},
    {-509, 121, "获取公钥失败。", "Get PubKey Error"},
    {-307, 122, "编码证书请求失败。", "EnCode REQ Error"},
    {-802, 123, "签名失败。", "Sign Error"},
    {-307, 124, "编码证书请求签名失败。", "EnCode REQ Sign Error"},
    {-307, 125, "证书申请签名失败。", "SQ REQ Sign Error"},
    {-307, 126, "生成证书申请失败。", "SQ REQ ALL Error"},
    {-510, 127, "解析P7失败。", "Analys P7 Error"},
    {-503, 128, "写入P7失败。", "Write P7 Error"},
    {-101, 129, "打包失败。", "Package Error"},
    {-401, 134, "输入参数错误。", "Param Error"},
    {-401, 135, "输入参数错误。", "Param Error"},
    {-401, 7, "输入参数错误。", "Param Error"},
    {-504, 138, "在证书库中查找证书失败。", "Find Cert In Store Error"},
    {-404, 140, "存储空间不足", "Malloc Error"},
    {-404, 143, "缓冲区太小。", "Buffer Small"},
    {-400, 144, "不支持该操作。", "Not Support"},
    {-103, 145, "设备标识错误。", "Device ID Error"},
    {-300, 146, "其他错误。", "Other Error"},
    {-401, 1001, "输入参数为空。", "Input Is NULL"},
    {-404, 1003, "内存分配失败。", "Malloc Error"},
    {-404, 1004, "缓冲区太小。", "Buffer Small"},
    {-701, 1005, "打开文件失败。", "Open File Error"},
    {-800, 1007, "Base64编码失败。", "Base64 Encode Error"},
    {-801, 1008, "Base64解码失败。", "Base64 Decode Error"},
    {-500, 2005, "对应证书不存在，请至我行柜面重新制证。", "Find No Suitable Cert"},
    {-802, 2012, "计算摘要失败。", "Calc Hash Error"},
    {-100, 2014, "用户取消操作。", "Cancel Sign"},
    {-511, 2017, "生成带原文的P7失败。", "Create P7Attach Error"},
    {-101, 2022, "加载动态库失败。", "Load Lib Error"},
    {-100, tmCode(0x8010006E), "用户取消操作。", "Cancel By User"},
    {-102, 3001, "未找到UKey，请插入UKey。", "Find No Device"},
    {-104, 3002, "插入了多个同款UKey ，请拔掉其余UKey到只剩一支。", "Device Is More"},
    {-401, 3004, "算法不匹配。", "Alg Not Match"},
    {-305, 2019, "密钥类型错误。", "Key Type Error"},
    {-100, tmCode(0x82000001), "用户取消操作。", "Cancel By User"},
    {-100, 1, "用户取消操作。", "Cancel By User"},
    {-222, tmCode(0x80000006), "密码长度错误。", "PIN length error"},
    {-105, tmCode(0x82000008), "用户按键超时。", "timeout"},
    {-105, tmCode(0x80000A01), "用户按键超时。", "timeout"},
    {-301, -301, "UKey未初始化。", "USB Key has not been initialized"},
    {-302, -302, "读取数据失败。", "Read Data Failed"},
    {-109, 2023, "动态库未初始化,请执行Initialize。",
     "Lib hasn't initialized, please call Initialize"},
    {-106, -106, "请先按UKey上的确认键，再继续操作。",
     "Press the confirmation key before proceeding"},
    {-107, -107, "UKey未初始化，请至我行网点完成初始化。",
     "UKey has not been initialized. Please visit our bank branch to complete the "
     "initialization process"},
    {-108, -108, "UKey序列号不匹配，请检查UKey序列号是否一致。",
     "SN mismatch. Please check the UKey serial number for consistency"},
    {-109, -109, "动态库未初始化，请调用Initialize接口后再继续操作。",
     "The dynamic library has not been initialized. Please call the Initialize interface "
     "to proceed"},
    // A failed PIN change, then a failed PIN verification, with 1 to 9 tries
    // left. The English texts carry a full-width comma (and "4 time").
    {-201, -201, "原密码输入有误，您还有1次机会", "Modify Pin Error， 1 time left"},
    {-202, -202, "原密码输入有误，您还有2次机会", "Modify Pin Error， 2 times left"},
    {-203, -203, "原密码输入有误，您还有3次机会", "Modify Pin Error， 3 times left"},
    {-204, -204, "原密码输入有误，您还有4次机会", "Modify Pin Error， 4 time left"},
    {-205, -205, "原密码输入有误，您还有5次机会", "Modify Pin Error， 5 times left"},
    {-206, -206, "原密码输入有误，您还有6次机会", "Modify Pin Error， 6 times left"},
    {-207, -207, "原密码输入有误，您还有7次机会", "Modify Pin Error， 7 times left"},
    {-208, -208, "原密码输入有误，您还有8次机会", "Modify Pin Error， 8 times left"},
    {-209, -209, "原密码输入有误，您还有9次机会", "Modify Pin Error， 9 times left"},
    {-211, -211, "密码认证失败，您还有1次机会", "Verify Pin Error， 1 time left"},
    {-212, -212, "密码认证失败，您还有2次机会", "Verify Pin Error， 2 times left"},
    {-213, -213, "密码认证失败，您还有3次机会", "Verify Pin Error， 3 times left"},
    {-214, -214, "密码认证失败，您还有4次机会", "Verify Pin Error， 4 time left"},
    {-215, -215, "密码认证失败，您还有5次机会", "Verify Pin Error， 5 times left"},
    {-216, -216, "密码认证失败，您还有6次机会", "Verify Pin Error， 6 times left"},
    {-217, -217, "密码认证失败，您还有7次机会", "Verify Pin Error， 7 times left"},
    {-218, -218, "密码认证失败，您还有8次机会", "Verify Pin Error， 8 times left"},
    {-219, -219, "密码认证失败，您还有9次机会", "Verify Pin Error， 9 times left"},
    {-223, -223, "当前密码为初始密码，请重新设置新密码。",
     "PIN code is set to the default. Please re-enter a new one"},
    {-224, -224, "原密码不能为空，请输入原密码。",
     "The original pin cannot be empty. Please enter it"},
    {-225, -225, "新密码不能为空，请输入新密码。", "The new pin cannot be empty. Please enter it"},
    {-226, -226, "新密码不符合设置规则，请重新输入。",
     "The new pin does not meet the setup rules. Please re-enter it"},
    {-402, -402, "未知错误。", "Unknown error"},
    {-404, -404, "分配的存储空间不足，请重新分配空间。",
     "Insufficient memory allocation. Please reallocate space"},
    {-406, -406, "驱动未安装，请重新安装驱动。",
     "The driver is not installed. Please reinstall the driver"},
    {-407, -407, "容器已满，没有可用空间，请至我行柜面重新制证。",
     "The container is full with no available space. Please visit our bank counter to "
     "reissue your documents"},
    {-501, -501, "证书已过期，请至我行网点更新证书。",
     "The certificate has expired. Please visit our bank branch to renew it"},
    {-502, -502, "证书尚未生效，请检查系统时间是否正确。",
     "The certificate is not yet effective. Please check if your system time is correct"},
    {-503, -503, "生成证书失败，请至我行柜面重新制证。",
     "Failed to generate the certificate. Please visit our bank counter to reissue it"},
    {-504, -504, "读取证书失败，请至我行柜面重新制证。",
     "Failed to read the certificate. Please visit our bank counter to reissue it"},
    {-505, -505, "导出公钥失败，请至我行柜面重新制证。",
     "Failed to export the public key. Please visit our bank counter to reissue it"},
    {-506, -506, "获取随机数失败。", "Failed to obtain the random"},
    {-507, -507, "检测到多个证书请求，请至我行柜面重新制证。",
     "Multiple certificate requests detected. Please visit our bank counter to reissue it"},
    {-508, -508, "生成密钥对失败，请至我行柜面重新制证。",
     "Failed to generate the key pair. Please visit our bank counter to reissue it"},
    {-509, -509, "生成P10请求失败，请至我行柜面重新制证。",
     "Failed to generate the p10 request, Please visit our bank counter to reissue it"},
    {-510, -510, "解析P7失败。", "Failed to parse P7"},
    {-511, -511, "生成P7失败，请至我行柜面重新制证。",
     "Failed to generate P7. Please visit our bank counter to reissue it"},
    {-512, -512, "验证P7失败。", "Failed to verify P7"},
    {-513, -513, "导入加密密钥失败，请至我行柜面重新制证。",
     "Failed to import the encryption key. Please visit our bank counter to reissue it"},
    {-514, -514, "验证证书失败，请至我行柜面重新制证。",
     "Failed to validate the certificate. Please visit our bank counter to reissue it"},
    {-515, -515, "编码带原文的P7失败，请至我行柜面重新制证。",
     "Failed to encode the attached P7. Please visit our bank counter to reissue it"},
    {-516, -516, "验证证书失败，请至我行柜面重新制证。",
     "Failed to validate the certificate. Please visit our bank counter to reissue it"},
    {-700, -700, "写入文件失败，请至我行柜面重新制证。",
     "Failed to write the file. Please visit our bank counter to reissue it"},
    {-802, -802, "签名失败。", "Sign Failed"},
    {-803, -803, "签名已取消。", "Sign canceled"},
    {-804, -804, "摘要算法错误。", "Error hash algorithm"},
    {-805, -805, "签名算法错误。", "Error sign algorithm"},
    {-806, -806, "普通签名失败。", "Normal Sign Failed"},
    {-807, -807, "交易签名失败。", "Trade Sign Failed"},
    {-232, -232, "设置驱动层交易PIN码缓存计数标志失败。", "Set PIN Cache Flag Failed"},
};

namespace {

// Searches from the top, so if two rows carried the same maker code the lower one would be
// unreachable here. The result is a row index rather than a bank code, because the caller logs the
// row as well.
int firstRowWithMakerCode(int code)
{
    for (int i = 0; i < kErrInfoRows; ++i)
        if (ErrInfoTable[i].kqErr == code)
            return i;
    // Rows count from 0, so -1 cannot be mistaken for one; callers test the sign before they index
    // the table.
    return -1;
}

// For -404 the first match is the row with maker code 140, so its English message is "Malloc
// Error" and not the longer text of the row whose maker code is -404.
int firstRowWithBankCode(int code)
{
    for (int i = 0; i < kErrInfoRows; ++i)
        if (ErrInfoTable[i].jtErr == code)
            return i;
    return -1;
}

// The row must be a valid index, as it is used without a check; both calls come after a test that
// it is not negative.
void logMatch(int code, int row)
{
    LogA(kTag, 0, 0, "iKQErr=%d(0x%x), ErrInfoTable[%d].jtErr=%d(0x%x)", code,
         static_cast<unsigned>(code), row, ErrInfoTable[row].jtErr,
         static_cast<unsigned>(ErrInfoTable[row].jtErr));
}

} // namespace

// Examples with the switch off: 140 is found as a maker code and gives -404; -401 is no row's
// maker code but is a bank code, so it comes back as it is; 9999 is neither and gives -300.
int Err_KQ2JT(int status)
{
    const unsigned bits = static_cast<unsigned>(status);
    LogA(kTag, 0, 0, "Err_KQ2JT: g_nRet=%d(0x%x)", status, bits);
    // Stands after the first log line, so the incoming status is logged in this mode too, and
    // before the 6Bxx rule, which would otherwise change the code.
    if (g_bKQErroMode != 0)
        return status;

    // A card answer 6Bxx reaches here in any width (0x6B00 from the card
    // module, 0x90006B00 from the token manager); whatever the other bits,
    // it is a failed PIN verification.
    const int code = ((bits >> 8) & 0xFFu) == 0x6Bu ? kVerifyPinError : status;

    // Stays in place when neither lookup finds a row, so an unknown status still ends as a code
    // that has a message.
    int result = kBankOtherError;
    // From here on the search uses code, not status: 0x90006B00 has been replaced by 107 and so
    // gives -210.
    int row = firstRowWithMakerCode(code);
    if (row >= 0) {
        logMatch(code, row);
        result = ErrInfoTable[row].jtErr;
    } else if ((row = firstRowWithBankCode(code)) >= 0) {
        // Reached by bank codes that have no maker row of their own, such as -400 and -401. The
        // condition above has already stored the row for the log.
        logMatch(code, row);
        result = code;
    }
    LogA(kTag, 0, 0, "Err_KQ2JT: return %d(0x%x)", result, static_cast<unsigned>(result));
    return result;
}

namespace bankapi {

// Meant for two calls: one with a null msg stores the size, the next passes a buffer that large
// and gets the text. For code 0 in English the size is 8, seven letters and the NUL.
int getErrorMsg(int code, char* msg, int* length)
{
    // Tested first, because the size request, the small-buffer answer and the copy below all write
    // through this pointer.
    if (length == nullptr)
        return kBankParamError;
    // Expects a translated code: 107 is no bank code and gives -300, while -210, its translation,
    // finds the text.
    const int row = firstRowWithBankCode(code);
    if (row < 0)
        return kBankOtherError;

    const char* text = g_uLanguage == 1 ? ErrInfoTable[row].szMsgZh : ErrInfoTable[row].szMsgEn;
    // strlen counts bytes, not characters, and the messages are UTF-8: the Chinese text for code 0
    // has two characters but needs 7, six bytes and the NUL.
    const int needed = static_cast<int>(std::strlen(text)) + 1;
    if (msg == nullptr) {
        *length = needed;
        return 0;
    }
    // The comparison is signed, so zero or a negative length counts as too small rather than as a
    // huge buffer.
    if (*length < needed) {
        *length = needed;
        return kBankBufferSmall;
    }
    std::memcpy(msg, text, static_cast<size_t>(needed));
    *length = needed;
    return 0;
}

} // namespace bankapi
