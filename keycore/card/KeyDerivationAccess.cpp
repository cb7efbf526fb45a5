// The token manager's one key derivation, and the derivation steps it
// offers by name.
#include "keycore/card/KeyDerivationAccess.h"

#include "common/ModulePath.h"
#include "common/algfun.h"
#include "common/loglibfun.h"

#include <memory>
#include <mutex>

namespace {

// Keeps one shared, replaceable kq::KeyDerivation and runs four C entry points over it. Each entry
// point asks TokenKeyDerivation for the current instance, which is loaded from the settings file
// while none is held. A load fills a separate new instance first and only then swaps the shared
// pointer under g_derivationMutex.
const char kTag[] = "KeyCore";

// The algorithm library may be bound after the derivation is made, and is
// unbound at unload: call through the binding at each use.
int BoundEncrypt(int algorithm, int mode, const unsigned char* key, unsigned long keyLen,
                 int reserved, const unsigned char* iv, const unsigned char* in,
                 unsigned long inLen, unsigned char* out)
{
    if (KQA_Encrypt == nullptr)
        return 0;
    return KQA_Encrypt(algorithm, mode, key, keyLen, reserved, iv, in, inLen, out);
}

int BoundHash(int hash, const unsigned char* data, int len, unsigned char* out)
{
    if (KQA_Hash == nullptr)
        return 0;
    return KQA_Hash(hash, data, len, out);
}

std::mutex g_derivationMutex;
std::shared_ptr<const kq::KeyDerivation> g_derivation;

} // namespace

bool LoadTokenKeyDerivation(const std::string& path)
{
    auto derivation = std::make_shared<kq::KeyDerivation>(BoundEncrypt, BoundHash);
    std::string error;
    if (!derivation->loadFile(path, error)) {
        LogA(kTag, 0, 0, "key derivation settings refused: %s", error.c_str());
        return false;
    }
    std::lock_guard<std::mutex> lock(g_derivationMutex);
    g_derivation = std::move(derivation);
    return true;
}

std::shared_ptr<const kq::KeyDerivation> TokenKeyDerivation()
{
    {
        // The lock is released before the load because LoadTokenKeyDerivation takes the same
        // non-recursive mutex. Two threads may therefore both load on first use; the later swap
        // stays.
        std::lock_guard<std::mutex> lock(g_derivationMutex);
        if (g_derivation)
            return g_derivation;
    }
    char dir[4096] = {};
    if (!get_module_path(dir))
        return nullptr;
    // No separator is added here, so the join relies on get_module_path leaving one at the end of
    // dir.
    if (!LoadTokenKeyDerivation(std::string(dir) + kKeyDerivationFile))
        return nullptr;
    // Read again under the lock, since another thread may have swapped in other settings after the
    // load.
    std::lock_guard<std::mutex> lock(g_derivationMutex);
    return g_derivation;
}

int MKGenerateAlg0(unsigned char* out, unsigned char* in, int len)
{
    // The local shared_ptr keeps this instance alive until the call ends, even if a reload
    // replaces g_derivation meanwhile.
    const auto derivation = TokenKeyDerivation();
    return derivation && derivation->mkGenerate(0, out, in, len) ? 1 : 0;
}

int MKGenerateAlg1(unsigned char* out, unsigned char* in, int len)
{
    const auto derivation = TokenKeyDerivation();
    return derivation && derivation->mkGenerate(1, out, in, len) ? 1 : 0;
}

int ExpandDATA0(unsigned char* data, int len, unsigned char* out)
{
    const auto derivation = TokenKeyDerivation();
    return derivation && derivation->expandData(0, data, len, out) ? 1 : 0;
}

int ExpandDATA1(unsigned char* data, int len, unsigned char* out)
{
    const auto derivation = TokenKeyDerivation();
    return derivation && derivation->expandData(1, data, len, out) ? 1 : 0;
}
