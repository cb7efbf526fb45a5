/*
 * Converts between X.509 names and comma-separated DN text, and compares a certificate's subject
 * with such text. The text runs opposite to the encoded name: dnText walks the entries from last
 * to first and _DNString2X509_NAME adds its items from last to first, so a name keeps its order
 * through both. Text output goes through putText, which writes no terminating NUL, so callers must
 * use the returned length. The functions that fill a buffer or compare return 0 on success and 1
 * otherwise, a mismatch included.
 */
#include "bankapi/cert/CertNames.h"

#include "bankapi/cert/CertReader.h"
#include "bankapi/util/PrintableString.h"

#include <cstring>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/objects.h>

namespace {

using bankcert::kMaxDnItemLen;
using bankcert::kMaxDnItems;

struct DnType {
    const char* text;
    int nid;
};

// The types of DN text, as _compareDN_xz knows them.
constexpr DnType kDnTypes[] = {
    {"CN", NID_commonName},
    {"C", NID_countryName},
    {"O", NID_organizationName},
    {"OU", NID_organizationalUnitName},
    {"L", NID_localityName},
    {"ST", NID_stateOrProvinceName},
    {"E", NID_pkcs9_emailAddress},
};

// Case matters here, so both callers upper-case the type first: cn arrives as CN.
int nidOfType(const std::string& type)
{
    for (const DnType& known : kDnTypes)
        if (type == known.text)
            return known.nid;
    return NID_undef;
}

/// The DN type of an entry: the table's text, else OpenSSL's short name,
/// else the dotted object identifier.
std::string typeOfEntry(const X509_NAME_ENTRY* entry)
{
    const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
    const int nid = OBJ_obj2nid(object);
    // The table goes before OpenSSL's short names because they differ for email: E here,
    // emailAddress there.
    for (const DnType& known : kDnTypes)
        if (nid == known.nid)
            return known.text;
    if (nid != NID_undef) {
        const char* shortName = OBJ_nid2sn(nid);
        if (shortName != nullptr)
            return shortName;
    }
    char dotted[128];
    const int n = OBJ_obj2txt(dotted, sizeof dotted, object, 1);
    // OBJ_obj2txt returns the full length even when the text was cut to fit, so 128 or more means
    // a truncated identifier.
    if (n <= 0 || n >= static_cast<int>(sizeof dotted))
        return "?";
    return std::string(dotted, static_cast<size_t>(n));
}

std::string valueOf(const X509_NAME_ENTRY* entry)
{
    // The bytes are taken as stored, whatever the ASN.1 string type; nothing is converted to
    // UTF-8.
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    const unsigned char* data = ASN1_STRING_get0_data(value);
    const int len = ASN1_STRING_length(value);
    if (data == nullptr || len <= 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
}

/// The DN text of @p name; false when it is empty or beyond the limits.
bool dnText(const X509_NAME* name, std::string* text)
{
    const int count = X509_NAME_entry_count(name);
    if (count <= 0 || count > kMaxDnItems)
        return false;
    text->clear();
    // A name encoded as C=CN, O=Bank, CN=A becomes CN=A,O=Bank,C=CN.
    for (int i = count - 1; i >= 0; --i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const std::string item = typeOfEntry(entry) + "=" + valueOf(entry);
        if (item.size() > static_cast<size_t>(kMaxDnItemLen))
            return false;
        if (i != count - 1)
            *text += ',';
        *text += item;
    }
    return true;
}

bool putText(const std::string& text, char* out, int room, int* outLen)
{
    // A null out is a failure here, not a request for the size, and a text exactly as long as room
    // still fits. On failure *outLen keeps its old value.
    if (out == nullptr || outLen == nullptr || room < 0 ||
        text.size() > static_cast<size_t>(room))
        return false;
    if (!text.empty())
        std::memcpy(out, text.data(), text.size());
    *outLen = static_cast<int>(text.size());
    return true;
}

struct DnItem {
    std::string type; // upper case
    std::string value;
};

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

/// Splits DN text into items at "," and each item into type and value: the
/// type is one character, or two unless the second is "=", and "=" follows.
bool splitDn(const char* dn, int dnLen, std::vector<DnItem>* items)
{
    if (dn == nullptr || dnLen <= 0)
        return false;
    items->clear();
    int start = 0;
    // The <= gives a text that ends in a comma one more pass, which sees an empty item and refuses
    // the text. Without a trailing comma, start ends at dnLen + 1 and the loop stops.
    while (start <= dnLen) {
        int end = start;
        while (end < dnLen && dn[end] != ',')
            ++end;
        const int itemLen = end - start;
        if (itemLen > kMaxDnItemLen || items->size() >= static_cast<size_t>(kMaxDnItems))
            return false;
        const char* item = dn + start;
        if (itemLen < 2)
            return false;
        DnItem parsed;
        int typeLen = 1;
        parsed.type += upper(item[0]);
        if (item[1] != '=') {
            parsed.type += upper(item[1]);
            typeLen = 2;
        }
        // CN alone has no room for the equals sign and is refused; C= passes with an empty value.
        if (typeLen >= itemLen || item[typeLen] != '=')
            return false;
        parsed.value.assign(item + typeLen + 1, static_cast<size_t>(itemLen - typeLen - 1));
        items->push_back(std::move(parsed));
        start = end + 1;
    }
    return true;
}

bool equalsValue(const X509_NAME* name, int index, const std::string& value)
{
    // A negative index means there is no such entry and counts as no match, so a failed lookup can
    // be passed straight in.
    return index >= 0 && valueOf(X509_NAME_get_entry(name, index)) == value;
}

/// True for the characters of a PrintableString.
bool isPrintableString(const std::string& value)
{
    for (char c : value)
        if (!isPrintableStringChar(c))
            return false;
    return true;
}

} // namespace

int _X509_NAME2DNString(const X509_NAME* name, char* out, int room, int* outLen)
{
    std::string text;
    if (name == nullptr || !dnText(name, &text))
        return 1;
    return putText(text, out, room, outLen) ? 0 : 1;
}

int _X509_NAME2DNItemString(const X509_NAME* name, char* out, int room, int* outLen)
{
    if (name == nullptr)
        return 1;
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0)
        return 1;
    return putText(valueOf(X509_NAME_get_entry(name, index)), out, room, outLen) ? 0 : 1;
}

int _getdn_xz(const unsigned char* der, unsigned short len, char* out, int room, int* outLen)
{
    bankcert::X509Ptr cert = bankcert::parseCertificate(der, len);
    if (!cert)
        return 1;
    // The subject belongs to cert, so cert must stay alive until the text is written.
    return _X509_NAME2DNString(X509_get_subject_name(cert.get()), out, room, outLen);
}

// The order of the items does not matter, since each is looked up by type. The case of a type is
// ignored, but value bytes must match exactly.
int _compareDN_xz(const unsigned char* der, unsigned short len, const char* dn, int dnLen)
{
    bankcert::X509Ptr cert = bankcert::parseCertificate(der, len);
    if (!cert || dnLen <= 0)
        return 1;
    std::vector<DnItem> items;
    if (!splitDn(dn, dnLen, &items))
        return 1;
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    // Without this count, a subject with extra entries would match a shorter text.
    if (X509_NAME_entry_count(subject) != static_cast<int>(items.size()))
        return 1;
    for (const DnItem& item : items) {
        const int nid = nidOfType(item.type);
        if (nid == NID_undef)
            return 1;
        const int first = X509_NAME_get_index_by_NID(subject, nid, -1);
        if (first < 0)
            return 1;
        // Searching on from first finds a second entry of the type, so two OU items match in
        // either order.
        const int second = X509_NAME_get_index_by_NID(subject, nid, first);
        if (!equalsValue(subject, first, item.value) && !equalsValue(subject, second, item.value))
            return 1;
    }
    return 0;
}

X509_NAME* _DNString2X509_NAME(const char* dn, int dnLen)
{
    if (dn == nullptr || dnLen <= 0)
        return nullptr;
    // Items here may carry any type name, so they are split by hand rather
    // than with the one- or two-letter rule of the comparison.
    std::vector<std::pair<std::string, std::string>> items;
    int start = 0;
    while (start <= dnLen) {
        int end = start;
        while (end < dnLen && dn[end] != ',')
            ++end;
        const std::string item(dn + start, static_cast<size_t>(end - start));
        const size_t eq = item.find('=');
        // Refuses an item without an equals sign or with nothing before it; an empty value is
        // allowed.
        if (item.size() > static_cast<size_t>(kMaxDnItemLen) ||
            items.size() >= static_cast<size_t>(kMaxDnItems) || eq == std::string::npos || eq == 0)
            return nullptr;
        items.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        start = end + 1;
    }

    X509_NAME* name = X509_NAME_new();
    if (name == nullptr)
        return nullptr;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        std::string type;
        for (char c : it->first)
            type += upper(c);
        int nid = nidOfType(type);
        // Falls back to the names and dotted identifiers OpenSSL knows, in the caller's own
        // spelling, because its name lookup is case-sensitive.
        if (nid == NID_undef)
            nid = OBJ_txt2nid(it->first.c_str());
        if (nid == NID_undef) {
            // A raw pointer owns the name, so each failure exit from this loop must free it.
            X509_NAME_free(name);
            return nullptr;
        }
        const std::string& value = it->second;
        // A country of CN becomes a PrintableString and Chinese text a UTF8String. Email is
        // decided before the character check, because @ is not a PrintableString character.
        int stringType = V_ASN1_UTF8STRING;
        if (nid == NID_pkcs9_emailAddress)
            stringType = V_ASN1_IA5STRING;
        else if (isPrintableString(value))
            stringType = V_ASN1_PRINTABLESTRING;
        // The -1 appends the entry and the 0 gives it an RDN of its own, which keeps the order of
        // the loop.
        if (X509_NAME_add_entry_by_NID(name, nid, stringType,
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, 0) != 1) {
            X509_NAME_free(name);
            return nullptr;
        }
    }
    return name;
}

// Covers fewer types than typeOfEntry: email has no case here and takes the default, as an unknown
// nid does. The result is a string literal, so callers must not free it.
const char* _NID2SN(int nid)
{
    switch (nid) {
    case NID_commonName:
        return "CN";
    case NID_countryName:
        return "C";
    case NID_localityName:
        return "L";
    case NID_stateOrProvinceName:
        return "ST";
    case NID_organizationName:
        return "O";
    case NID_organizationalUnitName:
        return "OU";
    default:
        return "";
    }
}

const char* _objectSN2LN(const char*)
{
    return "";
}

const char* _LN2objectSN(const char*)
{
    return "";
}
