/*
 * Computes digests chosen by a numeric id and supplies the bytes that precede a digest in a PKCS#1
 * v1.5 signature. A single table pairs each id with an OpenSSL algorithm and its prefix, and the
 * id lookups go through rowOf, so adding a row extends them all. DigestContext covers input that
 * arrives in pieces: create, any number of updates, then one finish.
 */
#include "platform/kqalg/Digest.h"

#include <iterator>

namespace kq::alg {

namespace {

struct HashRow {
    int id;
    const EVP_MD* (*md)();
    // DigestInfo ::= SEQUENCE { AlgorithmIdentifier { OID, NULL }, OCTET STRING digest }
    // up to the digest bytes (RFC 8017, section 9.2, note 1; SM3 from GB/T 32905's OID).
    std::vector<unsigned char> prefix;
};

const std::vector<HashRow>& hashTable()
{
    // Built on the first call and kept until the program ends, so the row pointers that rowOf
    // returns stay valid.
    static const std::vector<HashRow> rows = {
        {2, EVP_sha224,
         {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
          0x04, 0x05, 0x00, 0x04, 0x1c}},
        {3, EVP_md5,
         {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05,
          0x05, 0x00, 0x04, 0x10}},
        {4, EVP_sha1,
         {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04,
          0x14}},
        {5, EVP_sha256,
         {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
          0x01, 0x05, 0x00, 0x04, 0x20}},
        {6, EVP_sha384,
         {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
          0x02, 0x05, 0x00, 0x04, 0x30}},
        {7, EVP_sha512,
         {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
          0x03, 0x05, 0x00, 0x04, 0x40}},
        {8, EVP_sm3,
         {0x30, 0x30, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x83, 0x11,
          0x05, 0x00, 0x04, 0x20}},
    };
    return rows;
}

const HashRow* rowOf(int hash)
{
    for (const HashRow& row : hashTable())
        if (row.id == hash)
            return &row;
    return nullptr;
}

} // namespace

const EVP_MD* digestOf(int hash)
{
    const HashRow* row = rowOf(hash);
    return row ? row->md() : nullptr;
}

int digestSize(int hash)
{
    const EVP_MD* md = digestOf(hash);
    // Zero doubles as the answer for an unknown id, as no listed digest has that length.
    return md ? EVP_MD_get_size(md) : 0;
}

std::vector<unsigned char> digestInfoPrefix(int hash)
{
    const HashRow* row = rowOf(hash);
    return row ? row->prefix : std::vector<unsigned char>{};
}

bool digest(int hash, const unsigned char* data, size_t len, unsigned char* out)
{
    const EVP_MD* md = digestOf(hash);
    if (md == nullptr)
        return false;
    static const unsigned char kNothing = 0;
    // Empty input may come with a null pointer, so a real address is passed in its place.
    return EVP_Digest(len ? data : &kNothing, len, out, nullptr, md, nullptr) == 1;
}

std::unique_ptr<DigestContext> DigestContext::create(int hash)
{
    const EVP_MD* md = digestOf(hash);
    if (md == nullptr)
        return nullptr;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        return nullptr;
    // The constructor is private, which rules out std::make_unique; a context exists only once its
    // initialisation has succeeded.
    return std::unique_ptr<DigestContext>(new DigestContext(std::move(ctx)));
}

bool DigestContext::update(const unsigned char* data, size_t len)
{
    // Empty pieces succeed without reaching OpenSSL, so data may be null for them.
    return len == 0 || EVP_DigestUpdate(m_ctx.get(), data, len) == 1;
}

int DigestContext::finish(unsigned char* out)
{
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(m_ctx.get(), out, &written) != 1)
        return 0;
    return static_cast<int>(written);
}

} // namespace kq::alg
