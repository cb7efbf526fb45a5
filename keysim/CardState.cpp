#include "keysim/CardState.h"

#include "keysim/AlgorithmStandIn.h"
#include "keysim/TextCodec.h"

namespace keysim {

namespace {

// TS 3B; T0 9A: TA1, TD1, 10 historical bytes; TA1 96; TD1 81 -> TD2, T=1;
// TD2 31 -> TA3 (IFSC FE), TB3 45; historical "KQKMPV3 34"; TCK 09.
const std::vector<uint8_t> kDefaultAtr = {
    0x3B, 0x9A, 0x96, 0x81, 0x31, 0xFE, 0x45, 0x4B, 0x51,
    0x4B, 0x4D, 0x50, 0x56, 0x33, 0x20, 0x33, 0x34, 0x09};

// "KQV34" and a version byte, then bytes that tell keys apart.
const std::vector<uint8_t> kAtrAnswerPrefix = {0x4B, 0x51, 0x56, 0x33, 0x34, 0x00};
constexpr size_t kAtrAnswerSerialBytes = 10;
constexpr int kHashMd5 = 3;

std::vector<uint8_t> atrAnswerOf(const std::string& serial)
{
    unsigned char digest[16] = {};
    standInHash(kHashMd5, reinterpret_cast<const unsigned char*>(serial.data()),
                static_cast<int>(serial.size()), digest);
    std::vector<uint8_t> answer = kAtrAnswerPrefix;
    answer.insert(answer.end(), digest, digest + kAtrAnswerSerialBytes);
    return answer;
}

// The line key bytes of a key that was given none: SHA-256 over a label and
// the serial number.
constexpr int kHashSha256 = 5;
const char kLineKeyLabel[] = "keysim line key:";

std::vector<uint8_t> lineKeyOf(const std::string& serial)
{
    std::string input = kLineKeyLabel + serial;
    std::vector<uint8_t> key(CardState::kLineKeyBytes);
    standInHash(kHashSha256, reinterpret_cast<const unsigned char*>(input.data()),
                static_cast<int>(input.size()), key.data());
    return key;
}

const char kDefaultModel[] = "KQKMPV3 V3.4 USB Key";
const char kDefaultSerial[] = "SIM0000000000001";
constexpr uint16_t kDefaultAppDf = 0x3F12;
constexpr uint8_t kDefaultRight = 0xF1;

void writeFiles(const CardFile& dir, const std::string& path, std::string& out)
{
    for (const auto& f : dir.children()) {
        const std::string p = path + "/" + text::toHex(
            std::vector<uint8_t>{static_cast<uint8_t>(f->fid() >> 8),
                                 static_cast<uint8_t>(f->fid())});
        out += f->isDf() ? "df = " : "ef = ";
        out += p + " template=" + text::toHex(f->fileTemplate());
        // Contents are zero-filled on load, so trailing zeros need not be stored.
        const auto& c = f->contents();
        size_t n = c.size();
        while (n > 0 && c[n - 1] == 0)
            --n;
        if (n > 0)
            out += " data=" + text::toHex(c.data(), n);
        out += '\n';
        if (f->isDf())
            writeFiles(*f, p, out);
    }
}

} // namespace

CardState::CardState()
    : m_model(kDefaultModel), m_atr(kDefaultAtr), m_atrAnswer(atrAnswerOf(kDefaultSerial)),
      m_serial(kDefaultSerial), m_lineKey(lineKeyOf(kDefaultSerial))
{
}

CardState CardState::defaults()
{
    CardState s;
    s.m_fs.attach(s.m_fs.masterFile(),
                  CardFile::fromTemplate(kDefaultAppDf, {CardFile::kDedicatedFile, 0x00, 0x00,
                                                         kDefaultRight, kDefaultRight, 0xFF, 0xFF}));
    return s;
}

bool CardState::setModel(std::string model)
{
    if (model.empty() || model.size() > kMaxModel)
        return false;
    m_model = std::move(model);
    return true;
}

bool CardState::setAtr(std::vector<uint8_t> atr)
{
    if (atr.size() < kMinAtr || atr.size() > kMaxAtr)
        return false;
    m_atr = std::move(atr);
    return true;
}

bool CardState::setAtrAnswer(std::vector<uint8_t> answer)
{
    if (answer.size() < kMinAtrAnswer || answer.size() > kMaxAtrAnswer)
        return false;
    m_atrAnswer = std::move(answer);
    m_atrAnswerSet = true;
    return true;
}

bool CardState::setSerial(std::string serial)
{
    if (serial.size() < kMinSerial || serial.size() > kMaxSerial)
        return false;
    m_serial = std::move(serial);
    if (!m_atrAnswerSet)
        m_atrAnswer = atrAnswerOf(m_serial);
    if (!m_lineKeySet)
        m_lineKey = lineKeyOf(m_serial);
    return true;
}

bool CardState::setFirmwareData(std::vector<uint8_t> data)
{
    if (data.empty() || data.size() > kMaxFirmwareData)
        return false;
    m_firmwareData = std::move(data);
    return true;
}

bool CardState::setLineKey(std::vector<uint8_t> key)
{
    if (key.size() != kLineKeyBytes)
        return false;
    m_lineKey = std::move(key);
    m_lineKeySet = true;
    return true;
}

bool CardState::setLineSettingsPath(std::string path)
{
    if (path.empty() || path.size() > kMaxPath)
        return false;
    m_lineSettingsPath = std::move(path);
    return true;
}

bool CardState::setGenuinenessKeyPath(std::string path)
{
    if (path.empty() || path.size() > kMaxPath)
        return false;
    m_genuinenessKeyPath = std::move(path);
    return true;
}

std::string CardState::serialise() const
{
    std::string out = "# simulated key state\n";
    out += "model = " + text::quote(m_model) + '\n';
    out += "atr = " + text::toHex(m_atr, true) + '\n';
    out += "atr_answer = " + text::toHex(m_atrAnswer, true) + '\n';
    out += "serial = " + text::quote(m_serial) + '\n';
    out += "life_cycle = " + std::to_string(m_lifeCycle) + '\n';
    if (!m_firmwareData.empty())
        out += "firmware_data = " + text::toHex(m_firmwareData, true) + '\n';
    // Only what was set: derived line key bytes follow the serial again on
    // reading, and paths left empty keep following the build's defaults.
    if (m_lineKeySet)
        out += "line_key = " + text::toHex(m_lineKey, true) + '\n';
    if (!m_lineSettingsPath.empty())
        out += "line_settings = " + text::quote(m_lineSettingsPath) + '\n';
    if (!m_genuinenessKeyPath.empty())
        out += "genuineness_key = " + text::quote(m_genuinenessKeyPath) + '\n';
    // PINs as digests only: the key never holds a PIN in clear.
    const auto digestLine = [&out](const char* key, const PinState::Digest& d) {
        out += key;
        out += " = " + text::toHex(d.data(), d.size()) + '\n';
    };
    if (m_pins.isSet(PinRole::User)) {
        digestLine("user_pin_digest", m_pins.digest(PinRole::User));
        out += "user_pin_tries = " + std::to_string(m_pins.tries(PinRole::User)) + '\n';
    }
    if (m_pins.hasInitialUser())
        digestLine("initial_user_pin_digest", m_pins.initialUser());
    if (m_pins.isSet(PinRole::SecurityOfficer)) {
        digestLine("so_pin_digest", m_pins.digest(PinRole::SecurityOfficer));
        out += "so_pin_tries = " + std::to_string(m_pins.tries(PinRole::SecurityOfficer)) + '\n';
    }
    out += "capacity = " + std::to_string(m_fs.capacity()) + '\n';
    writeFiles(m_fs.masterFile(), "3F00", out);
    out += m_keys.serialise();
    out += m_deviceKey.serialise();
    return out;
}

} // namespace keysim
