#include "common/LibBinding.h"

#include <dlfcn.h>

#include <cstring>

namespace kq {

bool joinBindingPath(const char* dir, const char* file, char (&path)[kBindingPathCapacity])
{
    const size_t dirLen = dir ? std::strlen(dir) : 0;
    const size_t fileLen = std::strlen(file);
    if (dirLen + fileLen >= kBindingPathCapacity)
        return false;
    std::memset(path, 0, sizeof path);
    if (dirLen)
        std::memcpy(path, dir, dirLen);
    std::memcpy(path + dirLen, file, fileLen);
    return true;
}

unsigned long LibraryBinding::load(const char* dir)
{
    char path[kBindingPathCapacity];
    // A truncated path could name another file; refuse before opening anything.
    if (!joinBindingPath(dir, m_fileName, path))
        return 0;

    if (m_reports.beforeOpen)
        m_reports.beforeOpen(path);
    void* handle = dlopen(path, RTLD_LAZY);
    if (handle == nullptr) {
        if (m_reports.openFailed)
            m_reports.openFailed(path, dlerror());
        return 0;
    }
    // A second load replaces the first. The old pointers are reset before the
    // old handle goes, so none is left pointing into a closed library if the
    // new one lacks a name. (For the same file dlopen returned the same handle
    // with its count raised, so it stays mapped.)
    if (m_handle != nullptr) {
        storeAll(nullptr);
        dlclose(m_handle);
    }
    m_handle = handle;

    for (size_t i = 0; i < m_count; ++i) {
        dlerror();
        void* symbol = dlsym(m_handle, m_names[i].name);
        if (symbol == nullptr && m_missing == MissingName::Fails) {
            if (m_reports.nameMissing) {
                const char* error = dlerror();
                m_reports.nameMissing(m_names[i].name, error ? error : "");
            }
            return 0;
        }
        m_names[i].store(symbol);
    }
    return 1;
}

void LibraryBinding::free()
{
    if (m_handle != nullptr) {
        dlclose(m_handle);
        m_handle = nullptr;
    }
}

void LibraryBinding::storeAll(void* symbol) const
{
    for (size_t i = 0; i < m_count; ++i)
        m_names[i].store(symbol);
}

} // namespace kq
