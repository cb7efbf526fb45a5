#include "keysim/LineProtection.h"

#include "keysim/CardState.h"
#include "keysim/StatusWords.h"
#include "platform/kqalg/KqAlgTypes.h"
#include "platform/kqalg/RsaOps.h"
#include "platform/kqalg/SymmetricCipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#ifndef KQKEYSIM_LINE_SETTINGS
#error "KQKEYSIM_LINE_SETTINGS must name the default LineProtect.ini"
#endif
#ifndef KQKEYSIM_GENUINENESS_KEY
#error "KQKEYSIM_GENUINENESS_KEY must name the default genuineness key"
#endif

namespace keysim {

namespace line = kq::v34::line;

namespace {

constexpr unsigned kRsaBits = 1024;
constexpr size_t kModulusBytes = kRsaBits / 8;
constexpr size_t kBaseKeyBytes = 16;
constexpr size_t kScramblerKeyBytes = 16;
constexpr size_t kCheckedBytes = 1 + LineProtection::kIdentityBytes + LineProtection::kSessionKeyBytes;
/// The genuineness key file is small; anything larger is not one.
constexpr long kMaxPemBytes = 16 * 1024;

std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

uint32_t readLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool loadPrivateKey(const std::string& path, kq::alg::PkeyPtr& out, std::string& error)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = path + ": cannot open the genuineness key";
        return false;
    }
    if (std::fseek(f, 0, SEEK_END) != 0 || std::ftell(f) > kMaxPemBytes || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        error = path + ": not a genuineness key (too large)";
        return false;
    }
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    out.reset(key);
    if (!out || EVP_PKEY_get_base_id(out.get()) != EVP_PKEY_RSA ||
        EVP_PKEY_get_bits(out.get()) != static_cast<int>(kRsaBits)) {
        out.reset();
        error = path + ": not an RSA-1024 private key in PEM form";
        return false;
    }
    return true;
}

/// 00 80, the modulus, 82 03, the exponent in 3 bytes: the card form the
/// host's algorithm library reads.
bool cardFormOf(EVP_PKEY* key, std::vector<uint8_t>& out)
{
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
        BN_free(n);
        BN_free(e);
        return false;
    }
    kq::alg::BnPtr nOwned(n), eOwned(e);
    constexpr int kExponentBytes = 3;
    if (BN_num_bytes(n) != static_cast<int>(kModulusBytes) || BN_num_bytes(e) > kExponentBytes)
        return false;
    out.assign(LineProtection::kPublicKeyBytes, 0);
    out[0] = static_cast<uint8_t>(kModulusBytes >> 8);
    out[1] = static_cast<uint8_t>(kModulusBytes);
    BN_bn2binpad(n, out.data() + 2, static_cast<int>(kModulusBytes));
    out[2 + kModulusBytes] = 0x82;
    out[3 + kModulusBytes] = kExponentBytes;
    BN_bn2binpad(e, out.data() + 4 + kModulusBytes, kExponentBytes);
    return true;
}

/// PKCS#1 v1.5 signature with SHA-1 (the host's hash id 4) over @p data.
bool signSha1(EVP_PKEY* key, const std::vector<uint8_t>& data, std::vector<uint8_t>& sig)
{
    kq::alg::MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha1(), nullptr, key) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1)
        return false;
    sig.assign(len, 0);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1 ||
        len != kModulusBytes)
        return false;
    sig.resize(len);
    return true;
}

} // namespace

LineMode lineModeOf(const std::string& model)
{
    const std::string m = upper(model);
    if (m.find("G72") != std::string::npos)
        return LineMode::Negotiated;
    if (m.find("F71") != std::string::npos)
        return LineMode::KeyBytes;
    if (m.find("D71") != std::string::npos || m.find("H71") != std::string::npos)
        return LineMode::ZeroKey;
    return LineMode::None;
}

bool modelHasLineKeyBytes(const std::string& model)
{
    return upper(model).find("F71") != std::string::npos;
}

LineProtection::Passage::~Passage()
{
    OPENSSL_cleanse(sessionKey.data(), sessionKey.size());
    OPENSSL_cleanse(&scrambler, sizeof scrambler);
    if (!command.empty())
        OPENSSL_cleanse(command.data(), command.size());
}

std::string LineProtection::defaultSettingsPath()
{
    return KQKEYSIM_LINE_SETTINGS;
}

std::string LineProtection::defaultGenuinenessKeyPath()
{
    return KQKEYSIM_GENUINENESS_KEY;
}

LineProtection::~LineProtection()
{
    dropLines();
    OPENSSL_cleanse(m_baseKey.data(), m_baseKey.size());
}

bool LineProtection::configure(const CardState& state, std::string& error)
{
    m_mode = lineModeOf(state.model());
    std::string why;
    if (m_mode == LineMode::Negotiated) {
        const std::string keyPath = state.genuinenessKeyPath().empty() ? defaultGenuinenessKeyPath()
                                                                       : state.genuinenessKeyPath();
        if (!loadPrivateKey(keyPath, m_genuineness, why)) {
            error = "line protection of model \"" + state.model() + "\" needs its genuineness key: " + why;
            return false;
        }
        return true;
    }
    if (m_mode == LineMode::None)
        return true;

    const std::string settingsPath =
        state.lineSettingsPath().empty() ? defaultSettingsPath() : state.lineSettingsPath();
    kq::LineProtectSettings settings;
    if (!settings.loadFile(settingsPath, why)) {
        error = "line protection of model \"" + state.model() + "\" needs its settings: " + why;
        return false;
    }
    // The base key as the host makes it: the first 16 bytes of the table
    // deciphered with two-key triple DES (ECB) under the table's key.
    const bool ok = kq::alg::symmCrypt(false, KQA_SYMM_DES3, KQA_MODE_ECB, settings.des3Mk.data(),
                                       settings.des3Mk.size(), nullptr, settings.rc4KeyArray.data(),
                                       kBaseKeyBytes, m_baseKey.data());
    OPENSSL_cleanse(settings.rc4KeyArray.data(), settings.rc4KeyArray.size());
    OPENSSL_cleanse(settings.des3Mk.data(), settings.des3Mk.size());
    if (!ok) {
        error = settingsPath + ": the scrambler's base key cannot be deciphered";
        return false;
    }
    return true;
}

// --- Lines --------------------------------------------------------------------

bool LineProtection::requestLine(uint32_t identity, uint8_t& line, bool& exists)
{
    for (const auto& [id, l] : m_lines) {
        if (l.identity == identity) {
            line = id;
            exists = l.keySet;
            return true;
        }
    }
    for (uint8_t id = kFirstLine; id <= kLastLine; ++id) {
        if (m_lines.count(id) == 0) {
            m_lines[id].identity = identity;
            line = id;
            exists = false;
            return true;
        }
    }
    return false;
}

bool LineProtection::makeSessionKeyPair()
{
    if (m_sessionPair)
        return true;
    if (!m_genuineness)
        return false;
    kq::alg::PkeyPtr pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kRsaBits)));
    std::vector<uint8_t> pub, sig;
    if (!pair || !cardFormOf(pair.get(), pub) || !signSha1(m_genuineness.get(), pub, sig))
        return false;
    // The host reverses the signature before verifying it.
    std::reverse(sig.begin(), sig.end());
    m_sessionPair = std::move(pair);
    m_sessionPublic = std::move(pub);
    m_signature = std::move(sig);
    return true;
}

bool LineProtection::sessionPublicKey(std::vector<uint8_t>& out)
{
    if (!makeSessionKeyPair())
        return false;
    out = m_sessionPublic;
    return true;
}

bool LineProtection::publicKeySignature(std::vector<uint8_t>& out)
{
    if (!makeSessionKeyPair())
        return false;
    out = m_signature;
    return true;
}

uint16_t LineProtection::setLineKey(const std::vector<uint8_t>& block)
{
    if (block.size() != kLineKeyBlockBytes)
        return sw::kWrongLength;
    const uint8_t id = block[0];
    const uint32_t identity = readLe32(&block[1]);
    const auto it = m_lines.find(id);
    if (it == m_lines.end() || it->second.identity != identity)
        return sw::kReferencedDataNotFound;
    if (!m_sessionPair)
        return sw::kConditionsNotSatisfied;

    constexpr size_t kCipherAt = 1 + kIdentityBytes;
    uint8_t checked[kCheckedBytes] = {};
    size_t written = 0;
    uint8_t clear[kModulusBytes];
    const bool ok = kq::alg::rsaPrivateDecrypt(m_sessionPair.get(), &block[kCipherAt], kModulusBytes,
                                               true, clear, sizeof clear, written) &&
                    written == kSessionKeyBytes;
    uint16_t result = sw::kOk;
    if (!ok) {
        result = sw::kIncorrectData;
    } else {
        std::copy(block.begin(), block.begin() + kCipherAt, checked);
        std::copy(clear, clear + kSessionKeyBytes, checked + kCipherAt);
        const uint16_t crc = line::CalCheCodeCRC(checked, static_cast<int>(sizeof checked));
        const uint16_t sent = static_cast<uint16_t>(block[kCipherAt + kModulusBytes] << 8 |
                                                    block[kCipherAt + kModulusBytes + 1]);
        if (crc != sent) {
            result = sw::kSmDataIncorrect;
        } else {
            std::copy(clear, clear + kSessionKeyBytes, it->second.sessionKey.begin());
            it->second.keySet = true;
        }
    }
    OPENSSL_cleanse(clear, sizeof clear);
    OPENSSL_cleanse(checked, sizeof checked);
    return result;
}

uint16_t LineProtection::releaseLine(uint32_t identity, uint8_t id, uint8_t cameOn)
{
    const auto it = m_lines.find(id);
    if (id != cameOn || it == m_lines.end() || it->second.identity != identity)
        return sw::kReferencedDataNotFound;
    OPENSSL_cleanse(it->second.sessionKey.data(), it->second.sessionKey.size());
    m_lines.erase(it);
    return sw::kOk;
}

void LineProtection::dropLines()
{
    for (auto& [id, l] : m_lines)
        OPENSSL_cleanse(l.sessionKey.data(), l.sessionKey.size());
    m_lines.clear();
}

// --- Traffic --------------------------------------------------------------------

void LineProtection::receive(const uint8_t* cmd, size_t len, const std::vector<uint8_t>& lineKeyBytes,
                             const KnowsCommand& knows, Passage& out) const
{
    out.mode = m_mode;
    out.command.assign(cmd, cmd + len);
    if (len == 0 || m_mode == LineMode::None)
        return;
    if (m_mode == LineMode::Negotiated)
        receiveNegotiated(cmd, len, out);
    else
        receiveScrambled(cmd, len, lineKeyBytes, knows, out);
}

void LineProtection::receiveNegotiated(const uint8_t* cmd, size_t len, Passage& out) const
{
    uint8_t plainCla = 0;
    const uint8_t channel = line::EAL_Decode_CLA(cmd[0], &plainCla);
    if (channel == 0)
        return;
    out.line = channel;
    const auto it = m_lines.find(channel);
    if (it == m_lines.end() || !it->second.keySet) {
        out.refusal = sw::kReferencedDataNotFound;
        return;
    }
    out.protectedCommand = true;
    out.sessionKey = it->second.sessionKey;
    // Under 5 bytes only the class byte carries anything.
    if (len >= 5)
        line::EAL_DecodeCommand(out.sessionKey.data(), cmd, static_cast<int>(len), out.command.data());
    out.command[0] = plainCla;
}

void LineProtection::receiveScrambled(const uint8_t* cmd, size_t len,
                                      const std::vector<uint8_t>& lineKeyBytes,
                                      const KnowsCommand& knows, Passage& out) const
{
    uint8_t deviceKey[kScramblerKeyBytes] = {};
    if (m_mode == LineMode::KeyBytes)
        std::copy_n(lineKeyBytes.begin(), std::min(lineKeyBytes.size(), kScramblerKeyBytes), deviceKey);
    line::ScramblerStateOf(m_baseKey.data(), deviceKey, &out.scrambler);
    OPENSSL_cleanse(deviceKey, sizeof deviceKey);

    if (len < 5) {
        out.protectedCommand = len >= 4 && line::ApduGoesInClear(cmd, len) == 0;
        return;
    }
    std::vector<uint8_t> descrambled(len);
    line::Decode_APDU_Data(cmd, static_cast<int>(len), out.scrambler, descrambled.data());
    const bool rawKnown = knows(cmd[0], cmd[1]);
    const bool rawClear = line::ApduGoesInClear(cmd, len) != 0;
    const bool scrambledFits = knows(descrambled[0], descrambled[1]) &&
                               line::ApduGoesInClear(descrambled.data(), len) == 0;
    const bool scrambled = (scrambledFits && !rawKnown) || (m_mode == LineMode::KeyBytes && !rawClear);
    if (scrambled) {
        out.protectedCommand = true;
        out.command.swap(descrambled);
    }
    OPENSSL_cleanse(descrambled.data(), descrambled.size());
}

void LineProtection::send(const Passage& passage, std::vector<uint8_t>& answer)
{
    if (!passage.protectedCommand || answer.empty())
        return;
    const int len = static_cast<int>(answer.size());
    if (passage.mode == LineMode::Negotiated)
        line::EAL_Decode_APDU(passage.sessionKey.data(), kSessionKeyBytes, answer.data(), len,
                              answer.data());
    else
        line::EncodeAnswerData(answer.data(), len, passage.scrambler, answer.data());
}

} // namespace keysim
