#include "bankapi/der/Sm2Der.h"

#include "bankapi/der/BerCodec.h"
#include "bankapi/der/DerWriter.h"
#include "bankapi/der/Sm2Signature.h"
#include "bankapi/util/PrintableString.h"

#include <climits>
#include <cstdint>
#include <cstring>

// The challenge password of dual requests is a build setting (6 characters
// of the PrintableString alphabet, checked when the build is configured).
#ifndef KQ_BANK_REQ_CHALLENGE_PASSWORD
#error "KQ_BANK_REQ_CHALLENGE_PASSWORD must be defined by the build"
#endif

namespace {

constexpr int kCoordSize = 32;
constexpr int kHashSize = 32;
constexpr int kKeySize = 64;           // X || Y
constexpr size_t kCommonNameSize = 16; // the body's lengths hold for this only
constexpr size_t kPasswordSize = 6;

static_assert(sizeof(KQ_BANK_REQ_CHALLENGE_PASSWORD) - 1 == kPasswordSize,
              "the challenge password has 6 characters");

// Walks the content of one SEQUENCE: each element must end inside it.
class SequenceReader
{
public:
    explicit SequenceReader(const BerElement& sequence)
        : m_at(sequence.content), m_left(sequence.contentLen)
    {}

    int next(int (*decode)(const unsigned char*, uint64_t, BerElement*), BerElement* element)
    {
        const int rc = decode(m_at, m_left, element);
        if (rc == 0) {
            m_at += element->totalLen;
            m_left -= element->totalLen;
        }
        return rc;
    }

    bool atEnd() const { return m_left == 0; }

private:
    const unsigned char* m_at;
    uint64_t m_left;
};

// Decodes the outer SEQUENCE of a caller's structure.
int outerSequence(const unsigned char* der, int derLen, BerElement* sequence)
{
    if (der == nullptr || derLen <= 0)
        return 1;
    return ber_decode_SEQUENCE(der, static_cast<uint64_t>(derLen), sequence);
}

// An SM2 coordinate as INTEGER content: 1 to 32 octets of the value, or 33
// whose first is the sign octet 00. Encoders drop leading zero octets, so a
// short coordinate is an ordinary (if rare) value.
bool coordinate(const BerElement& integer, unsigned char out[kCoordSize])
{
    const unsigned char* value = integer.content;
    uint64_t len = integer.contentLen;
    if (len == kCoordSize + 1 && value[0] == 0x00) {
        ++value;
        --len;
    }
    if (len < 1 || len > kCoordSize)
        return false;
    std::memset(out, 0, kCoordSize);
    std::memcpy(out + kCoordSize - len, value, len);
    return true;
}

bool isDualCommonName(const char* name)
{
    if (name == nullptr)
        return false;
    size_t len = 0;
    for (; len <= kCommonNameSize && name[len] != '\0'; ++len)
        if (!isPrintableStringChar(name[len]))
            return false;
    return len == kCommonNameSize;
}

// The dual request body around its variable parts; every length holds for a
// common name of 16 characters.
// clang-format off
constexpr unsigned char kBodyHead[] = {
    0x30, 0x82, 0x01, 0x35,                         // CertificationRequestInfo (309)
    0x02, 0x01, 0x00,                               // version 0
    0x30, 0x1B, 0x31, 0x19, 0x30, 0x17,             // subject: one RDN
    0x06, 0x03, 0x55, 0x04, 0x03,                   //   commonName
    0x13, 0x10,                                     //   PrintableString (16)
};
constexpr unsigned char kKeyInfoHead[] = {
    0x30, 0x59, 0x30, 0x13,                         // subjectPublicKeyInfo
    0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, // id-ecPublicKey
    0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D, // SM2 curve 1.2.156.10197.1.301
    0x03, 0x42, 0x00, 0x04,                         // BIT STRING, uncompressed X || Y
};
// The attributes are written SEQUENCE { type, value }, without the SET
// around the value: the form the CA reads.
constexpr unsigned char kPasswordHead[] = {
    0xA0, 0x81, 0xB7,                               // attributes [0]
    0x30, 0x13,
    0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x07, // challengePassword
    0x13, 0x06,                                     // PrintableString (6)
};
constexpr unsigned char kSecondKeyHead[] = {
    0x30, 0x81, 0x9F,
    0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x3F, // 1.2.840.113549.1.9.63
    0x04, 0x81, 0x91, 0x30, 0x81, 0x8E,             // OCTET STRING { SEQUENCE {
    0x02, 0x01, 0x01,                               //   INTEGER 1,
    0x04, 0x81, 0x88,                               //   OCTET STRING (136):
    0x00, 0xB4, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, //   then X, 32 zeros, Y, 32 zeros } }
};
// clang-format on
static_assert(sizeof kBodyHead + kCommonNameSize + sizeof kKeyInfoHead + kKeySize +
                      sizeof kPasswordHead + kPasswordSize + sizeof kSecondKeyHead +
                      4 * kCoordSize ==
                  static_cast<size_t>(kSm2ReqBodySize),
              "the body's pieces make 313 octets");

// SM2 with SM3 (1.2.156.10197.1.501), NULL parameter.
constexpr unsigned char kSm2WithSm3[] = {0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                                         0xCF, 0x55, 0x01, 0x83, 0x75, 0x05, 0x00};

} // namespace

int ber_Decode_SM2CipherData(const unsigned char* der, int derLen, unsigned char* out, int room,
                             int* outLen)
{
    BerElement sequence;
    int rc = outerSequence(der, derLen, &sequence);
    if (rc != 0)
        return rc;
    SequenceReader reader(sequence);
    BerElement x, y, hash, cipher;
    if ((rc = reader.next(ber_decode_INTEGER, &x)) != 0 ||
        (rc = reader.next(ber_decode_INTEGER, &y)) != 0 ||
        (rc = reader.next(ber_decode_OCTET_STRING, &hash)) != 0 ||
        (rc = reader.next(ber_decode_OCTET_STRING, &cipher)) != 0)
        return rc;
    if (!reader.atEnd())
        return 1;

    unsigned char head[kSm2CipherHeadSize];
    if (!coordinate(x, head) || !coordinate(y, head + kCoordSize) ||
        hash.contentLen != static_cast<uint64_t>(kHashSize) || outLen == nullptr)
        return 6;
    std::memcpy(head + 2 * kCoordSize, hash.content, kHashSize);

    // derLen bounds the cipher, so the sum fits an int.
    const int size = kSm2CipherHeadSize + static_cast<int>(cipher.contentLen);
    *outLen = size;
    if (out == nullptr)
        return 0;
    if (room < size)
        return 6;
    std::memcpy(out, head, sizeof head);
    std::memcpy(out + kSm2CipherHeadSize, cipher.content, cipher.contentLen);
    return 0;
}

int ber_Decode_SM2EncryptedPrivateKeyCFCA(const unsigned char* der, int derLen, unsigned char* out,
                                          int room, int* outLen)
{
    BerElement sequence;
    int rc = outerSequence(der, derLen, &sequence);
    if (rc != 0)
        return rc;
    SequenceReader reader(sequence);
    BerElement version, envelope;
    if ((rc = reader.next(ber_decode_INTEGER, &version)) != 0 ||
        (rc = reader.next(ber_decode_OCTET_STRING, &envelope)) != 0)
        return rc;
    if (!reader.atEnd())
        return 1;
    if (outLen == nullptr)
        return 6;

    const int size = static_cast<int>(envelope.contentLen);
    *outLen = size;
    if (out == nullptr)
        return 0;
    if (room < size)
        return 6;
    std::memcpy(out, envelope.content, envelope.contentLen);
    return 0;
}

int _makeDERReqToBeSigned_SM2(const char* commonName, const unsigned char* signKey,
                              const unsigned char* encKey, unsigned char* out, int room,
                              int* outLen)
{
    if (!isDualCommonName(commonName) || signKey == nullptr || encKey == nullptr ||
        outLen == nullptr)
        return 6;
    *outLen = kSm2ReqBodySize;
    if (out == nullptr)
        return 0;
    if (room < kSm2ReqBodySize)
        return 6;

    DerWriter w(out, static_cast<uint64_t>(room));
    w.put(kBodyHead, sizeof kBodyHead);
    w.put(commonName, kCommonNameSize);
    w.put(kKeyInfoHead, sizeof kKeyInfoHead);
    w.put(signKey, kKeySize);
    w.put(kPasswordHead, sizeof kPasswordHead);
    w.put(KQ_BANK_REQ_CHALLENGE_PASSWORD, kPasswordSize);
    w.put(kSecondKeyHead, sizeof kSecondKeyHead);
    w.put(encKey, kCoordSize);
    w.zeros(kCoordSize);
    w.put(encKey + kCoordSize, kCoordSize);
    w.zeros(kCoordSize);
    return w.ok() && w.written() == static_cast<uint64_t>(kSm2ReqBodySize) ? 0 : 6;
}

int _makeDERReq_SM2_X(const unsigned char* body, int bodyLen, const unsigned char* signature,
                      unsigned char* out, int room, int* outLen)
{
    BerElement bodySequence;
    if (body == nullptr || bodyLen <= 0 || outLen == nullptr ||
        ber_decode_SEQUENCE(body, static_cast<uint64_t>(bodyLen), &bodySequence) != 0 ||
        bodySequence.totalLen != static_cast<uint64_t>(bodyLen))
        return 6;

    const uint64_t fixedContent = static_cast<uint64_t>(bodyLen) + sizeof kSm2WithSm3 + 3;
    if (out == nullptr) {
        // The largest signature: r and s with their top bit set.
        const uint64_t total = berElementSize(fixedContent + kSm2DerSignatureMax);
        if (total > INT_MAX)
            return 6;
        *outLen = static_cast<int>(total);
        return 0;
    }
    if (signature == nullptr)
        return 6;

    unsigned char sig[kSm2DerSignatureMax];
    unsigned long sigLen = 0;
    if (der_encode_SM2Sig(signature, kCoordSize, signature + kCoordSize, kCoordSize, sig,
                          sizeof sig, &sigLen) != 0)
        return 6;
    const uint64_t contentLen = fixedContent + sigLen;
    const uint64_t total = berElementSize(contentLen);
    if (total > INT_MAX)
        return 6;
    *outLen = static_cast<int>(total);
    if (room < *outLen)
        return 6;

    DerWriter w(out, static_cast<uint64_t>(room));
    w.header(0x30, contentLen);
    w.put(body, static_cast<uint64_t>(bodyLen));
    w.put(kSm2WithSm3, sizeof kSm2WithSm3);
    // BIT STRING with one length octet (the signature has at most 72) and no
    // unused bits.
    w.put({0x03, static_cast<unsigned char>(sigLen + 1), 0x00});
    w.put(sig, sigLen);
    return w.ok() && w.written() == total ? 0 : 6;
}
