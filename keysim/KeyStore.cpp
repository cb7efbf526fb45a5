#include "keysim/KeyStore.h"

#include "keysim/TextCodec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vector>

namespace keysim {

namespace {

// A DER RSA-2048 private key stays well below this.
constexpr size_t kMaxPrivateForm = 4096;

} // namespace

void KeyStore::Digest::Free::operator()(evp_md_ctx_st* ctx) const
{
    EVP_MD_CTX_free(ctx);
}

void KeyStore::Digest::clear()
{
    ctx.reset();
    fed = 0;
    tail.clear();
}

const KeyStore::Entry* KeyStore::pair(uint8_t id) const
{
    const auto it = m_pairs.find(id);
    return it == m_pairs.end() ? nullptr : &it->second;
}

const AsymmetricKey* KeyStore::privateKey(uint8_t id) const
{
    const AsymmetricKey* key = nullptr;
    if (id == kTemporaryId) {
        key = m_temporary.get();
    } else if (const Entry* e = pair(id)) {
        key = e->key.get();
    }
    return key != nullptr && key->hasPrivate() ? key : nullptr;
}

const AsymmetricKey* KeyStore::publicKey(uint8_t id) const
{
    if (id == kTemporaryId)
        return m_temporary.get();
    if (const Entry* e = pair(static_cast<uint8_t>(id - 1)))
        return e->key.get();
    if (const Entry* e = pair(id))
        return e->key.get();
    return nullptr;
}

void KeyStore::put(uint8_t id, std::unique_ptr<AsymmetricKey> key, uint8_t usage)
{
    Entry& e = m_pairs[id];
    e.key = std::move(key);
    e.usage = usage;
}

const SecretBytes* KeyStore::symmetricKey(uint8_t ins) const
{
    const auto it = m_symmetric.find(ins);
    return it == m_symmetric.end() ? nullptr : &it->second;
}

void KeyStore::dropVolatile()
{
    m_temporary.reset();
    m_sessionKey.clear();
    m_symmetric.clear();
    m_chain.clear();
    m_digest.clear();
}

std::string KeyStore::serialise() const
{
    std::string out;
    for (const auto& [id, e] : m_pairs) {
        const SecretBytes form = e.key->privateForm();
        std::string hex = text::toHex(form.data(), form.size());
        out += std::string(kSettingsKey) + " = " + std::to_string(id) + ' ' + kindName(e.key->kind()) +
               ' ' + text::toHex(&e.usage, 1) + ' ' + hex + '\n';
        OPENSSL_cleanse(hex.data(), hex.size());
    }
    return out;
}

std::string KeyStore::parseEntry(std::string_view value)
{
    const std::string usageText = std::string(kSettingsKey) + " must be ID KIND USAGE KEY";
    const std::vector<std::string_view> w = text::words(value);
    if (w.size() != 4)
        return usageText;
    unsigned long id = 0;
    if (!text::parseDecimal(w[0], kLastPrivateId, id) || id < kFirstId)
        return std::string(kSettingsKey) + " id must be 1.." + std::to_string(kLastPrivateId);
    if (m_pairs.count(static_cast<uint8_t>(id)) != 0)
        return std::string(kSettingsKey) + " " + std::to_string(id) + " given twice";
    KeyKind kind{};
    if (!kindFromName(w[1], kind))
        return std::string(kSettingsKey) + " kind must be rsa1024, rsa2048 or sm2";
    std::vector<uint8_t> usage;
    if (!text::fromHex(w[2], 1, usage) || usage.size() != 1)
        return std::string(kSettingsKey) + " usage must be one hex byte";
    SecretBytes form;
    form.bytes().reserve(kMaxPrivateForm);
    std::unique_ptr<AsymmetricKey> key;
    if (text::fromHex(w[3], kMaxPrivateForm, form.bytes()))
        key = AsymmetricKey::fromPrivate(kind, form.data(), form.size());
    if (!key)
        return std::string(kSettingsKey) + " " + std::to_string(id) + ": not a valid " + kindName(kind) +
               " key";
    put(static_cast<uint8_t>(id), std::move(key), usage[0]);
    return {};
}

} // namespace keysim
