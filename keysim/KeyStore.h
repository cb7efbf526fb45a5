// The key's asymmetric key store and the volatile key state of its
// cryptographic commands.
#pragma once

#include "keysim/AsymmetricKey.h"
#include "keysim/SecretBytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace keysim {

/**
 * @brief Key pairs by key id, kept across power cycles (they are part of
 * the image), and what the key commands keep only while powered.
 *
 * Key ids: a pair is stored under its private key id 1..23; its public key
 * is file key id + 1 (written by the generating command, see KeyCommands),
 * so public-key commands name ids 2..24. Key id 0 is the temporary slot: a
 * pair made by 80 4E 00 00 or a public key given by 80 9E; it is volatile.
 *
 * Image line, one per pair (see SettingsParser):
 *   asym_key = ID KIND USAGE KEY
 * ID decimal 1..23, KIND rsa1024 | rsa2048 | sm2, USAGE the usage code of
 * generation as two hex digits (00 for an imported pair), KEY the private
 * form of AsymmetricKey in hex.
 *
 * Volatile: the temporary slot, the session key of 98, the keys of the
 * symmetric key loads, a pending command chain and a running SM3 digest.
 * dropVolatile() clears them all.
 */
class KeyStore
{
public:
    static constexpr uint8_t kTemporaryId = 0;
    static constexpr uint8_t kFirstId = 1;
    static constexpr uint8_t kLastPrivateId = 23;
    static constexpr uint8_t kLastPublicId = 24;
    static constexpr const char* kSettingsKey = "asym_key";

    struct Entry
    {
        std::unique_ptr<AsymmetricKey> key;
        uint8_t usage = 0;
    };

    /// Command chaining (class bit 0x10): the parts before the last.
    struct Chain
    {
        bool active = false;
        uint8_t ins = 0, p1 = 0, p2 = 0;
        SecretBytes data;
        void clear()
        {
            active = false;
            data.clear();
        }
    };

    /// SM3 over blocks (80 AB): the digest so far and the last 4 bytes
    /// seen, which may turn out to be the length that ends the message.
    struct Digest
    {
        struct Free
        {
            void operator()(evp_md_ctx_st* ctx) const;
        };
        std::unique_ptr<evp_md_ctx_st, Free> ctx;
        uint64_t fed = 0;
        SecretBytes tail;
        void clear();
    };

    KeyStore() = default;
    KeyStore(KeyStore&&) = default;
    KeyStore& operator=(KeyStore&&) = default;

    /// The pair stored under private key id @p id (1..23); null if none.
    const Entry* pair(uint8_t id) const;
    /// The key of a private-key command: id 0 the temporary pair, else the
    /// stored pair; null if there is none or it has no private half.
    const AsymmetricKey* privateKey(uint8_t id) const;
    /// The key of a public-key command: id 0 the temporary key, else the
    /// pair whose public key file is @p id (pair id - 1) or, failing that,
    /// the pair stored under @p id itself.
    const AsymmetricKey* publicKey(uint8_t id) const;

    /// Stores a pair under 1..23, replacing any there.
    void put(uint8_t id, std::unique_ptr<AsymmetricKey> key, uint8_t usage);
    /// Drops the pair stored under @p id; false when there was none.
    bool erase(uint8_t id) { return m_pairs.erase(id) != 0; }
    /// Drops every stored pair (the key's memory erased).
    void eraseAll() { m_pairs.clear(); }
    void setTemporary(std::unique_ptr<AsymmetricKey> key) { m_temporary = std::move(key); }

    void setSessionKey(SecretBytes key) { m_sessionKey = std::move(key); }
    const SecretBytes& sessionKey() const { return m_sessionKey; }
    /// Symmetric key loads, by the INS of their command (86, 79, 78).
    void setSymmetricKey(uint8_t ins, SecretBytes key) { m_symmetric[ins] = std::move(key); }
    const SecretBytes* symmetricKey(uint8_t ins) const;

    Chain& chain() { return m_chain; }
    Digest& digest() { return m_digest; }

    void dropVolatile();

    /// The image lines of the stored pairs.
    std::string serialise() const;
    /// Reads the value of one image line; empty on success, else the reason.
    std::string parseEntry(std::string_view value);

private:
    std::map<uint8_t, Entry> m_pairs;
    std::unique_ptr<AsymmetricKey> m_temporary;
    SecretBytes m_sessionKey;
    std::map<uint8_t, SecretBytes> m_symmetric;
    Chain m_chain;
    Digest m_digest;
};

} // namespace keysim
