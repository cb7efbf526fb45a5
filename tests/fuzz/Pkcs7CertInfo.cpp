// The PKCS#7 builders' certificate reading on any input: getcertberinfo and
// both builders take the input as the signer's certificate. A certificate is
// taken or refused, never read past its end; what is taken is copied from
// it, the size query matches the real call, and too little room is refused.
#include "bankapi/der/Pkcs7Builder.h"

#include "bankapi/der/BerCodec.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

bool inside(const std::vector<unsigned char>& all, const unsigned char* part, std::size_t len)
{
    return std::search(all.begin(), all.end(), part, part + len) != all.end();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 17)
        return 0;
    // A copy of exactly the input's size, so a read past it is caught.
    const std::vector<unsigned char> cert(data, data + size);

    unsigned long infoLen = 0;
    const int taken = getcertberinfo(cert.data(), cert.size(), nullptr, 0, &infoLen);
    if (taken == 1) {
        // SEQUENCE { issuer, serial }: at most 4 + 512 + 256 octets, the
        // parts copied from the certificate.
        check(infoLen >= 4 && infoLen <= 4 + pkcs7::kIssuerMax + pkcs7::kSerialMax);
        std::vector<unsigned char> info(infoLen);
        unsigned long written = 0;
        check(getcertberinfo(cert.data(), cert.size(), info.data(), infoLen - 1, &written) == 0);
        check(getcertberinfo(cert.data(), cert.size(), info.data(), infoLen, &written) == 1);
        check(written == infoLen && info[0] == 0x30);
        BerElement outer, issuer, serial;
        check(ber_decode_SEQUENCE(info.data(), infoLen, &outer) == 0 && outer.totalLen == infoLen);
        check(ber_decode_SEQUENCE(outer.content, outer.contentLen, &issuer) == 0);
        check(ber_decode_INTEGER(outer.content + issuer.totalLen,
                                 outer.contentLen - issuer.totalLen, &serial) == 0);
        check(issuer.totalLen + serial.totalLen == outer.contentLen);
        check(inside(cert, outer.content, issuer.totalLen));
        check(inside(cert, outer.content + issuer.totalLen, serial.totalLen));
    }

    // Attached RSA message with the input as the certificate.
    const unsigned char content[] = {0xAA, 0xBB, 0xCC};
    const std::vector<unsigned char> sig(128, 0x5A);
    unsigned long messageLen = 0;
    const int built =
        CreatePKCS7Signature(content, sizeof content, pkcs7::kAttached, cert.data(), cert.size(),
                             nullptr, 128, nullptr, &messageLen, pkcs7::kSha1);
    check(built == taken);
    if (built == 1) {
        std::vector<unsigned char> message(messageLen);
        unsigned long written = messageLen;
        check(CreatePKCS7Signature(content, sizeof content, pkcs7::kAttached, cert.data(),
                                   cert.size(), sig.data(), 128, message.data(), &written,
                                   pkcs7::kSha1) == 1);
        check(written == messageLen);
        check(inside(message, cert.data(), cert.size()));
    }

    // Detached SM2 message: the real size never above the query's, and the
    // query's margin bounded.
    const std::vector<unsigned char> rs(64, 0x01);
    unsigned long sm2Len = 0;
    const int sm2 =
        CreatePKCS7SignatureforSM2(content, sizeof content, pkcs7::kDetached, cert.data(),
                                   cert.size(), nullptr, 64, nullptr, &sm2Len);
    check(sm2 == taken);
    if (sm2 == 1) {
        std::vector<unsigned char> message(sm2Len);
        unsigned long written = sm2Len;
        check(CreatePKCS7SignatureforSM2(content, sizeof content, pkcs7::kDetached, cert.data(),
                                         cert.size(), rs.data(), 64, message.data(),
                                         &written) == 1);
        // Two octets of INTEGER sign at most, and one length octet more in
        // each of the five elements around them that may cross a length form.
        check(written <= sm2Len && sm2Len - written <= 2 + 5);
    }
    return 0;
}
