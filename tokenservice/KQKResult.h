// The result codes of the token service boundary: what the daemon answers in
// a response's dwCode and what the client library returns. Every code either
// side uses is named here, once; the texts are the system's wording and the
// trace shows them (TranslateErrorCode). Unlike KQKProtocol.h it needs no
// build setting, so code that only checks results can include it alone.
#pragma once

#include <cstdint>

/// X(name, code, text), one row per code.
#define KQK_RESULT_CODES(X)                                                     \
    X(KQK_OK, 0x00000000u, "OK")                                               \
    X(KQK_ERR_NOT_INITIALIZED, 0x80000101u, "对象未初始化")                     \
    X(KQK_ERR_DEVICE, 0x80000102u, "设备操作失败")                              \
    X(KQK_ERR_INVALID_TOKEN, 0x80000103u, "无效的TokenID")                      \
    X(KQK_ERR_TOKEN_BUSY, 0x80000104u, "Token正被其他请求独占")                 \
    X(KQK_ERR_UNKNOWN_MESSAGE, 0x80000105u, "消息类型未定义")                   \
    X(KQK_ERR_BAD_REQUEST_DATA, 0x80000106u, "客户端发送的消息数据域不合法")    \
    X(KQK_ERR_BAD_REPLY_DATA, 0x80000107u, "服务器发送的消息数据域不合法")      \
    X(KQK_ERR_BAD_ARGUMENT, 0x80000108u, "调用参数不合法")                      \
    X(KQK_ERR_NO_TOKEN, 0x80000109u, "没有发现可用的Token")                     \
    X(KQK_ERR_NO_MEMORY, 0x80000110u, "内存不足")                               \
    X(KQK_ERR_TOKEN_REMOVED, 0x80000111u, "Token已移除")                        \
    X(KQK_ERR_NO_SERVICE, 0x80000401u, "未找到服务进程")                        \
    X(KQK_ERR_TIMEOUT, 0x80000402u, "客户端与服务通讯超时")                     \
    X(KQK_ERR_COMMUNICATION, 0x80000403u, "客户端与服务通讯错误")               \
    X(KQK_ERR_MAX_THREADS, 0x80000404u, "服务已到达最大线程数")                 \
    X(KQK_ERR_INVALID_HANDLE, 0x80000405u, "无效的上下文句柄")                  \
    X(KQK_EVT_DEV_INSERTED, 0x80000501u, "设备插入")                            \
    X(KQK_EVT_DEV_REMOVED, 0x80000502u, "设备移除")                             \
    X(KQK_EVT_CANCELLED, 0x80000503u, "操作取消")                               \
    X(KQK_ERR_TSPC_DISABLED, 0x80000600u, "交易签名PIN计数器未启用")            \
    X(KQK_ERR_TSPC_LIMIT, 0x80000601u, "交易签名PIN计数器超过限制次数")

enum KQKResult : uint32_t
{
#define KQK_RESULT_ENTRY(name, code, text) name = code,
    KQK_RESULT_CODES(KQK_RESULT_ENTRY)
#undef KQK_RESULT_ENTRY
};

/// Text of a code that is not listed.
constexpr const char* KQK_UNKNOWN_ERROR_TEXT = "Unknow ErrCode";
