// Digests by the library's hash ids.
#pragma once

#include "common/OsslPtr.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace kq::alg {

/// The OpenSSL digest of a hash id, or null for an unknown id.
const EVP_MD* digestOf(int hash);

/// Digest length of a hash id; 0 for an unknown id.
int digestSize(int hash);

/// The DER DigestInfo prefix (everything before the digest bytes) of a hash
/// id, for PKCS#1 v1.5 signature blocks; empty for an unknown id.
std::vector<unsigned char> digestInfoPrefix(int hash);

/// One-shot digest into @p out (room for digestSize(hash)). @retval false unknown id.
bool digest(int hash, const unsigned char* data, size_t len, unsigned char* out);

/// A digest computed in steps.
class DigestContext
{
public:
    /// @retval null unknown id or no memory.
    static std::unique_ptr<DigestContext> create(int hash);

    bool update(const unsigned char* data, size_t len);
    /// @retval digest length, 0 on failure. The context is spent afterwards.
    int finish(unsigned char* out);

private:
    explicit DigestContext(MdCtxPtr ctx) : m_ctx(std::move(ctx)) {}

    MdCtxPtr m_ctx;
};

} // namespace kq::alg
