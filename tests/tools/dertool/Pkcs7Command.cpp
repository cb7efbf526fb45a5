// kqdertool pkcs7 / pkcs7-sm2: the PKCS#7 builders over files, so that the
// openssl tool can check their messages from the shell.
#include "dertool/Commands.h"
#include "dertool/Files.h"

#include "bankapi/der/Pkcs7Builder.h"
#include "bankapi/util/Base64.h"

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dertool {

const char* const kPkcs7Usage =
    "  pkcs7 --cert F --sig F [--data F] --mode attached|detached|bare\n"
    "        --hash md5|sha1|sha256|sha384|sha512 --out F\n"
    "  pkcs7-sm2 --cert F --sig F(64 octets r||s) [--data F] --mode attached|detached|bare\n"
    "        --out F\n"
    "      (certificate in DER or PEM; --data is needed when attached)\n";

namespace {

// Returns the usage status, so that callers can report and leave in one return statement.
int usageError(const std::string& why)
{
    std::fprintf(stderr, "kqdertool: %s\nusage:\n%s", why.c_str(), kPkcs7Usage);
    return 2;
}

// A PEM certificate's DER; any other content is taken as DER already.
std::optional<Bytes> certificateDer(const Bytes& file)
{
    // The string keeps every octet, NULs included, so searching a binary DER file for the marker
    // works too.
    const std::string text(file.begin(), file.end());
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::string end = "-----END CERTIFICATE-----";
    const auto from = text.find(begin);
    // An empty file also leaves here unchanged, which build relies on when no certificate was
    // given.
    if (from == std::string::npos)
        return file;
    // The search starts at the first BEGIN marker, so text before it is skipped and only the first
    // certificate of several is used. A BEGIN without an END is an error, not DER.
    const auto to = text.find(end, from);
    if (to == std::string::npos)
        return std::nullopt;
    // Line breaks and blanks are taken out first, so the decoder gets one unbroken run of
    // characters.
    std::string base64;
    for (std::size_t i = from + begin.size(); i < to; ++i)
        if (text[i] != '\n' && text[i] != '\r' && text[i] != ' ' && text[i] != '\t')
            base64 += text[i];
    // Called with a null output to learn the decoded size; 0 means success here, whereas the
    // PKCS#7 builders answer 1.
    int size = 0;
    if (_base64_decode(base64.data(), static_cast<int>(base64.size()), nullptr, &size) != 0)
        return std::nullopt;
    // The extra octet keeps der.data() from being null even when size is 0; the resize below cuts
    // it off again.
    Bytes der(static_cast<std::size_t>(size) + 1);
    // The decoder takes the address of the output pointer, so the pointer needs a variable of its
    // own.
    unsigned char* out = der.data();
    if (_base64_decode(base64.data(), static_cast<int>(base64.size()), &out, &size) != 0)
        return std::nullopt;
    der.resize(static_cast<std::size_t>(size));
    return der;
}

struct Options
{
    // Keyed by the name without its dashes; an option given twice keeps its last value.
    std::map<std::string, std::string> values;

    bool has(const std::string& name) const { return values.count(name) != 0; }
    // Throws when the option is absent, so ask has() first, as build does.
    const std::string& operator[](const std::string& name) const { return values.at(name); }
};

// Reads the arguments in pairs of name and value. Whatever follows a name is its value, even if it
// starts with "--". On failure the reason goes to why and the caller prints it.
std::optional<Options> parse(const Args& args, const std::vector<std::string>& known,
                             std::string* why)
{
    Options options;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string& name = args[i];
        bool isKnown = false;
        for (const auto& k : known)
            isKnown = isKnown || name == "--" + k;
        // An unknown name at the very end is reported as unknown, not as lacking a value.
        if (!isKnown || i + 1 >= args.size()) {
            *why = isKnown ? name + " needs a value" : "unknown option " + name;
            return std::nullopt;
        }
        options.values[name.substr(2)] = args[i + 1];
    }
    return options;
}

using Builder = int (*)(const Bytes& data, int mode, const Bytes& cert, const Bytes& sig,
                        unsigned char* out, unsigned long* outLen, int hash);

// Checks all options before it reads a file, so usage errors answer 2 before any input is touched,
// and failures after that answer 1.
int build(const Args& args, bool withHash, Builder builder)
{
    std::vector<std::string> known{"cert", "sig", "data", "mode", "out"};
    if (withHash)
        known.push_back("hash");
    std::string why;
    const auto options = parse(args, known, &why);
    if (!options)
        return usageError(why);
    // The certificate is not in this list because bare mode does without it; the check for it has
    // to wait until the mode is known.
    for (const char* required : {"sig", "mode", "out"})
        if (!options->has(required))
            return usageError(std::string("--") + required + " is missing");
    if (withHash && !options->has("hash"))
        return usageError("--hash is missing");

    const std::map<std::string, int> modes{
        {"attached", pkcs7::kAttached}, {"detached", pkcs7::kDetached}, {"bare", pkcs7::kBare}};
    const std::map<std::string, int> hashes{{"md5", pkcs7::kMd5},
                                            {"sha1", pkcs7::kSha1},
                                            {"sha256", pkcs7::kSha256},
                                            {"sha384", pkcs7::kSha384},
                                            {"sha512", pkcs7::kSha512}};
    const auto mode = modes.find((*options)["mode"]);
    if (mode == modes.end())
        return usageError("unknown mode " + (*options)["mode"]);
    // Stays 0 for SM2, whose adapter ignores it.
    int hash = 0;
    if (withHash) {
        const auto h = hashes.find((*options)["hash"]);
        if (h == hashes.end())
            return usageError("unknown hash " + (*options)["hash"]);
        hash = h->second;
    }
    if (mode->second != pkcs7::kBare && !options->has("cert"))
        return usageError("--cert is missing");
    // Detached and bare messages can be built without the data; if --data is given anyway, it is
    // still read and passed to the builder.
    if (mode->second == pkcs7::kAttached && !options->has("data"))
        return usageError("--data is missing");

    // A file that was not named leaves its vector empty, and the builder then gets a length of 0.
    Bytes cert, sig, data;
    for (auto [name, into] :
         {std::pair<const char*, Bytes*>{"cert", &cert}, {"sig", &sig}, {"data", &data}}) {
        if (!options->has(name))
            continue;
        auto content = readAll((*options)[name]);
        if (!content) {
            std::fprintf(stderr, "kqdertool: cannot read %s\n", (*options)[name].c_str());
            return 1;
        }
        *into = std::move(*content);
    }
    // Without --cert the empty vector passes through unchanged, so bare mode does not fail here.
    if (auto der = certificateDer(cert)) {
        cert = std::move(*der);
    } else {
        std::fprintf(stderr, "kqdertool: the certificate's PEM does not decode\n");
        return 1;
    }

    // The first call has no buffer and only asks for the size; the second fills a buffer of that
    // size. Both need the same input, or the size would not fit the message.
    unsigned long size = 0;
    if (builder(data, mode->second, cert, sig, nullptr, &size, hash) != 1) {
        std::fprintf(stderr, "kqdertool: the builder refused the input\n");
        return 1;
    }
    Bytes message(size);
    if (builder(data, mode->second, cert, sig, message.data(), &size, hash) != 1) {
        std::fprintf(stderr, "kqdertool: the builder failed\n");
        return 1;
    }
    // Cuts the buffer to the length that the second call reported, so no unused octets reach the
    // file.
    message.resize(size);
    if (!writeAll((*options)["out"], message.data(), message.size())) {
        std::fprintf(stderr, "kqdertool: cannot write %s\n", (*options)["out"].c_str());
        return 1;
    }
    return 0;
}

int rsaBuilder(const Bytes& data, int mode, const Bytes& cert, const Bytes& sig, unsigned char* out,
               unsigned long* outLen, int hash)
{
    return CreatePKCS7Signature(data.data(), data.size(), mode, cert.data(), cert.size(),
                                sig.data(), static_cast<long>(sig.size()), out, outLen, hash);
}

// The hash parameter is unnamed because the SM2 function takes none; it is there to match Builder.
int sm2Builder(const Bytes& data, int mode, const Bytes& cert, const Bytes& sig, unsigned char* out,
               unsigned long* outLen, int)
{
    return CreatePKCS7SignatureforSM2(data.data(), data.size(), mode, cert.data(), cert.size(),
                                      sig.data(), static_cast<long>(sig.size()), out, outLen);
}

} // namespace

int runPkcs7(const Args& args)
{
    return build(args, true, rsaBuilder);
}

// With withHash false, --hash is not a known option, so giving it is a usage error rather than
// being ignored.
int runPkcs7Sm2(const Args& args)
{
    return build(args, false, sm2Builder);
}

} // namespace dertool
