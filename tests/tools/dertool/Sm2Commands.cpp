// sm2-cipher and sm2-envelope: the SM2 decoders of the bank library on files.
#include "dertool/Commands.h"
#include "dertool/Files.h"

#include "bankapi/der/Sm2Der.h"

#include <climits>
#include <cstdio>
#include <optional>
#include <string>

namespace dertool {

const char* const kSm2Usage = "  sm2-cipher --in F --out F\n"
                              "      (DER SM2 cipher text to x || y || hash || cipher)\n"
                              "  sm2-envelope --in F --out F\n"
                              "      (the envelope of a CA's SEQUENCE { INTEGER, OCTET STRING })\n";

namespace {

using Decoder = int (*)(const unsigned char*, int, unsigned char*, int, int*);

// Prints its own message for each failure, so the caller only has to return 2. A repeated option
// keeps its last value.
bool parseInOut(const char* command, const Args& args, std::string* in, std::string* out)
{
    for (size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) {
            std::fprintf(stderr, "%s: %s needs a value\n", command, args[i].c_str());
            return false;
        }
        if (args[i] == "--in") {
            *in = args[i + 1];
        } else if (args[i] == "--out") {
            *out = args[i + 1];
        } else {
            std::fprintf(stderr, "%s: unknown option %s\n", command, args[i].c_str());
            return false;
        }
    }
    // An option with an empty value counts as missing, since both leave the string empty.
    if (in->empty() || out->empty()) {
        std::fprintf(stderr, "%s: --in and --out are required\n", command);
        return false;
    }
    return true;
}

// Both commands share this path and differ only in the decoder and in the name shown in messages.
int decodeFile(const char* command, const Args& args, Decoder decode)
{
    std::string inPath, outPath;
    if (!parseInOut(command, args, &inPath, &outPath))
        return 2;

    const std::optional<Bytes> file = readAll(inPath);
    if (!file) {
        std::fprintf(stderr, "%s: cannot read %s\n", command, inPath.c_str());
        return 1;
    }
    const Bytes& der = *file;
    // The decoders take an int length, so this check must come before the cast; a larger size
    // would not survive it.
    if (der.size() > static_cast<size_t>(INT_MAX)) {
        std::fprintf(stderr, "%s: %s is too large\n", command, inPath.c_str());
        return 1;
    }
    const int derLen = static_cast<int>(der.size());

    // The first call, without a buffer, yields the size and the second fills the buffer. If the
    // first fails, raw stays empty and the second is skipped, so the single check below covers
    // both calls and prints the decoder's own code.
    int size = 0;
    int rc = decode(der.data(), derLen, nullptr, 0, &size);
    Bytes raw(static_cast<size_t>(rc == 0 ? size : 0));
    if (rc == 0)
        rc = decode(der.data(), derLen, raw.data(), static_cast<int>(raw.size()), &size);
    if (rc != 0) {
        std::fprintf(stderr, "%s: %s refused (%d)\n", command, inPath.c_str(), rc);
        return 1;
    }

    // Writes the size set by the second call, which may differ from the first.
    if (!writeAll(outPath, raw.data(), static_cast<std::size_t>(size))) {
        std::fprintf(stderr, "%s: cannot write %s\n", command, outPath.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int runSm2Cipher(const Args& args)
{
    return decodeFile("sm2-cipher", args, ber_Decode_SM2CipherData);
}

int runSm2Envelope(const Args& args)
{
    return decodeFile("sm2-envelope", args, ber_Decode_SM2EncryptedPrivateKeyCFCA);
}

} // namespace dertool
