// The PKCS#7 builders judged by the openssl tool: RSA messages byte for byte
// against `openssl smime -sign -noattr` and verified by `openssl cms
// -verify`; SM2 signatures from `openssl dgst -sm3 -sign`, carried through
// the builder, taken out again with asn1parse and verified. The commands run
// in batches (one shell loop each) to keep the suite quick.
#include "bankapi/der/Pkcs7Builder.h"

#include "tests/platform/PlatformTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using pftest::Bytes;
using pftest::fromHex;
using pftest::readFile;
using pftest::run;
using pftest::ScratchDir;
using pftest::toHex;
using pftest::writeFile;

// Passed as a -sigopt wherever the suite signs or verifies with SM2. SM2 hashes this identifier
// with the public key ahead of the data, so a signature made under one identifier fails under
// another.
const char* const kSm2Id = "distid:1234567812345678";

struct Hash
{
    const char* name;
    int selector;
};
// The shell loops below spell out the same five names, and the two key sizes that follow. A hash
// added here needs its sig- and ref- files made there too, or the tests read files that were not
// written.
const Hash kHashes[] = {{"md5", pkcs7::kMd5},
                        {"sha1", pkcs7::kSha1},
                        {"sha256", pkcs7::kSha256},
                        {"sha384", pkcs7::kSha384},
                        {"sha512", pkcs7::kSha512}};
const int kRsaBits[] = {1024, 2048};

struct Mode
{
    // Also the last part of file names such as ref-sha256-2048-attached.der, so it must match the
    // word before the colon in the shell's list of modes.
    const char* name;
    int mode;
    const char* smimeFlag; // what makes openssl smime write the same form
};
const Mode kModes[] = {{"attached", pkcs7::kAttached, "-nodetach"},
                       {"detached", pkcs7::kDetached, ""}};

// Calls the builder twice: first without signature octets or output, to learn the size, then with
// a buffer of that size. The builder answers 1 on success; either refusal gives an empty result,
// which equals no reference message. The buffer is not trimmed, so the size query has to be exact
// for RSA, or trailing zero octets would fail the comparison.
Bytes rsaMessage(const Bytes& data, int mode, const Bytes& cert, const Bytes& sig, int hash)
{
    unsigned long size = 0;
    if (CreatePKCS7Signature(data.data(), data.size(), mode, cert.data(), cert.size(), nullptr,
                             static_cast<long>(sig.size()), nullptr, &size, hash) != 1)
        return {};
    Bytes out(size);
    if (CreatePKCS7Signature(data.data(), data.size(), mode, cert.data(), cert.size(), sig.data(),
                             static_cast<long>(sig.size()), out.data(), &size, hash) != 1)
        return {};
    return out;
}

// The same two calls as rsaMessage, but rs is the fixed 64 octets of r and s, and their DER length
// depends on their values, which the size query is not given. The first size is therefore room to
// write into, and the one stored by the second call cuts the buffer to the message.
Bytes sm2Message(const Bytes& data, int mode, const Bytes& cert, const Bytes& rs)
{
    unsigned long size = 0;
    if (CreatePKCS7SignatureforSM2(data.data(), data.size(), mode, cert.data(), cert.size(),
                                   nullptr, 64, nullptr, &size) != 1)
        return {};
    Bytes out(size);
    if (CreatePKCS7SignatureforSM2(data.data(), data.size(), mode, cert.data(), cert.size(),
                                   rs.data(), 64, out.data(), &size) != 1)
        return {};
    out.resize(size);
    return out;
}

// Keys, certificates and data made once for the suite.
class Pkcs7Openssl : public ::testing::Test
{
protected:
    // The directory must exist before sh can change into it. The loop needs its own exit 1, since
    // a shell loop reports the status of its last round and a failed 1024-bit key would pass
    // unnoticed. The data is 3001 random octets, 0x0BB9, so attached content needs the long length
    // form 82 0B B9.
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<ScratchDir>();
        sh("for b in 1024 2048; do"
           " $O req -x509 -newkey rsa:$b -nodes -keyout k$b.pem -days 30 -out c$b.pem"
           "  -subj \"/C=CN/O=Test Org/CN=signer $b\" 2>/dev/null &&"
           " $O x509 -in c$b.pem -outform DER -out c$b.der || exit 1; done;"
           " $O genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out sm2.pem &&"
           " $O pkey -in sm2.pem -pubout -out sm2pub.pem &&"
           " $O req -x509 -new -key sm2.pem -sm3 -sigopt " +
           std::string(kSm2Id) +
           " -subj /CN=sm2signer -days 30 -out sm2.crt &&"
           " $O x509 -in sm2.crt -outform DER -out sm2.der &&"
           " head -c 3001 /dev/urandom > data");
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    // Runs a command in the suite's directory with $O the openssl tool.
    static std::string sh(const std::string& command)
    {
        // The assignment is a command of its own, so the $O in the caller's text is expanded after
        // it is set. As a prefix of the command it would come too late for that.
        return run("cd '" + s_dir->path() + "' && O='" + pftest::openssl() + "' && " + command);
    }
    static std::string path(const std::string& name) { return *s_dir / name; }
    static Bytes file(const std::string& name) { return readFile(path(name)); }

    static std::unique_ptr<ScratchDir> s_dir;
};

std::unique_ptr<ScratchDir> Pkcs7Openssl::s_dir;

TEST_F(Pkcs7Openssl, RsaMessageEqualsOpensslSmimeOutput)
{
    // openssl smime writes PKCS#7 with the digest algorithm's NULL and the
    // one certificate; without attributes its signature is the plain
    // PKCS#1 v1.5 signature of the data, which openssl dgst -sign gives.
    std::string batch = "for h in md5 sha1 sha256 sha384 sha512; do for b in 1024 2048; do"
                        " $O dgst -$h -sign k$b.pem -out sig-$h-$b data || exit 1;"
                        " for m in attached:-nodetach detached:; do"
                        "  $O smime -sign -binary -noattr -outform DER -md $h ${m#*:}"
                        "   -signer c$b.pem -inkey k$b.pem -in data -out ref-$h-$b-${m%%:*}.der"
                        "   || exit 1;"
                        " done; done; done";
    // One shell makes 10 signatures and 20 reference messages. Each mode travels as name:flag;
    // ${m%%:*} keeps what stands before the colon and ${m#*:} what follows it. So
    // attached:-nodetach gives attached and -nodetach, while detached: gives an empty flag that
    // vanishes from the command line.
    sh(batch);
    const Bytes data = file("data");
    for (int bits : kRsaBits) {
        const Bytes cert = file("c" + std::to_string(bits) + ".der");
        for (const Hash& hash : kHashes) {
            const std::string tag = std::string(hash.name) + "-" + std::to_string(bits);
            const Bytes sig = file("sig-" + tag);
            for (const Mode& mode : kModes) {
                SCOPED_TRACE(tag + " " + mode.name);
                // PKCS#1 v1.5 signing has no random part, so the separately made signature equals
                // the one inside the reference, and a difference points at the builder's layout.
                const Bytes ours = rsaMessage(data, mode.mode, cert, sig, hash.selector);
                EXPECT_EQ(toHex(ours), toHex(file("ref-" + tag + "-" + mode.name + ".der")));
            }
        }
    }
}

TEST_F(Pkcs7Openssl, OpensslVerifiesEveryHashKeySizeAndMode)
{
    // cms -verify with the self-signed certificate as the trust anchor: the
    // signature, the signer's identification and the certificate all count.
    sh("for h in md5 sha1 sha256 sha384 sha512; do for b in 1024 2048; do"
       " $O dgst -$h -sign k$b.pem -out sig-$h-$b data || exit 1; done; done");
    const Bytes data = file("data");
    // set -e ends the batch at the first verification or comparison that fails, so the final echo
    // is reached only when all 20 messages passed.
    std::string verify = "set -e;";
    for (int bits : kRsaBits) {
        const std::string b = std::to_string(bits);
        const Bytes cert = file("c" + b + ".der");
        for (const Hash& hash : kHashes) {
            const std::string tag = std::string(hash.name) + "-" + b;
            const Bytes sig = file("sig-" + tag);
            for (const Mode& mode : kModes) {
                const std::string name = "ours-" + tag + "-" + mode.name + ".der";
                writeFile(path(name), rsaMessage(data, mode.mode, cert, sig, hash.selector));
                const bool attached = mode.mode == pkcs7::kAttached;
                // A detached message carries no data, so openssl is given the file with -content.
                // In both modes it writes the content it verified to -out, so the same cmp serves
                // both, and for an attached message it shows that the embedded octets are intact.
                // -binary keeps the random data from being converted as text.
                verify += " $O cms -verify -binary -inform DER -in " + name + " -CAfile c" + b +
                          ".pem -purpose any" + (attached ? "" : " -content data") + " -out out-" +
                          name + " 2>>verify.log;" + " cmp -s out-" + name + " data;";
            }
        }
    }
    sh(verify + " echo done");
    EXPECT_EQ(pftest::readText(path("verify.log")).find("Verification failure"), std::string::npos);
}

// Converts the suite's signatures (DER) to r || s, builds a message around
// each, takes the encryptedDigest out again with asn1parse and verifies it.
TEST_F(Pkcs7Openssl, Sm2SignaturesSurviveTheBuilderAndVerify)
{
    constexpr int kCount = 300;
    sh("for i in $(seq 1 " + std::to_string(kCount) +
       "); do printf 'message %d' $i > d$i &&"
       " $O dgst -sm3 -sign sm2.pem -sigopt " +
       kSm2Id + " -out s$i.der d$i || exit 1; done");
    const Bytes cert = file("sm2.der");
    int shortHalves = 0;
    for (int i = 1; i <= kCount; ++i) {
        const std::string n = std::to_string(i);
        const Bytes der = file("s" + n + ".der");
        // Reads the lengths straight from 30 L 02 Lr r 02 Ls s. Lr is octet 3 and r starts at 4,
        // so Ls is at 5 + Lr, octet 37 when r has 32 octets. The offsets hold because two INTEGERs
        // of at most 35 octets come to 70, which keeps L a single octet. Below 0x20 means the half
        // lost leading zeros.
        shortHalves += der[3] < 0x20 || der[5 + der[3]] < 0x20;
        const Bytes rs = pftest::signatureToRaw(der);
        const int mode = i % 2 ? pkcs7::kDetached : pkcs7::kAttached;
        const Bytes message = sm2Message(file("d" + n), mode, cert, rs);
        ASSERT_FALSE(message.empty()) << n;
        writeFile(path("p" + n + ".der"), message);
    }
    // The last OCTET STRING of the message is the encryptedDigest; its
    // content must be the DER openssl wrote, and verify.
    sh("for i in $(seq 1 " + std::to_string(kCount) +
       "); do"
       " off=$($O asn1parse -inform DER -in p$i.der | grep 'OCTET STRING' | tail -1 | cut -d: -f1)"
       " && $O asn1parse -inform DER -in p$i.der -strparse $off -out e$i.der -noout"
       " && cmp e$i.der s$i.der"
       " && $O dgst -sm3 -verify sm2pub.pem -sigopt " +
       kSm2Id +
       " -signature e$i.der d$i >/dev/null || { echo \"signature $i\" >&2; exit 1; }; done");
    // Recorded, not asserted: the signatures are random and a run may have no short half at all.
    // The fixtures of the next test cover that case every time.
    RecordProperty("short_halves", shortHalves);
}

// Signatures whose r or s is shorter than 32 octets, kept from a search
// over openssl's signatures with the key of this certificate: written as
// fixed 32-octet INTEGERs they are not DER, and openssl refuses them.
TEST_F(Pkcs7Openssl, Sm2SignatureWithAShortHalfVerifies)
{
    const std::string certPem = "-----BEGIN CERTIFICATE-----\n"
                                "MIIBeTCCAR+gAwIBAgIUcrrzAUO3lzEzLSERpor7ly45yIgwCgYIKoEcz1UBg3Uw\n"
                                "EjEQMA4GA1UEAwwHc20ydGVzdDAeFw0yNjEyMTgxMzA0MzJaFw0yNzAxMTcxMzA0\n"
                                "MzJaMBIxEDAOBgNVBAMMB3NtMnRlc3QwWTATBgcqhkjOPQIBBggqgRzPVQGCLQNC\n"
                                "AARuVcbSJlvF9+hittiqzOSHwGKIBeVi9+uPPLLiMOukDbyibGvgrKAtgiWm7vYF\n"
                                "gBmoyWsYhQCvksZpFxpymgRDo1MwUTAdBgNVHQ4EFgQUK2VrPYZpPZQvVB/VYpFa\n"
                                "buG0wzAwHwYDVR0jBBgwFoAUK2VrPYZpPZQvVB/VYpFabuG0wzAwDwYDVR0TAQH/\n"
                                "BAUwAwEB/zAKBggqgRzPVQGDdQNIADBFAiEA/H3kIdOyHby9mnM89N+ycqGgZsiv\n"
                                "OaQu4IW79eoTzksCIELxfgeUUziEGgJGNhgb+4E2a2RnAbhQK3SCXZ9NjaXf\n"
                                "-----END CERTIFICATE-----\n";
    // r and s are 64 hex digits each, leading zeros kept, because the builder takes fixed 32-octet
    // halves. The newline in data is part of what was signed.
    struct Fixture
    {
        const char* what;
        const char* data;
        const char* r;
        const char* s;
    };
    const Fixture fixtures[] = {
        {"r of 31 octets", "m374\n",
         "007ACEA0A8482EA1C9DC4E8E4FE062115760B779864423D14A435A461F500EF1",
         "0B042C9F34441510224F9023A3A614CB5702C9E3A6DA037DE841C560317DD8E3"},
        {"s of 31 octets", "m657\n",
         "2490E90D45F86FBFDCCF10A981B6FD6EF68806ADCD1642D874A5FF25961E1A10",
         "0061CB2387DA739036420E94FE1BDF5B5599715B4F7617B2F3CD4F31B159301F"},
    };
    writeFile(path("fixture.pem"), certPem);
    sh("$O x509 -in fixture.pem -outform DER -out fixture.der &&"
       " $O x509 -in fixture.pem -pubkey -noout > fixture-pub.pem");
    const Bytes cert = file("fixture.der");
    int i = 0;
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.what);
        const std::string n = "fx" + std::to_string(i++);
        writeFile(path(n + ".data"), std::string(f.data));
        const Bytes message = sm2Message(pftest::bytesOf(f.data), pkcs7::kDetached, cert,
                                         fromHex(std::string(f.r) + f.s));
        ASSERT_FALSE(message.empty());
        writeFile(path(n + ".p7"), message);
        // asn1parse starts each line with the element's offset and a colon, so cut takes the
        // offset of the last OCTET STRING and -strparse writes out what is inside it. Taking the
        // last one also works for attached messages, where the embedded content comes before the
        // signature.
        sh("off=$($O asn1parse -inform DER -in " + n +
           ".p7 | grep 'OCTET STRING' | tail -1 | cut -d: -f1) && $O asn1parse -inform DER -in " +
           n + ".p7 -strparse $off -out " + n + ".sig -noout && $O dgst -sm3 -verify" +
           " fixture-pub.pem -sigopt " + kSm2Id + " -signature " + n + ".sig " + n + ".data");
        // In the first fixture r begins 00 7A, and 7A has its top bit clear, so the zero goes and
        // 31 octets remain: 2 + (2 + 31) + (2 + 32) = 69. Two halves of 32 would give 70.
        EXPECT_EQ(file(n + ".sig").size(), 69u); // 30 43: one INTEGER of 31 octets
    }
}

// kqdertool over files: a PEM certificate gives the message smime writes.
TEST_F(Pkcs7Openssl, ToolBuildsFromFiles)
{
    const std::string tool = KQDERTOOL;
    sh("$O dgst -sha256 -sign k2048.pem -out tool.sig data &&"
       " $O smime -sign -binary -noattr -outform DER -md sha256 -nodetach -signer c2048.pem"
       " -inkey k2048.pem -in data -out tool-ref.der && '" +
       tool +
       "' pkcs7 --cert c2048.pem --sig tool.sig --data data --mode attached --hash sha256"
       " --out tool.der && cmp tool.der tool-ref.der &&"
       " $O dgst -sm3 -sign sm2.pem -sigopt " +
       kSm2Id + " -out tool-sm2.der data");
    // The tool reads an SM2 signature as the raw 64 octets while openssl writes DER, hence the
    // conversion between the two shell batches.
    writeFile(path("tool-sm2.rs"), pftest::signatureToRaw(file("tool-sm2.der")));
    sh("'" + tool +
       "' pkcs7-sm2 --cert sm2.crt --sig tool-sm2.rs --mode detached --out tool-sm2.p7 &&"
       " off=$($O asn1parse -inform DER -in tool-sm2.p7 | grep 'OCTET STRING' | tail -1 |"
       " cut -d: -f1) && $O asn1parse -inform DER -in tool-sm2.p7 -strparse $off"
       " -out tool-sm2.back -noout && cmp tool-sm2.back tool-sm2.der");

    struct Row
    {
        const char* args;
        int status;
    };
    // Status 2 answers a command line that is incomplete or has an unknown word, 1 a complete one
    // whose files cannot be used: a signature of 256 octets where 64 are due, random data as the
    // certificate, a file that does not exist.
    const Row rows[] = {
        {"pkcs7 --cert c2048.pem --sig tool.sig --mode detached --out x", 2}, // no --hash
        {"pkcs7 --cert c2048.pem --sig tool.sig --mode sideways --hash sha1 --out x", 2},
        {"pkcs7 --cert c2048.pem --sig tool.sig --mode detached --hash sha3 --out x", 2},
        {"pkcs7 --sig tool.sig --mode attached --hash sha1 --out x", 2},
        {"pkcs7-sm2 --cert sm2.crt --sig tool.sig --mode detached --out x", 1}, // 256 octets
        {"pkcs7 --cert data --sig tool.sig --mode detached --hash sha1 --out x", 1},
        {"pkcs7 --cert missing --sig tool.sig --mode detached --hash sha1 --out x", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args);
        EXPECT_EQ(pftest::status("cd '" + s_dir->path() + "' && '" + tool + "' " + row.args +
                                 " 2>/dev/null"),
                  row.status);
    }
}

} // namespace
