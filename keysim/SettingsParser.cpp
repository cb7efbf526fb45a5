#include "keysim/SettingsParser.h"

#include "keysim/StatusWords.h"
#include "keysim/TextCodec.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

namespace keysim {

namespace {

constexpr uint8_t kDefaultRight = 0xF1;

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}


class LineParser
{
public:
    explicit LineParser(CardState& state) : m_state(state) {}

    // Returns an empty string on success, else the reason.
    std::string entry(std::string_view key, std::string_view value)
    {
        const bool isFile = key == "df" || key == "ef";
        const bool isKey = key == KeyStore::kSettingsKey;
        const bool isDeviceKey = key == DeviceKey::kSettingsKey;
        if (!isFile && !isKey && !isDeviceKey && !m_seen.insert(std::string(key)).second)
            return "duplicate key '" + std::string(key) + "'";

        if (key == "model") {
            std::string s;
            if (!text::unquote(value, CardState::kMaxModel, s) || !m_state.setModel(std::move(s)))
                return "model must be text of 1.." + std::to_string(CardState::kMaxModel) + " bytes";
        } else if (key == "serial") {
            std::string s;
            if (!text::unquote(value, CardState::kMaxSerial, s) || !m_state.setSerial(std::move(s)))
                return "serial must be text of 1.." + std::to_string(CardState::kMaxSerial) + " bytes";
        } else if (key == "atr") {
            std::vector<uint8_t> b;
            if (!text::fromHex(value, CardState::kMaxAtr, b) || !m_state.setAtr(std::move(b)))
                return "atr must be hex of 2..33 bytes";
        } else if (key == "atr_answer") {
            std::vector<uint8_t> b;
            if (!text::fromHex(value, CardState::kMaxAtrAnswer, b) || !m_state.setAtrAnswer(std::move(b)))
                return "atr_answer must be hex of 8..64 bytes";
        } else if (key == "firmware_data") {
            std::vector<uint8_t> b;
            if (!text::fromHex(value, CardState::kMaxFirmwareData, b) || !m_state.setFirmwareData(std::move(b)))
                return "firmware_data must be hex of 1.." + std::to_string(CardState::kMaxFirmwareData) + " bytes";
        } else if (key == "life_cycle") {
            unsigned long v = 0;
            if (!text::parseDecimal(value, 0xFF, v))
                return "life_cycle must be a decimal number up to 255";
            m_state.setLifeCycle(static_cast<uint8_t>(v));
        } else if (key == "capacity") {
            unsigned long v = 0;
            if (!text::parseDecimal(value, FileSystem::kMaxCapacity, v))
                return "capacity must be a decimal number up to " + std::to_string(FileSystem::kMaxCapacity);
            m_state.fileSystem().setCapacity(v);
        } else if (key == "line_key") {
            std::vector<uint8_t> b;
            if (!text::fromHex(value, CardState::kLineKeyBytes, b) || !m_state.setLineKey(std::move(b)))
                return "line_key must be hex of 32 bytes";
        } else if (key == "line_settings" || key == "genuineness_key") {
            std::string s;
            if (!text::unquote(value, CardState::kMaxPath, s) ||
                !(key == "line_settings" ? m_state.setLineSettingsPath(std::move(s))
                                         : m_state.setGenuinenessKeyPath(std::move(s))))
                return std::string(key) + " must be a path of 1.." + std::to_string(CardState::kMaxPath) +
                       " bytes";
        } else if (isPinKey(key)) {
            return pinEntry(key, value);
        } else if (isFile) {
            return file(key == "df", value);
        } else if (isKey) {
            return m_state.keys().parseEntry(value);
        } else if (isDeviceKey) {
            return m_state.deviceKey().parseEntry(value);
        } else {
            return "unknown key '" + std::string(key) + "'";
        }
        return {};
    }

    // Checks across PIN lines and puts them into the state; empty on
    // success, else the reason.
    std::string finishPins()
    {
        PinState& pins = m_state.pins();
        for (PinDigests* d : {&m_user, &m_so}) {
            if (d->digest)
                pins.set(d->role, *d->digest);
            else if (d->tries)
                return std::string(d->name) + "_tries needs a " + d->name;
            if (d->tries && !pins.setTries(d->role, *d->tries))
                return std::string(d->name) + "_tries must be a decimal number up to " +
                       std::to_string(PinState::tryLimit(d->role));
        }
        // A key set up with a user PIN still holds its initial PIN unless
        // told otherwise.
        if (m_initialUser) {
            if (!m_user.digest)
                return "initial_user_pin needs a user_pin";
            pins.setInitialUser(*m_initialUser);
        } else if (m_user.digest) {
            pins.setInitialUser(*m_user.digest);
        }
        return {};
    }

private:
    struct PinDigests
    {
        PinRole role;
        const char* name;
        std::optional<PinState::Digest> digest;
        std::optional<uint8_t> tries;
    };

    static bool isPinKey(std::string_view key)
    {
        for (std::string_view k : {"user_pin", "user_pin_digest", "user_pin_tries", "so_pin",
                                   "so_pin_digest", "so_pin_tries", "initial_user_pin",
                                   "initial_user_pin_digest"})
            if (key == k)
                return true;
        return false;
    }

    // NAME = TEXT (the PIN), NAME_digest = HEX (its SM3 digest), one of the
    // two; NAME_tries = DECIMAL.
    std::string pinEntry(std::string_view key, std::string_view value)
    {
        const bool initial = key.substr(0, 8) == "initial_";
        const std::string_view rest = initial ? key.substr(8) : key;
        PinDigests& d = rest.substr(0, 4) == "user" ? m_user : m_so;
        const std::string name = initial ? "initial_user_pin" : d.name;
        std::optional<PinState::Digest>& slot = initial ? m_initialUser : d.digest;

        if (key.size() > 6 && key.substr(key.size() - 6) == "_tries") {
            unsigned long v = 0;
            if (!text::parseDecimal(value, 0xFF, v))
                return std::string(key) + " must be a decimal number";
            d.tries = static_cast<uint8_t>(v);
            return {};
        }
        if (slot)
            return "give " + name + " or " + name + "_digest, not both";
        PinState::Digest digest{};
        if (key.size() > 7 && key.substr(key.size() - 7) == "_digest") {
            std::vector<uint8_t> b;
            if (!text::fromHex(value, PinState::kDigestBytes, b) || b.size() != PinState::kDigestBytes)
                return std::string(key) + " must be hex of 32 bytes";
            std::copy(b.begin(), b.end(), digest.begin());
        } else {
            std::string pin;
            const bool ok = text::unquote(value, PinState::kMaxPinChars, pin) && !pin.empty() &&
                            PinState::digestOf(pin, digest);
            OPENSSL_cleanse(pin.data(), pin.size());
            if (!ok)
                return name + " must be text of 1.." + std::to_string(PinState::kMaxPinChars) + " bytes";
        }
        slot = digest;
        return {};
    }

    std::string file(bool isDf, std::string_view value)
    {
        const std::vector<std::string_view> words = text::words(value);
        if (words.empty())
            return "missing file path";

        CardFile* parent = nullptr;
        uint16_t fid = 0;
        std::string err = resolvePath(words[0], parent, fid);
        if (!err.empty())
            return err;

        std::set<std::string_view> names;
        bool haveSize = false, haveRead = false, haveWrite = false, haveData = false, haveTemplate = false;
        unsigned long size = 0;
        uint8_t readRight = kDefaultRight, writeRight = kDefaultRight;
        std::vector<uint8_t> data, tmpl;

        for (size_t i = 1; i < words.size(); ++i) {
            const std::string_view w = words[i];
            const size_t eq = w.find('=');
            if (eq == std::string_view::npos)
                return "expected name=value, got '" + std::string(w) + "'";
            const std::string_view name = w.substr(0, eq);
            const std::string_view v = w.substr(eq + 1);
            if (!names.insert(name).second)
                return "attribute '" + std::string(name) + "' given twice";
            std::vector<uint8_t> b;
            if (name == "template") {
                if (!text::fromHex(v, CardFile::kMaxTemplate, tmpl) || tmpl.size() < CardFile::kMinTemplate)
                    return "template must be hex of 5..255 bytes";
                haveTemplate = true;
            } else if (name == "read" || name == "write") {
                if (!text::fromHex(v, 1, b) || b.size() != 1)
                    return std::string(name) + " must be one hex byte";
                (name == "read" ? readRight : writeRight) = b[0];
                (name == "read" ? haveRead : haveWrite) = true;
            } else if (name == "size" && !isDf) {
                if (!text::parseDecimal(v, 0xFFFF, size))
                    return "size must be a decimal number up to 65535";
                haveSize = true;
            } else if (name == "data" && !isDf) {
                if (!text::fromHex(v, 0xFFFF, data))
                    return "data must be hex of at most 65535 bytes";
                haveData = true;
            } else {
                return "unknown attribute '" + std::string(name) + "' for " + (isDf ? "df" : "ef");
            }
        }

        const uint8_t type = isDf ? CardFile::kDedicatedFile : CardFile::kTransparentEf;
        if (haveTemplate) {
            if (tmpl[0] != type)
                return std::string("template type must be ") + (isDf ? "38" : "28");
            const unsigned long tSize = static_cast<unsigned long>(tmpl[1]) << 8 | tmpl[2];
            if ((haveSize && size != tSize) || (haveRead && readRight != tmpl[3]) ||
                (haveWrite && writeRight != tmpl[4]))
                return "size/read/write disagree with template";
            size = tSize;
        } else {
            if (!isDf && !haveSize)
                return "ef needs size= or template=";
            tmpl = {type, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size),
                    readRight, writeRight, 0xFF, 0xFF};
        }
        if (haveData && data.size() > size)
            return "data is longer than the file";

        std::unique_ptr<CardFile> f = CardFile::fromTemplate(fid, std::move(tmpl));
        if (!f)
            return "bad template";
        std::copy(data.begin(), data.end(), f->contents().begin());
        switch (m_state.fileSystem().attach(*parent, std::move(f))) {
        case sw::kOk:
            return {};
        case sw::kFileExists:
            return "file " + std::string(words[0]) + " already exists";
        case sw::kIncorrectData:
            return "file id 3F00 and FFFF are reserved";
        default:
            return "too many files or levels";
        }
    }

    // PATH = 3F00 {/FID}; the parent must already exist and be a DF.
    std::string resolvePath(std::string_view path, CardFile*& parent, uint16_t& fid)
    {
        std::vector<uint16_t> ids;
        size_t i = 0;
        while (i <= path.size()) {
            size_t slash = path.find('/', i);
            if (slash == std::string_view::npos)
                slash = path.size();
            std::vector<uint8_t> b;
            const std::string_view part = path.substr(i, slash - i);
            if (part.size() != 4 || !text::fromHex(part, 2, b) || b.size() != 2)
                return "bad path '" + std::string(path) + "' (want 3F00/XXXX/...)";
            ids.push_back(static_cast<uint16_t>(b[0] << 8 | b[1]));
            if (ids.size() > FileSystem::kMaxDepth + 1)
                return "path too deep";
            i = slash + 1;
        }
        if (ids.size() < 2 || ids[0] != FileSystem::kMfId)
            return "path must start with 3F00 and name a file below it";
        CardFile* dir = &m_state.fileSystem().masterFile();
        for (size_t k = 1; k + 1 < ids.size(); ++k) {
            dir = dir->child(ids[k]);
            if (dir == nullptr || !dir->isDf())
                return "parent of '" + std::string(path) + "' is not a DF named before";
        }
        parent = dir;
        fid = ids.back();
        return {};
    }

    CardState& m_state;
    std::set<std::string> m_seen;
    PinDigests m_user{PinRole::User, "user_pin", {}, {}};
    PinDigests m_so{PinRole::SecurityOfficer, "so_pin", {}, {}};
    std::optional<PinState::Digest> m_initialUser;
};

} // namespace

bool SettingsParser::parse(std::string_view input, CardState& out, std::string& error)
{
    if (input.size() > kMaxText) {
        error = "settings text larger than " + std::to_string(kMaxText) + " bytes";
        return false;
    }
    CardState state;
    LineParser lines(state);
    size_t lineNo = 0;
    size_t pos = 0;
    while (pos < input.size()) {
        size_t end = input.find('\n', pos);
        if (end == std::string_view::npos)
            end = input.size();
        ++lineNo;
        const std::string_view raw = input.substr(pos, end - pos);
        pos = end + 1;

        auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(lineNo) + ": " + why;
            return false;
        };
        if (raw.size() > kMaxLine)
            return fail("line longer than " + std::to_string(kMaxLine) + " bytes");
        if (raw.find('\0') != std::string_view::npos)
            return fail("NUL byte in line");
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#')
            continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return fail("expected 'key = value'");
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        if (key.empty())
            return fail("missing key before '='");
        const std::string why = lines.entry(key, value);
        if (!why.empty())
            return fail(why);
    }

    const std::string why = lines.finishPins();
    if (!why.empty()) {
        error = why;
        return false;
    }
    const FileSystem& fs = state.fileSystem();
    if (fs.used() > fs.capacity()) {
        error = "files hold " + std::to_string(fs.used()) + " bytes, more than the capacity of " +
                std::to_string(fs.capacity());
        return false;
    }
    out = std::move(state);
    return true;
}

} // namespace keysim
