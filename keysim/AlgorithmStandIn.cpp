/*
 * Adapts the kq::alg cipher, MAC and digest functions to the plain C-style signatures of the
 * algorithm library. Each entry point checks its pointers and lengths, calls kq::alg and turns a
 * refusal or an exception into 0. No state is kept between calls.
 */
#include "keysim/AlgorithmStandIn.h"

#include "platform/kqalg/Digest.h"
#include "platform/kqalg/Mac.h"
#include "platform/kqalg/SymmetricCipher.h"

namespace keysim {

namespace {

int crypt(bool encrypt, int algorithm, int mode, const unsigned char* key, unsigned long keyLen,
          const unsigned char* iv, const unsigned char* in, unsigned long inLen, unsigned char* out)
{
    // A null iv is not refused here; it is passed on to symmCrypt as it is.
    if (key == nullptr || in == nullptr || out == nullptr)
        return 0;
    try {
        return kq::alg::symmCrypt(encrypt, algorithm, mode, key, keyLen, iv, in, inLen, out) ? 1 : 0;
    } catch (...) {
        // Callers know only the int result, so no exception may leave through these signatures.
        return 0;
    }
}

} // namespace

int standInEncrypt(int algorithm, int mode, const unsigned char* key, unsigned long keyLen, int,
                   const unsigned char* iv, const unsigned char* in, unsigned long inLen,
                   unsigned char* out)
{
    return crypt(true, algorithm, mode, key, keyLen, iv, in, inLen, out);
}

int standInDecrypt(int algorithm, int mode, const unsigned char* key, unsigned long keyLen, int,
                   const unsigned char* iv, const unsigned char* in, unsigned long inLen,
                   unsigned char* out)
{
    return crypt(false, algorithm, mode, key, keyLen, iv, in, inLen, out);
}

int standInDesMac(const unsigned char* key, const unsigned char* iv, const unsigned char* data,
                  int len, unsigned char* mac)
{
    // Null data is accepted only with length 0. A negative len must stop here, since the cast to
    // size_t would turn -1 into a huge length.
    if (key == nullptr || mac == nullptr || len < 0 || (data == nullptr && len != 0))
        return 0;
    try {
        return kq::alg::retailMac(key, iv, data, static_cast<size_t>(len), mac) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int standInHash(int hash, const unsigned char* data, int len, unsigned char* out)
{
    if (out == nullptr || len < 0 || (data == nullptr && len != 0))
        return 0;
    try {
        // Success answers the digest length, not 1 as the other functions do.
        return kq::alg::digest(hash, data, static_cast<size_t>(len), out) ? kq::alg::digestSize(hash)
                                                                          : 0;
    } catch (...) {
        return 0;
    }
}

} // namespace keysim
