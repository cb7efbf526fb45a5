// Bank status codes: the status table, the translation of a last status into
// the code a bank application sees, and the message of a code.
//
// Inside, the library works with maker codes (token-manager results, the
// library's own 101-146, 1001-1008 and 2005-3004, and bank codes an export
// stores directly); every export answers with a bank code: 0 for success, a
// negative number otherwise.
#pragma once

#include <cstdint>

/// One row of the status table. Messages are UTF-8 and NUL-terminated.
struct ErrInfo
{
    int32_t jtErr;       ///< bank status code
    int32_t kqErr;       ///< maker code that translates to jtErr
    char szMsgZh[260];   ///< Chinese message
    char szMsgEn[260];   ///< English message
};

/// Rows in ErrInfoTable.
constexpr int kErrInfoRows = 116;

/**
 * The status table, exported as a data symbol. Its order matters: both
 * lookups take the first matching row, so a bank code that several rows
 * carry gets its message from the first of them. The library only reads it.
 */
extern "C" __attribute__((visibility("default"))) const ErrInfo ErrInfoTable[kErrInfoRows];

/**
 * @brief The bank code of a last status (maker code or bank code).
 *
 * With g_bKQErroMode non-zero every code comes back unchanged. Otherwise a
 * code whose bits 8-15 are 0x6B (a card answer 6Bxx, as the card module and
 * the token manager pass it on) is taken as a failed PIN verification; then
 * the first row with that maker code gives its bank code, else a code that is
 * a bank code of the table passes through, else the answer is -300. Each step
 * is logged under "NPAPI".
 *
 * @param[in] status the last status
 * @return the bank code
 */
int Err_KQ2JT(int status);

namespace bankapi {

/**
 * @brief The whole export GetErrorMsg: the message of a bank code in the
 *        process-wide language (Chinese for g_uLanguage 1, English for any
 *        other value). Does not initialise the library and leaves the last
 *        status alone.
 *
 * The needed size is the message length plus its NUL.
 *
 * @param[in]     code    a bank code
 * @param[out]    msg     buffer for the message and its NUL; NULL asks for
 *                        the size only
 * @param[in,out] length  in: the buffer's size (read as signed); out: the
 *                        needed size
 * @retval 0    the message was copied, or only the size written (NULL @p msg)
 * @retval -401 @p length is NULL
 * @retval -300 no row carries @p code; buffer and length are untouched
 * @retval -404 the buffer is smaller than the needed size, which was written
 *              to @p length; the buffer is untouched
 */
int getErrorMsg(int code, char* msg, int* length);

} // namespace bankapi
