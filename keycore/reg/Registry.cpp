/*
 * Opens the card-type modules of one directory, copies the addresses of their exported functions
 * into two fixed tables, and later binds a device handle to the rows whose probes accept it.
 * Reg_Load passes each matching entry to registerModule and publishes the row counts at the end;
 * Reg_BindDev walks only the published rows. Rows hold bare addresses into the modules, so every
 * library recorded in g_hModule has to stay open while a row can be reached. Reg_Load numbers rows
 * from 0 but appends to g_hModule, so Reg_Unload belongs between two loads, also after a failed
 * one.
 */
#include "keycore/reg/Registry.h"

#include "common/LibBinding.h"
#include "common/ModulePath.h"
#include "common/loglibfun.h"
#include "keycore/ResultCodes.h"
#include "keycore/reg/DeviceRows.h"
#include "keycore/reg/SlotCall.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <iterator>

// The two tables fill independently, so equal indexes need not mean the same module. If the first
// module has only a container probe and the second has both, the second gets container row 1 and
// device row 0.
DevRefFunctionTable g_ExternDevRefFunction[kRegMaxRows] = {};
ContainerFunctionTable g_ExternContainerFunction[kRegMaxRows] = {};
uint32_t g_nDevRefRegCount = 0;
uint32_t g_nContainerRegCount = 0;
char g_szNDDevNameFilter[kDevNameFilterCapacity] = {};

namespace {

const char kLogTag[] = "KeyCore";
const char kModuleNamePattern[] = "libregkeycore_";

// The module libraries Reg_Load opened, in order; closed by Reg_Unload.
void* g_hModule[kRegMaxModules] = {};
// Grows during the load itself, unlike the published row counts, so Reg_Unload can also close what
// a failed load had opened.
uint32_t g_nModuleCount = 0;

struct SlotName {
    const char* name;
    size_t offset;
};

// The names a module exports its slot functions under, in slot order: "__"
// and the slot's name (device slot 29 without the prefix).
constexpr SlotName kDevRefSlots[] = {
#define KQ_DEVICE_SLOT(r, n, a) {"__" #n, offsetof(DevRefFunctionTable, n)},
#define KQ_DEVICE_SLOT_UNPREFIXED(r, n, a) {#n, offsetof(DevRefFunctionTable, n)},
#include "keycore/reg/DeviceSlots.def"
};

constexpr SlotName kContainerSlots[] = {
#define KQ_CONTAINER_SLOT(r, n, a) {"__" #n, offsetof(ContainerFunctionTable, n)},
#include "keycore/reg/ContainerSlots.def"
};

// Every name has its own slot, in slot order.
template <size_t N>
constexpr bool inSlotOrder(const SlotName (&slots)[N])
{
    // With 8-byte pointers, entry 3 must lie at offset 24; a swapped or repeated name breaks the
    // build instead of filling the wrong slot.
    for (size_t i = 0; i < N; ++i)
        if (slots[i].offset != i * sizeof(void*))
            return false;
    return true;
}
static_assert(std::size(kDevRefSlots) == kDevRefSlotCount && inSlotOrder(kDevRefSlots),
              "one name per device slot, in slot order");
static_assert(std::size(kContainerSlots) == kContainerSlotCount && inSlotOrder(kContainerSlots),
              "one name per container slot, in slot order");

template <size_t N>
void resolveSlots(void* module, const SlotName (&slots)[N], void* table)
{
    for (const SlotName& slot : slots) {
        // A missing name gives null, which is stored like any other result: the slot then counts
        // as empty for IsSlotSupported. For a library handle, dlsym also searches the libraries
        // that module depends on.
        void* symbol = dlsym(module, slot.name);
        static_assert(sizeof symbol == sizeof(PFN_DEV_ProbeDevRef),
                      "function and data addresses have one size");
        // Slots have differing function pointer types, so the address is copied as bytes to the
        // slot's offset; one loop thus serves both tables.
        std::memcpy(static_cast<char*>(table) + slot.offset, &symbol, sizeof symbol);
    }
}

// Directories are skipped; so are links to directories, and entries whose
// type the file system does not report are looked at.
bool isDirectoryEntry(const std::string& dir, const dirent& entry)
{
    // The test is for a bit: DT_REG (8) gives 0, DT_DIR (4) gives 4. DT_BLK (6) and DT_SOCK (12)
    // carry the bit too, so such entries are skipped as well.
    if (entry.d_type != DT_UNKNOWN && entry.d_type != DT_LNK)
        return (entry.d_type & DT_DIR) != 0;
    struct stat st{};
    // The name is appended without a separator, so dir must already end in "/".
    if (stat((dir + entry.d_name).c_str(), &st) != 0)
        return false; // a dangling link: the open reports it
    return S_ISDIR(st.st_mode);
}

// Closes the directory on each way out of Reg_Load, early returns included. Copying is disabled
// because two owners would close one stream twice. next() requires isOpen(), and its entry is good
// only until the following call.
class DirectoryReader
{
public:
    explicit DirectoryReader(const char* path) : m_dir(opendir(path)) {}
    ~DirectoryReader()
    {
        if (m_dir)
            closedir(m_dir);
    }
    DirectoryReader(const DirectoryReader&) = delete;
    DirectoryReader& operator=(const DirectoryReader&) = delete;

    bool isOpen() const { return m_dir != nullptr; }
    const dirent* next() { return readdir(m_dir); }

private:
    DIR* m_dir;
};

// One module: opened, checked and, when usable, entered into the registry.
// Rows are written at the running counts; the counts become visible to the
// rest of the library only when the whole load succeeds.
unsigned long registerModule(const char* path, const char* name, uint32_t& devRefCount,
                             uint32_t& containerCount)
{
    void* module = dlopen(path, RTLD_LAZY);
    if (module == nullptr) {
        // Reading dlerror clears it, so the text is fetched once; it may be null, which "%s" must
        // not receive.
        const char* error = dlerror();
        LogA(kLogTag, 0, 0, "Reg_Load dlopen %s failed, error=%s", path, error ? error : "");
        return KC_RV_FUNCTION_FAILED;
    }

    char filter[kDevNameFilterCapacity] = {};
    if (GetDevNameFilter(module, filter) == 0) {
        LogA(kLogTag, 0, 0, "Reg_Load %s lacks __ProbeDevEnumFilter", name);
        dlclose(module);
        return KC_RV_FUNCTION_FAILED;
    }
    // The buffer began zeroed, so its last byte is nonzero only if the module wrote there. A
    // filter of 259 characters still leaves index 259 at zero and passes.
    if (filter[kDevNameFilterCapacity - 1] != '\0') {
        LogA(kLogTag, 0, 0, "Reg_Load %s wrote a filter of more than %d characters", name,
             static_cast<int>(kDevNameFilterCapacity - 1));
        dlclose(module);
        return KC_RV_FUNCTION_FAILED;
    }

    // A module needs a row only for a table whose probe it exports.
    const bool needsDevRefRow = dlsym(module, kDevRefSlots[0].name) != nullptr;
    const bool needsContainerRow = dlsym(module, kContainerSlots[0].name) != nullptr;
    // Checked before the registry changes, so refusing needs only dlclose. A full device table
    // does not stop a module that exports just the container probe, while a module with neither
    // probe still takes a library slot.
    if ((needsDevRefRow && devRefCount == kRegMaxRows) ||
        (needsContainerRow && containerCount == kRegMaxRows) ||
        g_nModuleCount == kRegMaxModules) {
        LogA(kLogTag, 0, 0, "Reg_Load %s refused: registry full (%d modules with tables, %d in all)",
             name, static_cast<int>(kRegMaxRows), static_cast<int>(kRegMaxModules));
        dlclose(module);
        return KC_RV_FUNCTION_FAILED;
    }
    // The last check that closes the module itself: a failed merge leaves the global filter as it
    // was, so there is nothing to undo.
    if (!AppendNDDevNameFilter(filter)) {
        LogA(kLogTag, 0, 0, "Reg_Load %s refused: filter \"%s\" does not fit \"%s\"", name,
             filter, g_szNDDevNameFilter);
        dlclose(module);
        return KC_RV_FUNCTION_FAILED;
    }

    if (needsDevRefRow)
        load_DevRefFunction(module, static_cast<int>(devRefCount++));
    if (needsContainerRow)
        load_ContainerFunction(module, static_cast<int>(containerCount++));
    // Recorded before the callback handover. If that fails, the rows already point into the
    // module, so it stays open here and Reg_Unload closes it.
    g_hModule[g_nModuleCount++] = module;

    if (Reg_SetCallback(module) == 0) {
        LogA(kLogTag, 0, 0, "Reg_Load %s lacks __SetCallBackFunction", name);
        return KC_RV_FUNCTION_FAILED;
    }
    return KC_RV_OK;
}

} // namespace

unsigned long GetDevNameFilter(void* module, char* filter)
{
    auto probe = reinterpret_cast<PFN_ProbeDevEnumFilter>(dlsym(module, "__ProbeDevEnumFilter"));
    if (probe == nullptr)
        return 0;
    // Runs before Reg_SetCallback during a load, so a module cannot count on having the callbacks
    // while it writes its filter.
    probe(filter);
    return 1;
}

unsigned long Reg_SetCallback(void* module)
{
    auto take =
        reinterpret_cast<PFN_SetCallBackFunction>(dlsym(module, "__SetCallBackFunction"));
    if (take == nullptr)
        return 0;
    // Lives for the call only; the module keeps a copy.
    KeyCoreCallbackTable table = MakeKeyCoreCallbackTable();
    take(&table);
    return 1;
}

void load_DevRefFunction(void* module, int row)
{
    if (row < 0 || static_cast<size_t>(row) >= kRegMaxRows)
        return;
    resolveSlots(module, kDevRefSlots, &g_ExternDevRefFunction[row]);
}

void load_ContainerFunction(void* module, int row)
{
    if (row < 0 || static_cast<size_t>(row) >= kRegMaxRows)
        return;
    resolveSlots(module, kContainerSlots, &g_ExternContainerFunction[row]);
}

unsigned long Reg_Load(long, char* dir)
{
    std::string directory;
    if (dir != nullptr) {
        directory = dir;
    } else {
        char own[4096] = {};
        if (!get_module_path(own)) {
            LogA(kLogTag, 0, 0, "Reg_Load cannot find its own directory");
            return KC_RV_FUNCTION_FAILED;
        }
        directory = own;
    }

    DirectoryReader reader(directory.c_str());
    if (!reader.isOpen()) {
        LogA(kLogTag, 0, 0, "Reg_Load opendir %s failed", directory.c_str());
        return KC_RV_FUNCTION_FAILED;
    }

    uint32_t devRefCount = 0;
    uint32_t containerCount = 0;
    while (const dirent* entry = reader.next()) {
        // Matches anywhere in the name, not just at its start, and ignores the ending:
        // "libregkeycore_v34.so.bak" would be opened too.
        if (std::strstr(entry->d_name, kModuleNamePattern) == nullptr)
            continue;
        if (isDirectoryEntry(directory, *entry))
            continue;
        char path[kq::kBindingPathCapacity];
        if (!kq::joinBindingPath(directory.c_str(), entry->d_name, path)) {
            LogA(kLogTag, 0, 0, "Reg_Load path of %s longer than %d characters", entry->d_name,
                 static_cast<int>(kq::kBindingPathCapacity - 1));
            return KC_RV_FUNCTION_FAILED;
        }
        const unsigned long rv = registerModule(path, entry->d_name, devRefCount, containerCount);
        if (rv != KC_RV_OK)
            return rv;
    }

    // Reached only when every module registered. The filter is not held back this way: after a
    // failed load it keeps the items merged so far until Reg_Unload.
    g_nDevRefRegCount = devRefCount;
    g_nContainerRegCount = containerCount;
    return KC_RV_OK;
}

void Reg_Unload()
{
    // The rows point into the modules: forget them before the code goes.
    g_nDevRefRegCount = 0;
    g_nContainerRegCount = 0;
    // Handles bound earlier still point at these rows. Zeroed, their slots read as empty, and
    // CallSlot answers 0x54 instead of jumping into a closed module.
    std::memset(g_ExternDevRefFunction, 0, sizeof g_ExternDevRefFunction);
    std::memset(g_ExternContainerFunction, 0, sizeof g_ExternContainerFunction);
    std::memset(g_szNDDevNameFilter, 0, sizeof g_szNDDevNameFilter);
    for (uint32_t i = 0; i < g_nModuleCount; ++i) {
        if (g_hModule[i] != nullptr)
            dlclose(g_hModule[i]);
        g_hModule[i] = nullptr;
    }
    // Makes a second Reg_Unload close nothing and lets the next load record from slot 0.
    g_nModuleCount = 0;
}

unsigned long Reg_BindDev(long hDev)
{
    const DeviceRows rows = DeviceRowsOf(hDev);
    if (rows.devRefRow == nullptr || rows.containerRow == nullptr)
        return 0;

    // The container probes are asked first, then the device probes, each
    // table on its own: a device may be served by the container functions
    // of one module and the device functions of another.
    const ContainerFunctionTable* containerRow = nullptr;
    // Stops at the first row that accepts, so when several modules would take a device, the one
    // the directory listed earlier wins.
    for (uint32_t i = 0; i < g_nContainerRegCount && containerRow == nullptr; ++i) {
        const ContainerFunctionTable& row = g_ExternContainerFunction[i];
        if (IsSlotSupported(row.ProbeContainer) && row.ProbeContainer(hDev) != 0)
            containerRow = &row;
    }
    if (containerRow == nullptr)
        return 0;

    const DevRefFunctionTable* devRefRow = nullptr;
    for (uint32_t i = 0; i < g_nDevRefRegCount && devRefRow == nullptr; ++i) {
        const DevRefFunctionTable& row = g_ExternDevRefFunction[i];
        if (IsSlotSupported(row.ProbeDevRef) && row.ProbeDevRef(hDev) != 0)
            devRefRow = &row;
    }
    // The handle is written only after both searches succeed. A device with a container row but no
    // device row keeps whatever rows it had, never half of a new binding.
    if (devRefRow == nullptr)
        return 0;

    *rows.containerRow = containerRow;
    *rows.devRefRow = devRefRow;
    return 1;
}
