// The rule every export that hands out a text follows for the caller's
// buffer and length.
#pragma once

#include <string_view>

namespace bankapi {

/**
 * @brief Hands @p text out to a caller's buffer; the needed size is the
 *        text's length plus its NUL.
 * @param[out]    buffer  NULL asks for the size only.
 * @param[in,out] length  in: the buffer's room (read as signed); out: the
 *                        needed size, whenever @p length is not NULL.
 * @retval 0 copied with its NUL, or the size given for a NULL buffer.
 * @retval 1001 @p length is NULL.
 * @retval 140 the room is below the needed size; the buffer is not written.
 */
int putText(std::string_view text, char* buffer, int* length);

} // namespace bankapi
