#include "keysim/MessageSigning.h"

#include "platform/kqalg/Digest.h"
#include "platform/kqalg/RsaOps.h"
#include "platform/kqalg/Sm2.h"

#include <cstring>

namespace keysim {
namespace signing {

bool rsaSign(const AsymmetricKey& key, int hashId, const uint8_t* msg, size_t n, std::vector<uint8_t>& sig)
{
    const int size = kq::alg::digestSize(hashId);
    if (!key.isRsa() || size <= 0)
        return false;
    std::vector<uint8_t> digest(static_cast<size_t>(size));
    SecretBytes block(key.blockBytes());
    if (!kq::alg::digest(hashId, msg, n, digest.data()) ||
        !kq::alg::pkcs1SignatureBlock(hashId, digest.data(), digest.size(), block.size(), block.data()))
        return false;
    SecretBytes out;
    if (!key.rsaPrivate(block.data(), block.size(), out))
        return false;
    sig = out.bytes();
    return true;
}

bool sm2Z(const AsymmetricKey& key, uint8_t* z)
{
    if (key.isRsa())
        return false;
    const std::vector<uint8_t> file = key.publicFile();
    if (file.size() != AsymmetricKey::kSm2PublicFileBytes)
        return false;
    // X at offset 2, Y at 36 (see AsymmetricKey).
    return kq::alg::sm2Za(file.data() + 2, file.data() + 36, z);
}

bool sm2Sign(const AsymmetricKey& key, const uint8_t* msg, size_t n, std::vector<uint8_t>& rs)
{
    uint8_t e[32];
    if (key.isRsa() || !kq::alg::digest(kSm3, msg, n, e))
        return false;
    rs.assign(AsymmetricKey::kSm2SignatureBytes, 0);
    return key.sm2Sign(e, rs.data());
}

bool startsWithZ(const AsymmetricKey& key, const uint8_t* msg, size_t n)
{
    uint8_t z[kZBytes];
    return n >= kZBytes && sm2Z(key, z) && std::memcmp(z, msg, kZBytes) == 0;
}

} // namespace signing
} // namespace keysim
