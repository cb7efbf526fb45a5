// kqsignprobe: a signature on the first key through the whole stack of the
// installation, with the PINs typed into the real UI server's dialogs.
//
//   kqsignprobe LIBDIR OUTDIR
//
// LIBDIR is the files/lib directory of an install tree (the build's staged
// tree for the demo). On the first key listed, which must still hold its
// default user PIN, the probe
//   - changes the user PIN in the set-PIN dialog (KQChangePIN without PINs),
//   - drops the cached PIN and verifies the user PIN in the verify dialog
//     (KQVerifyPIN without a PIN),
//   - makes the container "demo-sign", generates an RSA-2048 signature pair
//     into it and signs a short message with SHA-256 (KQAsymSign over the
//     data),
// and writes OUTDIR/message.txt, OUTDIR/signature.bin (PKCS#1 v1.5) and
// OUTDIR/public.der (the pair's SubjectPublicKeyInfo), which openssl checks.
//
// One line a step on stdout. Right before a call that shows a dialog it
// prints "dialog: set" or "dialog: verify" and flushes, so that whoever
// plays the user knows what to answer and when. Exit status 0 when every
// step succeeded; a failed step shows the token API's result in hex.
#include "keycore/KeyCoreTypes.h"
#include "tests/keycore/api/RigCrypto.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using kqtest::Bytes;
using namespace kqtest::rigcrypto;

constexpr unsigned long kOk = 0;
constexpr unsigned long kApplicationFolder = 0x3F12;
// KQA_AsymAID, UsageOfKeyPair, KQA_HashAID, TypeOfSignInputData, char set.
constexpr unsigned kRsa2048 = 3;
constexpr unsigned kSignature = 2;
constexpr unsigned kSha256 = 5;
constexpr unsigned kInputData = 2;
constexpr unsigned kUtf8 = 1;
/// The pair's private-key file; its public key lies in the next file.
constexpr unsigned long kKeyId = 3;
const char kContainer[] = "demo-sign";
const char kMessage[] = "Pay 100.00 to the KQ demo account.\n";

/// The token API functions the probe calls, bound by name as callers do.
struct TokenApi {
    unsigned long (*establish)(unsigned long*) = nullptr;
    unsigned long (*release)(unsigned long) = nullptr;
    unsigned long (*slotList)(unsigned long, unsigned long, unsigned long*,
                              unsigned long*) = nullptr;
    unsigned long (*slotName)(unsigned long, unsigned long, char*) = nullptr;
    unsigned long (*open)(unsigned long, unsigned long, long*) = nullptr;
    unsigned long (*close)(long) = nullptr;
    unsigned long (*fileSize)(long, unsigned long, unsigned long*, unsigned long*) = nullptr;
    unsigned long (*isDefaultPinChanged)(long, RoleofUser, unsigned short*) = nullptr;
    unsigned long (*changePin)(long, RoleofUser, unsigned char*, unsigned long, unsigned char*,
                               unsigned long, unsigned long*) = nullptr;
    unsigned long (*clearPinCache)(long) = nullptr;
    unsigned long (*verifyPin)(long, RoleofUser, unsigned char*, unsigned long, unsigned long*,
                               short) = nullptr;
    unsigned long (*newContainer)(long, const char*, unsigned long, unsigned long*) = nullptr;
    unsigned long (*generate)(long, unsigned, unsigned, unsigned long, unsigned char*,
                              unsigned long*, short) = nullptr;
    unsigned long (*bindKey)(long, unsigned long, unsigned long, unsigned, unsigned) = nullptr;
    unsigned long (*sign)(long, unsigned, unsigned, unsigned, KeyLanguage, unsigned, unsigned long,
                          unsigned, unsigned char*, unsigned long, unsigned char*, unsigned long,
                          unsigned char*, unsigned long, unsigned char*, unsigned long*) = nullptr;

    bool bindAll(void* lib)
    {
        return bind(lib, "NDEstablishContext", establish) &&
               bind(lib, "NDReleaseContext", release) &&
               bind(lib, "NDGetSlotList", slotList) && bind(lib, "NDGetSlotName", slotName) &&
               bind(lib, "NDOpen", open) && bind(lib, "NDClose", close) &&
               bind(lib, "KQGetFileSize", fileSize) &&
               bind(lib, "KQIsDefaultPINChanged", isDefaultPinChanged) &&
               bind(lib, "KQChangePIN", changePin) && bind(lib, "KQClearPINCache", clearPinCache) &&
               bind(lib, "KQVerifyPIN", verifyPin) && bind(lib, "KQNewContainer", newContainer) &&
               bind(lib, "KQAsymGenerateKeyPair", generate) &&
               bind(lib, "KQBindPriKeyToContainer", bindKey) && bind(lib, "KQAsymSign", sign);
    }

private:
    template <typename Fn>
    static bool bind(void* lib, const char* name, Fn& fn)
    {
        fn = reinterpret_cast<Fn>(dlsym(lib, name));
        if (fn == nullptr)
            std::fprintf(stderr, "kqsignprobe: %s missing\n", name);
        return fn != nullptr;
    }
};

/// Prints the outcome of step @p what. @return true when @p rc is success
bool Step(const char* what, unsigned long rc, const std::string& detail = "")
{
    if (rc == kOk)
        std::printf("  %s: ok%s%s\n", what, detail.empty() ? "" : ", ", detail.c_str());
    else
        std::printf("  %s: failed 0x%lX\n", what, rc);
    std::fflush(stdout);
    return rc == kOk;
}

/// Tells the user which dialog comes next, before the call shows it.
void DialogComing(const char* which)
{
    std::printf("dialog: %s\n", which);
    std::fflush(stdout);
}

/// The PINs, the pair and the signature on the opened key @p hDev.
bool SignOnKey(const TokenApi& api, long hDev, const std::string& outDir)
{
    // The PINs and keys lie in the application folder.
    if (!Step("KQGetFileSize(application folder)",
              api.fileSize(hDev, kApplicationFolder, nullptr, nullptr)))
        return false;
    unsigned short changed = 1;
    unsigned long rc = api.isDefaultPinChanged(hDev, ROLE_USER, &changed);
    if (!Step("KQIsDefaultPINChanged(user)", rc,
              changed == 0 ? "still the default PIN" : "changed"))
        return false;
    if (changed != 0) {
        std::printf("  the user PIN is no longer the default one: no set-PIN dialog\n");
        return false;
    }

    unsigned long remain = 0;
    DialogComing("set");
    if (!Step("KQChangePIN(user, no PINs: set-PIN dialog)",
              api.changePin(hDev, ROLE_USER, nullptr, 0, nullptr, 0, &remain)))
        return false;
    if (!Step("KQClearPINCache", api.clearPinCache(hDev)))
        return false;
    DialogComing("verify");
    if (!Step("KQVerifyPIN(user, no PIN: verify dialog)",
              api.verifyPin(hDev, ROLE_USER, nullptr, 0, &remain, 0)))
        return false;

    unsigned long index = 0;
    rc = api.newContainer(hDev, kContainer, 1, &index);
    if (!Step("KQNewContainer(\"demo-sign\")", rc, "index " + std::to_string(index)))
        return false;
    Bytes pub(300, 0);
    unsigned long pubLen = pub.size();
    rc = api.generate(hDev, kRsa2048, kSignature, kKeyId, pub.data(), &pubLen, 0);
    pub.resize(rc == kOk && pubLen <= pub.size() ? pubLen : 0);
    if (!Step("KQAsymGenerateKeyPair(RSA-2048, signature)", rc,
              std::to_string(pub.size()) + " bytes of public key"))
        return false;
    if (!Step("KQBindPriKeyToContainer(signature pair)",
              api.bindKey(hDev, index, kKeyId, kSignature, kRsa2048)))
        return false;
    // The key's public-key form: n, then e, each after its 2-byte length.
    const std::vector<Bytes> fields = PublicKeyFields(pub);
    if (fields.size() != 2 || fields[0].size() != 256) {
        std::printf("  the public key is not an RSA-2048 key in the key's form\n");
        return false;
    }

    Bytes message(kMessage, kMessage + sizeof kMessage - 1);
    Bytes signature(512, 0);
    unsigned long sigLen = signature.size();
    rc = api.sign(hDev, kSha256, kRsa2048, kUtf8, KQ_LANGUAGE_EN_US, 0, kKeyId, kInputData, nullptr,
                  0, message.data(), message.size(), nullptr, 0, signature.data(), &sigLen);
    signature.resize(rc == kOk && sigLen <= signature.size() ? sigLen : 0);
    if (!Step("KQAsymSign(SHA-256 over the message)", rc,
              std::to_string(signature.size()) + " bytes of signature"))
        return false;

    WriteBytes(outDir + "/message.txt", message);
    WriteBytes(outDir + "/signature.bin", signature);
    WriteBytes(outDir + "/public.der", RsaSpki(fields[0], fields[1]));
    std::printf("  written: message.txt, signature.bin, public.der\n");
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: kqsignprobe LIBDIR OUTDIR\n");
        return 2;
    }
    const std::string path = std::string(argv[1]) + "/libkeycore.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "kqsignprobe: %s\n", dlerror());
        return 1;
    }
    TokenApi api;
    if (!api.bindAll(lib))
        return 1;

    unsigned long hContext = 0;
    unsigned long rc = api.establish(&hContext);
    if (rc != kOk) {
        std::fprintf(stderr, "kqsignprobe: NDEstablishContext failed, 0x%lX\n", rc);
        return 1;
    }
    unsigned long slots[32];
    unsigned long count = 0;
    rc = api.slotList(hContext, 32, slots, &count);
    bool signedOk = false;
    if (rc != kOk || count == 0) {
        std::fprintf(stderr, "kqsignprobe: no key listed (0x%lX)\n", rc);
    } else {
        char name[260] = {};
        api.slotName(hContext, slots[0], name);
        std::printf("slot 0x%08lX  %s\n", slots[0], name);
        long hDev = 0;
        if (Step("NDOpen", api.open(hContext, slots[0], &hDev))) {
            signedOk = SignOnKey(api, hDev, argv[2]);
            api.close(hDev);
        }
    }
    api.release(hContext);
    dlclose(lib);
    return signedOk ? 0 : 1;
}
