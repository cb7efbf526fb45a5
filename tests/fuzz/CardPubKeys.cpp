// The card public key conversions on arbitrary blobs: a blob is refused or
// converted, never read past, and the DER written is an RSAPublicKey that
// reads back to the key object handed out for the same blob.
#include "bankapi/cert/CardKeys.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    // A copy of exactly the input's size, so a read past it is caught.
    const std::vector<unsigned char> blob(data, data + size);
    const unsigned char* p = blob.empty() ? nullptr : blob.data();
    const int len = static_cast<int>(size);

    int needed = -1;
    const int queried = _CardPubKey2DERPubKey(p, len, nullptr, 0, &needed);
    EVP_PKEY* key = nullptr;
    const int made = _CardPubKey2RSA(p, len, &key);
    check(made == queried);
    check((key != nullptr) == (made == 0));

    if (queried == 0) {
        check(needed > 0);
        std::vector<unsigned char> der(static_cast<size_t>(needed));
        int got = -1;
        check(_CardPubKey2DERPubKey(p, len, der.data(), needed - 1, &got) == 1 && got == -1);
        check(_CardPubKey2DERPubKey(p, len, der.data(), needed, &got) == 0 && got == needed);
        const unsigned char* q = der.data();
        EVP_PKEY* back = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &q, got);
        check(back != nullptr && q == der.data() + got);
        check(EVP_PKEY_eq(back, key) == 1);
        EVP_PKEY_free(back);
    }
    EVP_PKEY_free(key);

    std::vector<unsigned char> point(66, 0xA5);
    int pointLen = -1;
    const int sm2 = _CardPubKey2DERPubKey_SM2(p, len, point.data(), 65, &pointLen);
    check(sm2 == (size == 64 ? 0 : 1));
    if (sm2 == 0)
        check(pointLen == 65 && point[0] == 0x04);
    check(point[65] == 0xA5);
    return 0;
}
