// The character set of the ASN.1 PrintableString: letters, digits, space and
// ' ( ) + , - . / : = ?
#pragma once

#include <cstring>

inline bool isPrintableStringChar(char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    return c != '\0' && std::strchr(" '()+,-./:=?", c) != nullptr;
}
