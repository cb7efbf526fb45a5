// Run-time binding of an outside library: open it from a directory plus a
// fixed file name and resolve its name table into global function pointers.
//
// Each binding unit (loglibfun, uilibfun, ...) is a name table plus the
// pointers it fills; the open, resolve, report and close steps live here once.
#pragma once

#include <cstddef>

namespace kq {

/// Room of the path buffer: directory and file name together must stay below it.
constexpr size_t kBindingPathCapacity = 260;

/// One name of a unit's table and the store into the pointer that bears it.
/// @p store receives the symbol, or null for a missing optional name.
struct BoundName {
    const char* name;
    void (*store)(void* symbol);
};

/// Optional messages of a unit; a null member says nothing at that step.
struct BindingReports {
    void (*beforeOpen)(const char* path);
    void (*openFailed)(const char* path, const char* error);
    void (*nameMissing)(const char* name, const char* error);
};

enum class MissingName {
    Fails,    ///< the first missing name ends the load with 0
    Optional, ///< a missing name is stored as null and the load goes on
};

/// One library handle and the table that binds it. Not thread-safe: loads
/// and frees happen at start-up and shut-down of the binder.
class LibraryBinding
{
public:
    constexpr LibraryBinding(const char* fileName, const BoundName* names, size_t count,
                             MissingName missing, BindingReports reports = {})
        : m_fileName(fileName), m_names(names), m_count(count),
          m_missing(missing), m_reports(reports)
    {
    }

    LibraryBinding(const LibraryBinding&) = delete;
    LibraryBinding& operator=(const LibraryBinding&) = delete;

    /**
     * @brief Opens @p dir + the file name (lazy binding) and resolves the
     *        table in order.
     * @param[in] dir directory ending in "/", or null for the bare file name
     *            (found through the dynamic loader's search path).
     * @retval 1 opened and every required name resolved.
     * @retval 0 path too long (nothing opened), open failed, or the first
     *         missing name; then the pointers stored before it keep their
     *         values, the later ones are untouched and the library stays open.
     */
    unsigned long load(const char* dir);

    /// Closes the library when it is open and forgets the handle.
    void free();

    bool isOpen() const { return m_handle != nullptr; }

    /// Calls every store of the table with @p symbol (null resets the pointers).
    void storeAll(void* symbol) const;

private:
    const char* m_fileName;
    const BoundName* m_names;
    size_t m_count;
    MissingName m_missing;
    BindingReports m_reports;
    void* m_handle = nullptr;
};

/// Joins @p dir (may be null) and @p file into @p path.
/// @retval false the result would not fit kBindingPathCapacity - 1 characters.
bool joinBindingPath(const char* dir, const char* file, char (&path)[kBindingPathCapacity]);

} // namespace kq

/// Table entry storing the symbol into the global pointer @p fn of the same name.
#define KQ_BOUND_NAME(fn) \
    ::kq::BoundName { #fn, [](void* symbol) { fn = reinterpret_cast<decltype(fn)>(symbol); } }
