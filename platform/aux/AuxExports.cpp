// The auxiliary library's exports, each in the export frame. The
// definitions take their C linkage and visibility from aux.h.
#include "platform/aux/aux.h"

#include "common/ExportFrame.h"
#include "common/ExportList.h"
#include "common/ModulePath.h"
#include "common/loglibfun.h"
#include "platform/aux/CertStore.h"
#include "platform/aux/ConfigFile.h"

#include <sys/random.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

std::string ownDirectory()
{
    std::string dir;
    if (!kq::moduleDirectoryOf(reinterpret_cast<const void*>(&ownDirectory), dir))
        return std::string();
    return dir;
}

/// Loaded configurations by directory, kept for the life of the library so
/// the records handed out stay valid and unchanged.
class ConfigurationCache
{
public:
    KQConfig* load(const char* dir)
    {
        std::string key = dir ? dir : ownDirectory();
        if (key.empty())
            return nullptr;
        if (key.back() != '/')
            key += '/';

        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_loaded.find(key);
        if (it == m_loaded.end()) {
            auto config = std::make_unique<kq::aux::Configuration>();
            if (!kq::aux::loadConfiguration(key + "VoraxSafe.ini", *config))
                return nullptr;
            it = m_loaded.emplace(key, std::move(config)).first;
        }
        m_certStore = it->second->certStore;
        m_anyLoaded = true;
        return &it->second->record;
    }

    /// The store of the configuration loaded last (the library's own one
    /// when nothing was loaded yet).
    std::string certStore()
    {
        bool loaded = false;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            loaded = m_anyLoaded;
        }
        if (!loaded)
            load(nullptr);
        std::lock_guard<std::mutex> lock(m_lock);
        return m_certStore;
    }

private:
    std::mutex m_lock;
    std::map<std::string, std::unique_ptr<kq::aux::Configuration>> m_loaded;
    std::string m_certStore;
    bool m_anyLoaded = false;
};

ConfigurationCache& configurations()
{
    static ConfigurationCache cache;
    return cache;
}

/// The logging library beside this one, bound at the first log line and
/// released when this library is unloaded.
class AuxLog
{
public:
    ~AuxLog()
    {
        if (m_bound)
            FreeLib_Log();
    }

    void write(const char* text)
    {
        std::call_once(m_once, [this] {
            const std::string dir = ownDirectory();
            m_bound = !dir.empty() && LoadLib_Log(0, dir.c_str()) == 1;
        });
        LogA("Aux", 0, 0, "%s", text);
    }

private:
    std::once_flag m_once;
    bool m_bound = false;
};

AuxLog g_auxLog;

constexpr int kMaxLogLine = 4096;

} // namespace

KQConfig* AuxLoadVoraxSafeIni(const char* dir)
{
    return kq::exportCall<KQConfig*>(nullptr, [&] { return configurations().load(dir); });
}

void AuxWriteLog(int lineSize, const char* format, ...)
{
    if (format == nullptr || lineSize <= 1)
        return;
    va_list ap;
    va_start(ap, format);
    kq::exportCallVoid([&] {
        char line[kMaxLogLine];
        const size_t room = lineSize < kMaxLogLine ? static_cast<size_t>(lineSize) : sizeof line;
        if (std::vsnprintf(line, room, format, ap) >= 0)
            g_auxLog.write(line);
    });
    va_end(ap);
}

int AuxRegUserCert(const unsigned char* cert, unsigned long certLen)
{
    return kq::exportCall(0, [&] {
        if (!kq::aux::looksLikeCertificate(cert, certLen))
            return 0;
        const std::string store = configurations().certStore();
        return !store.empty() && kq::aux::storeCertificate(store, cert, certLen) ? 1 : 0;
    });
}

int AuxUnRegUserCert(const unsigned char* cert, unsigned long certLen)
{
    return kq::exportCall(0, [&] {
        if (!kq::aux::looksLikeCertificate(cert, certLen))
            return 0;
        const std::string store = configurations().certStore();
        return !store.empty() && kq::aux::removeCertificate(store, cert, certLen) ? 1 : 0;
    });
}

int AuxGenContainerName(char* name)
{
    return kq::exportCall(0, [&] {
        if (name == nullptr)
            return 0;
        unsigned char r[16];
        size_t got = 0;
        while (got < sizeof r) {
            const ssize_t n = getrandom(r + got, sizeof r - got, 0);
            if (n <= 0)
                return 0;
            got += static_cast<size_t>(n);
        }
        // A version 4, variant 1 UUID in the usual braces.
        r[6] = static_cast<unsigned char>((r[6] & 0x0F) | 0x40);
        r[8] = static_cast<unsigned char>((r[8] & 0x3F) | 0x80);
        std::snprintf(name, kContainerNameLength + 1,
                      "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                      r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11],
                      r[12], r[13], r[14], r[15]);
        return 1;
    });
}

// Every definition has the type its list entry gives.
#define KQ_FUNCTION KQ_CHECK_EXPORT
#include "platform/aux/aux.def"
