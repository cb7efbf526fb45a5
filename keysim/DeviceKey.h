// The key's own device key pairs, their certificates, and the volatile
// state of the device-key commands.
#pragma once

#include "keysim/AsymmetricKey.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace keysim {

/**
 * @brief The device keys a key is born with: an SM2 pair and an RSA-1024
 * pair (e = 65537), each with a self-signed X.509 certificate (SM2 signed
 * with SM3 and the default identity 1234567812345678, RSA with SHA-256;
 * subject CN "keysim device <serial>", O "keysim"; valid 2020-01-01 to
 * 2049-12-31).
 *
 * A key that has none makes them at first use of a device-key command
 * (ensure()); they are part of the image, one line per pair:
 *   device_key = KIND KEY [CERT]
 * KIND sm2 | rsa1024, KEY the private form of AsymmetricKey in hex, CERT
 * the DER certificate in hex (made at first use when left out). The image
 * therefore holds the device private keys in clear: test material only.
 *
 * Volatile (dropVolatile()): a certificate read in parts and a signature
 * whose data comes in blocks (see DeviceKeyCommands).
 */
class DeviceKey
{
public:
    static constexpr const char* kSettingsKey = "device_key";
    /// Longest certificate an image line may carry.
    static constexpr size_t kMaxCertificate = 2048;

    struct Pair
    {
        std::unique_ptr<AsymmetricKey> key;
        std::vector<uint8_t> certificate;
    };

    /// A certificate being read in parts (CLA 90 ... then 80).
    struct PartRead
    {
        bool active = false;
        uint8_t p1 = 0;
        size_t offset = 0;
    };

    /// Data of a device-key signature sent in blocks.
    struct BlockSign
    {
        bool active = false;
        uint8_t p1 = 0;
        std::vector<uint8_t> data;
    };

    DeviceKey() = default;
    DeviceKey(DeviceKey&&) = default;
    DeviceKey& operator=(DeviceKey&&) = default;

    /**
     * @brief Makes the pairs and certificates that are missing.
     * @param[in] serial the key's serial number, named in new certificates
     * @param[out] made true when something new must go into the image
     * @retval false OpenSSL could not make them
     */
    bool ensure(const std::string& serial, bool& made);

    /// The pairs; null until ensure() or an image line gave them.
    const AsymmetricKey* sm2() const { return m_sm2.key.get(); }
    const AsymmetricKey* rsa() const { return m_rsa.key.get(); }
    const std::vector<uint8_t>& sm2Certificate() const { return m_sm2.certificate; }
    const std::vector<uint8_t>& rsaCertificate() const { return m_rsa.certificate; }

    PartRead& partRead() { return m_partRead; }
    BlockSign& blockSign() { return m_blockSign; }
    void dropVolatile();

    /// The image lines of the pairs present.
    std::string serialise() const;
    /// Reads the value of one image line; empty on success, else the reason.
    std::string parseEntry(std::string_view value);

private:
    Pair m_sm2;
    Pair m_rsa;
    PartRead m_partRead;
    BlockSign m_blockSign;
};

} // namespace keysim
