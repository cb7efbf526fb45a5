// line_apdu_view: shows commands as the v3.4 module puts them on a
// protected line, plain and protected side by side, so that a reader of the
// line-protection tests can see what goes on the wire.
//
//   line_apdu_view --mode 2 --session-key HEX --line N APDU...
//   line_apdu_view --mode 1|4 --line-key HEX --settings LineProtect.ini APDU...
//
// A command that the module sends in clear is shown as such. A test tool:
// it never prints the keys it is given, only the APDUs.
#include "common/LineProtectSettings.h"
#include "regkeycore_v34/line/LineCipher.h"
#include "tests/support/Hex.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string.h>
#include <vector>

namespace {

using kqtest::Bytes;
using namespace kq::v34::line;

// Returns 2 so that main can pass the result straight on as its exit status. 2 stands for a wrong
// command line, 1 for settings, a base key or an APDU that could not be used.
int usage()
{
    std::fputs("usage: line_apdu_view --mode 2 --session-key HEX --line N APDU...\n"
               "       line_apdu_view --mode 1|4 --line-key HEX --settings PATH APDU...\n",
               stderr);
    return 2;
}

std::string spaced(const Bytes& b)
{
    return kqtest::toHex(b, kqtest::HexCase::Upper, kqtest::HexBlanks::BetweenBytes);
}

/// The scrambler's base key: the first 16 bytes of rc4_key_array
/// deciphered with two-key triple DES in ECB mode under des3_mk, as the
/// algorithm library's algorithm 201 mode 1 does.
bool baseKeyOf(const kq::LineProtectSettings& settings, unsigned char baseKey[16])
{
    // The unique_ptr frees the context however the chain below ends. A failed allocation leaves it
    // null, and the first test catches that.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    int outLen = 0;
    int tail = 0;
    unsigned char spare[8];
    // Each step runs only if the one before it succeeded. Padding has to be off before the update:
    // with it on, OpenSSL would hold back the last 8-byte block for the final call and look for
    // padding in it. With it off, the update delivers both blocks (outLen 16) and the final call
    // adds nothing (tail 0).
    return ctx != nullptr &&
           EVP_DecryptInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, settings.des3Mk.data(),
                              nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
           EVP_DecryptUpdate(ctx.get(), baseKey, &outLen, settings.rc4KeyArray.data(), 16) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), spare, &tail) == 1 && outLen == 16 && tail == 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode, sessionKeyHex, lineKeyHex, lineText, settingsPath;
    std::vector<std::string> apdus;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string* option = arg == "--mode"          ? &mode
                              : arg == "--session-key" ? &sessionKeyHex
                              : arg == "--line-key"    ? &lineKeyHex
                              : arg == "--line"        ? &lineText
                              : arg == "--settings"    ? &settingsPath
                                                       : nullptr;
        if (option != nullptr) {
            // An option takes the next argument whatever it looks like, even one that begins with
            // two dashes. As the last argument it has no value to take. An option given twice
            // keeps the later value.
            if (++i == argc)
                return usage();
            *option = argv[i];
        } else if (arg.rfind("--", 0) == 0) {
            // An unknown option ends the run here, so that a misspelt one is not taken for an
            // APDU.
            return usage();
        } else {
            apdus.push_back(arg);
        }
    }
    if (apdus.empty())
        return usage();

    // Mode 2 fills key and lineId, modes 1 and 4 fill scrambler. What the chosen mode does not use
    // stays zero.
    unsigned char key[16] = {};
    unsigned long lineId = 0;
    _rc4_key_ scrambler{};
    if (mode == "2") {
        const std::optional<Bytes> k = kqtest::tryFromHex(sessionKeyHex);
        char* end = nullptr;
        lineId = std::strtoul(lineText.c_str(), &end, 10);
        if (!k || k->size() != 16 || lineText.empty() || *end != '\0' || lineId > 255) {
            std::fputs("line_apdu_view: mode 2 needs a 16-byte --session-key and a --line 0..255\n",
                       stderr);
            return 2;
        }
        std::memcpy(key, k->data(), 16);
    } else if (mode == "1" || mode == "4") {
        const std::optional<Bytes> k = kqtest::tryFromHex(lineKeyHex);
        if (!k || (k->size() != 16 && k->size() != 32) || settingsPath.empty()) {
            std::fputs("line_apdu_view: modes 1 and 4 need --line-key (16 or 32 bytes) and "
                       "--settings\n",
                       stderr);
            return 2;
        }
        kq::LineProtectSettings settings;
        std::string error;
        unsigned char baseKey[16];
        if (!settings.loadFile(settingsPath, error)) {
            std::fprintf(stderr, "line_apdu_view: %s\n", error.c_str());
            return 1;
        }
        if (!baseKeyOf(settings, baseKey)) {
            std::fputs("line_apdu_view: cannot decipher the base key\n", stderr);
            return 1;
        }
        ScramblerStateOf(baseKey, k->data(), &scrambler);
        // explicit_bzero is used because the compiler may drop a plain memset of memory that is
        // not read again.
        explicit_bzero(baseKey, sizeof baseKey);
        explicit_bzero(&settings, sizeof settings);
    } else {
        // A command line without --mode ends here too, since mode is then empty.
        return usage();
    }

    // An APDU that cannot be read does not end the run: the others are still shown, and rv carries
    // the failure to the exit status.
    int rv = 0;
    for (size_t n = 0; n < apdus.size(); ++n) {
        const std::optional<Bytes> plain = kqtest::tryFromHex(apdus[n]);
        if (!plain || plain->empty()) {
            std::fprintf(stderr, "line_apdu_view: not an APDU in hex: %s\n", apdus[n].c_str());
            rv = 1;
            continue;
        }
        // The buffer is exactly as long as the plain command, so this relies on both encoders
        // keeping the length.
        Bytes wire(plain->size());
        const int len = static_cast<int>(plain->size());
        const bool clear = ApduGoesInClear(plain->data(), plain->size()) != 0;
        if (clear)
            wire = *plain;
        else if (mode == "2")
            EAL_Encode_APDU(key, 16, static_cast<unsigned char>(lineId), plain->data(), len,
                            wire.data());
        else
            Encode_APDU_Data(plain->data(), len, scrambler, wire.data(), 0);
        if (n > 0)
            std::puts("");
        // The labels are padded to ten columns, blanks included, so that the hex of both lines
        // starts at the same place and can be compared byte by byte.
        std::printf("plain     %s\n%s %s\n", spaced(*plain).c_str(),
                    clear ? "clear    " : "protected", spaced(wire).c_str());
    }
    explicit_bzero(key, sizeof key);
    explicit_bzero(&scrambler, sizeof scrambler);
    return rv;
}
