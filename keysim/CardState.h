// Everything a key keeps across power cycles and plugging.
#pragma once

#include "keysim/DeviceKey.h"
#include "keysim/FileSystem.h"
#include "keysim/KeyStore.h"
#include "keysim/PinState.h"
#include "keysim/TradeSession.h"

#include <cstdint>
#include <string>
#include <vector>

namespace keysim {

/**
 * @brief The persistent state of one key: identity values, PINs and the
 * file tree.
 *
 * serialise() writes the state in the settings grammar (see SettingsParser),
 * so a key image is a complete settings file and SettingsParser reads it
 * back. The file system's selection is volatile and not written.
 */
class CardState
{
public:
    static constexpr size_t kMaxModel = 255;
    static constexpr size_t kMinAtr = 2;
    static constexpr size_t kMaxAtr = 33;
    static constexpr size_t kMinAtrAnswer = 8;
    static constexpr size_t kMaxAtrAnswer = 64;
    static constexpr size_t kMinSerial = 1;
    static constexpr size_t kMaxSerial = 63;
    static constexpr size_t kLineKeyBytes = 32;
    static constexpr size_t kMaxFirmwareData = 64;
    static constexpr size_t kMaxPath = 4096;
    /// Life-cycle state of a key that says nothing else: initialised and
    /// personalised.
    static constexpr uint8_t kDefaultLifeCycle = 1;

    /// Default identity values and an MF without children.
    CardState();
    /// The key used when no settings are given: default values and DF 3F12.
    static CardState defaults();

    CardState(CardState&&) = default;
    CardState& operator=(CardState&&) = default;

    const std::string& model() const { return m_model; }
    const std::vector<uint8_t>& atr() const { return m_atr; }
    /// The "ATR" answer: the one set, else one derived from the serial
    /// number (a fixed 6-byte prefix and 10 bytes of the serial's MD5), so
    /// keys built from defaults differ as their serials do.
    const std::vector<uint8_t>& atrAnswer() const { return m_atrAnswer; }
    /// Serial number bytes (text the host reads as ASCII).
    const std::string& serial() const { return m_serial; }
    /// Life-cycle state byte (80 85).
    uint8_t lifeCycle() const { return m_lifeCycle; }
    /// The answer of 80 76 (the supported algorithms); empty: the key does
    /// not know the command.
    const std::vector<uint8_t>& firmwareData() const { return m_firmwareData; }
    /// The 32 line key bytes a key whose model string names "F71" hands
    /// out (80 EF 00 00 02 04 08): the ones set, else bytes derived from the
    /// serial number, so they stay fixed for a key and differ between keys.
    const std::vector<uint8_t>& lineKey() const { return m_lineKey; }
    /// Where the key finds the installation's line-protection settings and
    /// its genuineness private key; empty: the build's defaults (see
    /// LineProtection).
    const std::string& lineSettingsPath() const { return m_lineSettingsPath; }
    const std::string& genuinenessKeyPath() const { return m_genuinenessKeyPath; }

    /// Each setter refuses a value outside its bounds and returns false.
    bool setModel(std::string model);
    bool setAtr(std::vector<uint8_t> atr);
    bool setAtrAnswer(std::vector<uint8_t> answer);
    bool setSerial(std::string serial);
    /// 1..kMaxFirmwareData bytes.
    bool setFirmwareData(std::vector<uint8_t> data);
    /// Every byte is a valid life-cycle state.
    void setLifeCycle(uint8_t state) { m_lifeCycle = state; }
    /// Exactly kLineKeyBytes bytes.
    bool setLineKey(std::vector<uint8_t> key);
    /// A path of 1..kMaxPath bytes.
    bool setLineSettingsPath(std::string path);
    bool setGenuinenessKeyPath(std::string path);

    /// The PIN digests and retry counters (none on a fresh key).
    PinState& pins() { return m_pins; }
    const PinState& pins() const { return m_pins; }

    FileSystem& fileSystem() { return m_fs; }
    const FileSystem& fileSystem() const { return m_fs; }

    /// The key pairs (persistent) and the key commands' volatile state.
    KeyStore& keys() { return m_keys; }
    const KeyStore& keys() const { return m_keys; }

    /// The device key pairs and certificates (persistent, made at first use).
    DeviceKey& deviceKey() { return m_deviceKey; }
    const DeviceKey& deviceKey() const { return m_deviceKey; }

    /// A display key's trade and scripted owner (volatile, not written).
    TradeSession& trade() { return m_trade; }
    const TradeSession& trade() const { return m_trade; }

    /// The state as settings text (identity lines, PIN digests and
    /// counters, capacity, the files parents first, then the key pairs and
    /// the device keys).
    std::string serialise() const;

private:
    std::string m_model;
    std::vector<uint8_t> m_atr;
    std::vector<uint8_t> m_atrAnswer;
    bool m_atrAnswerSet = false;
    std::string m_serial;
    uint8_t m_lifeCycle = kDefaultLifeCycle;
    std::vector<uint8_t> m_firmwareData;
    std::vector<uint8_t> m_lineKey;
    bool m_lineKeySet = false;
    std::string m_lineSettingsPath;
    std::string m_genuinenessKeyPath;
    PinState m_pins;
    FileSystem m_fs;
    KeyStore m_keys;
    DeviceKey m_deviceKey;
    TradeSession m_trade;
};

} // namespace keysim
