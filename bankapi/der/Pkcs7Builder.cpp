/*
 * Builds PKCS#7 signed messages around a finished signature, in an RSA and an SM2 variant, with
 * the data attached, detached or left out altogether. Sizes are computed from the innermost
 * element outwards, then a DerWriter writes the same structure front to back, so every size
 * formula must match its writing code. The two Create functions check their arguments, size the
 * signerInfos and let signedData wrap them; the getber functions build single parts. Results are 1
 * for success and 0 for failure, and where a null output is accepted it asks for the size only.
 */
#include "bankapi/der/Pkcs7Builder.h"

#include "bankapi/der/BerCodec.h"
#include "bankapi/der/DerWriter.h"
#include "bankapi/der/Sm2Signature.h"
#include "common/loglibfun.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

using namespace pkcs7;

namespace {

const char* const kTag = "NPAPI";

// berlen writes at most four length octets: no content may reach 2^32.
constexpr uint64_t kContentLimit = 0xFFFFFFFFu;

// A view of constant DER octets that are copied into messages unchanged. It does not own them, so
// the array behind it must outlive it.
struct Template
{
    const unsigned char* der;
    uint64_t len;
};

// Takes the array by reference so that its length comes from the type and cannot differ from the
// data.
template <std::size_t N> constexpr Template tpl(const unsigned char (&der)[N])
{
    return Template{der, N};
}

void putTemplate(DerWriter& w, const Template& t)
{
    w.put(t.der, t.len);
}

// The digest algorithm of a hash selector; the fallback is for
// getbersignerinfo, which takes any other value as MD5.
bool digestAlgorithm(int hash, Template* out)
{
    switch (hash) {
    case kMd5: *out = tpl(kMd5Algorithm); return true;
    case kSha1: *out = tpl(kSha1Algorithm); return true;
    case kSha256: *out = tpl(kSha256Algorithm); return true;
    case kSha384: *out = tpl(kSha384Algorithm); return true;
    case kSha512: *out = tpl(kSha512Algorithm); return true;
    default: return false;
    }
}

// The certificate as one SEQUENCE whose header states exactly certLen, in
// one of the forms the keys' certificates take (30 81, 30 82, 30 83). The
// length is never taken from the header alone: a short buffer would be read
// past its end.
bool certificateElement(const unsigned char* cert, unsigned long certLen, BerElement* out)
{
    // Three octets are the least that let cert[1] be read and a long form follow. The range test
    // also refuses the short form, which ber_decode_SEQUENCE alone would accept.
    if (cert == nullptr || certLen < 3 || cert[0] != 0x30 || cert[1] < 0x81 || cert[1] > 0x83)
        return false;
    // Demanding equality refuses octets after the certificate as well as a truncated one.
    return ber_decode_SEQUENCE(cert, certLen, out) == 0 && out->totalLen == certLen;
}

// issuer and serialNumber of a certificate, as elements in place.
bool issuerAndSerial(const unsigned char* cert, unsigned long certLen, BerElement* issuer,
                     BerElement* serial)
{
    // The fields are walked in the order the certificate stores them: version, serialNumber,
    // signature, issuer. Both results point into cert, and serial may already be filled when a
    // later field fails.
    BerElement certificate;
    BerElement tbs;
    if (!certificateElement(cert, certLen, &certificate) ||
        ber_decode_SEQUENCE(certificate.content, certificate.contentLen, &tbs) != 0)
        return false;
    const unsigned char* at = tbs.content;
    uint64_t left = tbs.contentLen;
    // Moves past a decoded element. The decoder was given left as its limit, so totalLen cannot
    // exceed it and left cannot wrap.
    auto step = [&](const BerElement& e) {
        at += e.totalLen;
        left -= e.totalLen;
    };
    // version [0] EXPLICIT INTEGER, absent in v1 certificates. A0 03 holds
    // exactly an INTEGER of one octet.
    if (left >= 2 && at[0] == 0xA0 && at[1] == 0x03) {
        at += 2;
        left -= 2;
        BerElement version;
        // The wrapper announced three octets, so the INTEGER must fill them exactly, as in A0 03
        // 02 01 02. An A0 of another length does not enter this branch and fails at the serial
        // number, where tag 02 is required.
        if (ber_decode_INTEGER(at, left, &version) != 0 || version.totalLen != 3)
            return false;
        step(version);
    }
    BerElement signature;
    // The limit covers the whole element, tag and length octets included; the same holds for the
    // issuer below.
    if (ber_decode_INTEGER(at, left, serial) != 0 || serial->totalLen > kSerialMax)
        return false;
    step(*serial);
    // This algorithm field is decoded only to find where the issuer starts.
    if (ber_decode_SEQUENCE(at, left, &signature) != 0)
        return false;
    step(signature);
    return ber_decode_SEQUENCE(at, left, issuer) == 0 && issuer->totalLen <= kIssuerMax;
}

// The decoders return the content, but issuer and serial are copied with their headers. The
// difference of the two lengths is the header: 270 - 266 steps back 4 octets.
const unsigned char* elementStart(const BerElement& e)
{
    return e.content - (e.totalLen - e.contentLen);
}

// The attached contentInfo's size and its writing.
uint64_t attachedContentInfoContent(const Template& type, uint64_t dataLen)
{
    // The data sits in an OCTET STRING inside a [0] wrapper, hence the nested call: 200 octets
    // become 203, then 206, and the type is added to that.
    return type.len + berElementSize(berElementSize(dataLen));
}

void writeAttachedContentInfo(DerWriter& w, const Template& type, const unsigned char* data,
                              uint64_t dataLen)
{
    w.header(0x30, attachedContentInfoContent(type, dataLen));
    putTemplate(w, type);
    w.header(0xA0, berElementSize(dataLen));
    w.header(0x04, dataLen);
    w.put(data, dataLen);
}

// Builds a standalone contentInfo, or only sizes it when out is null. *outLen is written on
// success only, so a room that is too small does not report the size needed.
int contentInfo(const Template& type, const unsigned char* data, unsigned long dataLen,
                unsigned char* out, unsigned long room, unsigned long* outLen)
{
    if (outLen == nullptr || (data == nullptr && dataLen > 0) || dataLen > kContentLimit)
        return 0;
    const uint64_t content = attachedContentInfoContent(type, dataLen);
    // The headers can lift data just under the limit over it, so the sum is tested again.
    if (content > kContentLimit)
        return 0;
    const uint64_t size = berElementSize(content);
    if (out != nullptr) {
        DerWriter w(out, room);
        writeAttachedContentInfo(w, type, data, dataLen);
        if (!w.ok())
            return 0;
    }
    *outLen = size;
    return 1;
}

// SET { SignerInfo } with the given algorithms and encryptedDigest content;
// a null out only sizes it (the signature is then not read).
int signerInfos(const Template& digest, const Template& signatureAlgorithm,
                const unsigned char* encrypted, uint64_t encryptedLen, const unsigned char* cert,
                unsigned long certLen, unsigned char* out, unsigned long room,
                unsigned long* outLen)
{
    // The first getcertberinfo call only sizes the issuer and serial, because the enclosing
    // headers must state their length before they are written. It also rejects an unusable
    // certificate before any output.
    unsigned long issuerSerial = 0;
    if (outLen == nullptr || getcertberinfo(cert, certLen, nullptr, 0, &issuerSerial) != 1 ||
        encryptedLen > kContentLimit)
        return 0;
    // The sum must list the same parts that are written below. A signature of 256 octets
    // contributes 1 + 3 + 256 = 260.
    const uint64_t content = sizeof kVersion1 + issuerSerial + digest.len + signatureAlgorithm.len +
                             berElementSize(encryptedLen);
    // The inner call adds the SEQUENCE header, the outer one the SET header.
    const uint64_t size = berElementSize(berElementSize(content));
    if (out != nullptr) {
        // Tested only when writing, so a size query may pass a null signature.
        if (encrypted == nullptr)
            return 0;
        DerWriter w(out, room);
        w.header(0x31, berElementSize(content));
        w.header(0x30, content);
        putTemplate(w, tpl(kVersion1));
        // Stays 0 if getcertberinfo fails or is skipped, and the writer has then failed, so the
        // advance below moves nothing.
        unsigned long written = 0;
        if (w.ok() && getcertberinfo(cert, certLen, w.cursor(), w.left(), &written) != 1)
            w.fail();
        w.advance(written);
        putTemplate(w, digest);
        putTemplate(w, signatureAlgorithm);
        w.header(0x04, encryptedLen);
        w.put(encrypted, encryptedLen);
        if (!w.ok())
            return 0;
    }
    *outLen = size;
    return 1;
}

// The log calls print with %d, so a length above INT_MAX is capped instead of turning negative.
int logLength(uint64_t len)
{
    return len > INT_MAX ? INT_MAX : static_cast<int>(len);
}

// What differs between the RSA and the SM2 message.
struct Flavour
{
    Template signedDataType;
    Template dataType;
    // Goes into the message's set of digest algorithms. The SignerInfo carries its own copy, and
    // the callers must use the same algorithm for both.
    Template digest;
    bool logs;
};

// Modes 1 and 2 around finished signerInfos. writeSigners puts them at the
// writer's position (null out: not called).
template <typename WriteSigners>
int signedData(const Flavour& f, const unsigned char* data, unsigned long dataLen, int mode,
               const unsigned char* cert, unsigned long certLen, uint64_t signersLen,
               WriteSigners writeSigners, unsigned char* out, unsigned long* outLen)
{
    // The length limit holds in both modes, although detached data is neither read nor written.
    if (dataLen > kContentLimit || (mode == kAttached && data == nullptr && dataLen > 0))
        return 0;
    // Detached content keeps only the type identifier, without the [0] wrapper and the data.
    const uint64_t contentInfoLen =
        mode == kAttached ? berElementSize(attachedContentInfoContent(f.dataType, dataLen))
                          : berElementSize(f.dataType.len);
    // Version, digest set, contentInfo, certificates and signerInfos, in the order they are
    // written. The certificate is sized with one header because it sits whole inside a [0]
    // element.
    const uint64_t signedContent = sizeof kVersion1 + berElementSize(f.digest.len) +
                                   contentInfoLen + berElementSize(certLen) + signersLen;
    // Each layer adds its own header: a signedContent of 1000 makes this 1004 and explicitElement
    // 1008.
    const uint64_t signedElement = berElementSize(signedContent);
    const uint64_t explicitElement = berElementSize(signedElement);
    const uint64_t outerContent = f.signedDataType.len + explicitElement;
    if (outerContent > kContentLimit)
        return 0;
    const uint64_t total = berElementSize(outerContent);
    if (f.logs) {
        LogA(kTag, __LINE__, 0, "Line %d pksc7datalen=%d", __LINE__, logLength(signedContent));
        LogA(kTag, __LINE__, 0, "Line %d cberpksc7len=%d", __LINE__, logLength(signedElement));
        LogA(kTag, __LINE__, 0, "Line %d cbtmpdata1=%d", __LINE__, logLength(explicitElement));
        LogA(kTag, __LINE__, 0, "Line %d cbtmpdata1=%d", __LINE__, logLength(explicitElement));
        LogA(kTag, __LINE__, 0, "Line %d cSignedMsg=%d", __LINE__, logLength(total));
    }
    // On entry *outLen is the room in out. If that is too small, it is replaced by the size needed
    // so the caller can retry; with a null out it is not read.
    if (out != nullptr && *outLen < total) {
        *outLen = total;
        return 0;
    }
    if (out != nullptr) {
        // The writer is limited to the computed size, not to the caller's room, so a formula that
        // is too small makes it fail.
        DerWriter w(out, total);
        w.header(0x30, outerContent);
        putTemplate(w, f.signedDataType);
        w.header(0xA0, signedElement);
        w.header(0x30, signedContent);
        putTemplate(w, tpl(kVersion1));
        w.header(0x31, f.digest.len);
        putTemplate(w, f.digest);
        if (mode == kAttached) {
            writeAttachedContentInfo(w, f.dataType, data, dataLen);
        } else {
            w.header(0x30, f.dataType.len);
            putTemplate(w, f.dataType);
        }
        w.header(0xA0, certLen);
        w.put(cert, certLen);
        // The signerInfos come last, so the room left here is exactly signersLen when the sizes
        // agree.
        if (w.ok() && !writeSigners(w.cursor(), w.left()))
            w.fail();
        w.advance(signersLen);
        // Catches the opposite mismatch, a formula larger than what was written, which would leave
        // unset octets at the end.
        if (!w.ok() || w.written() != total)
            return 0;
    }
    *outLen = total;
    return 1;
}

// Mode 3: the signature alone.
int bareSignature(const unsigned char* signature, long sigLen, unsigned char* out,
                  unsigned long* outLen)
{
    // The callers have already refused a null outLen and a sigLen below 1, which the casts here
    // rely on.
    if (out != nullptr) {
        if (signature == nullptr)
            return 0;
        if (*outLen < static_cast<unsigned long>(sigLen)) {
            *outLen = static_cast<unsigned long>(sigLen);
            return 0;
        }
        std::memcpy(out, signature, static_cast<std::size_t>(sigLen));
    }
    *outLen = static_cast<unsigned long>(sigLen);
    return 1;
}

// The minimal DER of r || s. A size query takes r and s with their first
// bit set, the longest form.
bool sm2Der(const unsigned char* rs, unsigned char der[kSm2DerSignatureMax], unsigned long* derLen)
{
    // rs holds r and s in two halves of equal length, r first.
    return der_encode_SM2Sig(rs, kSm2RawSignatureSize / 2, rs + kSm2RawSignatureSize / 2,
                             kSm2RawSignatureSize / 2, der, kSm2DerSignatureMax, derLen) == 0;
}

} // namespace

// Builds the issuer and serial pair that names the signer's certificate. Both elements are copied
// octet for octet, so they match the certificate's own encoding.
int getcertberinfo(const unsigned char* cert, unsigned long certLen, unsigned char* out,
                   unsigned long room, unsigned long* outLen)
{
    BerElement issuer;
    BerElement serial;
    if (outLen == nullptr || !issuerAndSerial(cert, certLen, &issuer, &serial))
        return 0;
    const uint64_t content = issuer.totalLen + serial.totalLen;
    if (out != nullptr) {
        DerWriter w(out, room);
        w.header(0x30, content);
        // The issuer goes first here, although the certificate stores the serial number before it.
        w.put(elementStart(issuer), issuer.totalLen);
        w.put(elementStart(serial), serial.totalLen);
        if (!w.ok())
            return 0;
    }
    *outLen = berElementSize(content);
    return 1;
}

int getbersignerinfo(const unsigned char* signature, long sigLen, const unsigned char* cert,
                     unsigned long certLen, unsigned char* out, unsigned long room,
                     unsigned long* outLen, int hash)
{
    Template digest;
    if (!digestAlgorithm(hash, &digest) || hash == kMd5)
        digest = tpl(kMd5Algorithm);
    // Must come before the cast below, which would turn a negative length into a huge one.
    if (sigLen < 1)
        return 0;
    return signerInfos(digest, tpl(kRsaEncryptionAlgorithm), signature,
                       static_cast<uint64_t>(sigLen), cert, certLen, out, room, outLen);
}

// Takes the raw r and s and stores them as DER. A null out is refused, so this function answers no
// size query; CreatePKCS7SignatureforSM2 calls signerInfos directly for that.
int getbersignerinfoforsm2(const unsigned char* signature, long sigLen, const unsigned char* cert,
                           unsigned long certLen, unsigned char* out, unsigned long room,
                           unsigned long* outLen)
{
    if (out == nullptr || outLen == nullptr) {
        LogA(kTag, __LINE__, 0, "Line %d, psignerberinfo or plen is NULL", __LINE__);
        return 0;
    }
    // The DER form varies in length with r and s, so derLen, not the array size, goes into the
    // SignerInfo.
    unsigned char der[kSm2DerSignatureMax];
    unsigned long derLen = 0;
    if (signature == nullptr || sigLen != kSm2RawSignatureSize || !sm2Der(signature, der, &derLen))
        return 0;
    return signerInfos(tpl(kSm3Algorithm), tpl(kSm2SignatureAlgorithm), der, derLen, cert, certLen,
                       out, room, outLen);
}

// Differs from the SM2 variant below only in the type identifier; contentInfo does the checks and
// the writing.
int getberdatainfo(const unsigned char* data, unsigned long dataLen, unsigned char* out,
                   unsigned long room, unsigned long* outLen)
{
    return contentInfo(tpl(kDataOid), data, dataLen, out, room, outLen);
}

int getberdatainfoforsm2(const unsigned char* data, unsigned long dataLen, unsigned char* out,
                         unsigned long room, unsigned long* outLen)
{
    return contentInfo(tpl(kSm2DataOid), data, dataLen, out, room, outLen);
}

int CreatePKCS7Signature(const unsigned char* data, unsigned long dataLen, int mode,
                         const unsigned char* cert, unsigned long certLen,
                         const unsigned char* signature, long sigLen, unsigned char* out,
                         unsigned long* outLen, int hash)
{
    Template digest;
    // An unknown hash is refused here in every mode, without the MD5 fallback of getbersignerinfo.
    if (!digestAlgorithm(hash, &digest) || outLen == nullptr || sigLen < 1)
        return 0;
    // This mode returns before the data and the certificate are looked at, so neither has to be
    // valid.
    if (mode == kBare)
        return bareSignature(signature, sigLen, out, outLen);
    if (mode != kAttached && mode != kDetached)
        return 0;
    BerElement certificate;
    // The size depends on sigLen but not on the signature's octets, so null can be passed and a
    // size query gives the exact length.
    unsigned long signersLen = 0;
    if (!certificateElement(cert, certLen, &certificate) ||
        getbersignerinfo(nullptr, sigLen, cert, certLen, nullptr, 0, &signersLen, hash) != 1)
        return 0;
    if (out != nullptr && signature == nullptr)
        return 0;
    // Builds the signerInfos directly in the output. Comparing with signersLen makes sure the
    // second pass gives the length that the outer headers already state.
    auto writeSigners = [&](unsigned char* at, uint64_t room) {
        unsigned long written = 0;
        return getbersignerinfo(signature, sigLen, cert, certLen, at, room, &written, hash) == 1 &&
               written == signersLen;
    };
    const Flavour rsa{tpl(kSignedDataOid), tpl(kDataOid), digest, false};
    return signedData(rsa, data, dataLen, mode, cert, certLen, signersLen, writeSigners, out,
                      outLen);
}

int CreatePKCS7SignatureforSM2(const unsigned char* data, unsigned long dataLen, int mode,
                               const unsigned char* cert, unsigned long certLen,
                               const unsigned char* signature, long sigLen, unsigned char* out,
                               unsigned long* outLen)
{
    LogA(kTag, __LINE__, 0, "detachedMode = %d", mode);
    if (mode != kAttached && mode != kDetached && mode != kBare)
        return 0;
    // The raw signature has one fixed length, so any other is refused, in bare mode too.
    if (outLen == nullptr || sigLen != kSm2RawSignatureSize)
        return 0;
    if (mode == kBare)
        return bareSignature(signature, sigLen, out, outLen);
    if (mode == kDetached)
        LogA(kTag, __LINE__, 0, "Line %d pPlainText=%B", __LINE__, data,
             logLength(data != nullptr ? dataLen : 0));
    BerElement certificate;
    if (!certificateElement(cert, certLen, &certificate)) {
        LogA(kTag, __LINE__, 0, "pkcs7 %d: return FALSE", __LINE__);
        return 0;
    }
    // A size query sizes the SignerInfo for the longest signature.
    unsigned char longest[kSm2RawSignatureSize] = {};
    // DER puts a zero octet before an INTEGER whose first bit is set, to keep it positive. Setting
    // that bit in r and in s therefore gives the longest encoding.
    longest[0] = 0x80;
    longest[kSm2RawSignatureSize / 2] = 0x80;
    // A size query thus returns an upper bound. The writing call uses the real signature and may
    // store a smaller *outLen.
    const unsigned char* rs = out != nullptr ? signature : longest;
    if (rs == nullptr)
        return 0;
    // The vector below may throw when memory runs out; the handler turns that into the ordinary
    // failure result.
    try {
        unsigned char der[kSm2DerSignatureMax];
        unsigned long derLen = 0;
        unsigned long signersLen = 0;
        if (!sm2Der(rs, der, &derLen) ||
            signerInfos(tpl(kSm3Algorithm), tpl(kSm2SignatureAlgorithm), der, derLen, cert, certLen,
                        nullptr, 0, &signersLen) != 1)
            return 0;
        // The signerInfos are built in a buffer of their own, in a size query too, so they can be
        // logged before the message is assembled.
        std::vector<unsigned char> signers(signersLen);
        unsigned long written = 0;
        // Encodes rs a second time. The same input gives the same DER, so a length other than
        // signersLen means the two passes disagree.
        if (getbersignerinfoforsm2(rs, sigLen, cert, certLen, signers.data(), signers.size(),
                                   &written) != 1 ||
            written != signersLen)
            return 0;
        LogA(kTag, __LINE__, 0, "Line %d pbsignerberinfo=%B, cbsignerlen=%d", __LINE__,
             signers.data(), logLength(signersLen), logLength(signersLen));
        // Only copies the finished octets. The lambda refers to signers, which stays alive until
        // signedData returns.
        auto writeSigners = [&](unsigned char* at, uint64_t room) {
            if (room < signers.size())
                return false;
            std::memcpy(at, signers.data(), signers.size());
            return true;
        };
        // Names the same digest as the signerInfos above and turns on the size logging in
        // signedData.
        const Flavour sm2{tpl(kSm2SignedDataOid), tpl(kSm2DataOid), tpl(kSm3Algorithm), true};
        return signedData(sm2, data, dataLen, mode, cert, certLen, signersLen, writeSigners, out,
                          outLen);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}
