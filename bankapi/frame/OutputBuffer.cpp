#include "bankapi/frame/OutputBuffer.h"

#include "bankapi/frame/BankCall.h"

#include <climits>
#include <cstring>

namespace bankapi {

int putText(std::string_view text, char* buffer, int* length)
{
    if (length == nullptr)
        return kStatusNullArgument;
    // No text of the library comes near INT_MAX; refuse one rather than
    // report a wrapped size.
    if (text.size() >= static_cast<size_t>(INT_MAX))
        return kStatusBufferTooSmall;
    const int needed = static_cast<int>(text.size()) + 1;
    if (buffer == nullptr) {
        *length = needed;
        return kStatusOk;
    }
    if (*length < needed) {
        *length = needed;
        return kStatusBufferTooSmall;
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    *length = needed;
    return kStatusOk;
}

} // namespace bankapi
