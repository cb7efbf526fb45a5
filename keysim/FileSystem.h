// The key's file tree, its content capacity and the current DF/EF.
#pragma once

#include "keysim/CardFile.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace keysim {

/**
 * @brief DFs and transparent EFs under the master file 3F00.
 *
 * The tree and the capacity are persistent; the selection (current DF and
 * current file) is volatile and starts at the MF with no current file.
 * Operations return ISO 7816-4 status words.
 */
class FileSystem
{
public:
    static constexpr uint16_t kMfId = 0x3F00;
    static constexpr uint16_t kReservedId = 0xFFFF;
    static constexpr size_t kDefaultCapacity = 64 * 1024;
    /// Upper bound for the capacity setting.
    static constexpr size_t kMaxCapacity = 4 * 1024 * 1024;
    /// Files in the tree, the MF included.
    static constexpr size_t kMaxFiles = 1024;
    /// Levels below the MF.
    static constexpr size_t kMaxDepth = 8;

    explicit FileSystem(size_t capacity = kDefaultCapacity);
    FileSystem(FileSystem&&) = default;
    FileSystem& operator=(FileSystem&&) = default;

    size_t capacity() const { return m_capacity; }
    void setCapacity(size_t capacity) { m_capacity = capacity; }
    /// Bytes of EF contents in the tree.
    size_t used() const { return m_mf->subtreeBytes(); }
    /// Capacity minus used; negative only if a loaded tree overfills it.
    long long freeSpace() const;

    CardFile& masterFile() { return *m_mf; }
    const CardFile& masterFile() const { return *m_mf; }
    CardFile& currentDf() { return *m_currentDf; }
    /// The file selected or created last (a DF or an EF); nullptr after reset.
    CardFile* currentFile() { return m_currentFile; }
    void resetSelection();

    /**
     * @brief Finds a file the way SELECT does: 3F00 is the MF; otherwise the
     * children of the current DF, the current DF itself, the children of its
     * parent, then the children of the MF.
     */
    CardFile* find(uint16_t fid);

    /// @retval 9000 selected @retval 6A82 not found
    uint16_t select(uint16_t fid);

    /**
     * @brief Creates a file in the current DF from a template and makes it
     * the current file (a DF also becomes the current DF).
     * @retval 9000 created
     * @retval 6A80 id 3F00 or FFFF, or an unknown file type
     * @retval 6700 template shorter than 5 or longer than 255 bytes
     * @retval 6A89 the id is already used in the current DF (or is its own)
     * @retval 6A84 capacity, file count or depth exhausted
     */
    uint16_t create(uint16_t fid, std::vector<uint8_t> tmpl);

    /// DELETE: removes a child of the current DF with all below it.
    /// @retval 9000 @retval 6A86 3F00 @retval 6A82 not found
    uint16_t removeChild(uint16_t fid);

    /// ERASE FILE: removes the file find() locates, with all below it.
    /// @retval 9000 @retval 6A86 3F00 @retval 6A82 not found
    uint16_t erase(uint16_t fid);

    /// Removes everything under the MF and selects the MF.
    void eraseAll();

    /**
     * @brief Adds a prepared file under @p parent without touching the
     * selection; used when a key is built from settings. Capacity is not
     * checked here (the settings name it anywhere in the file).
     * @retval 9000 @retval 6A89 id in use @retval 6A80 reserved id
     * @retval 6A84 file count or depth exhausted
     */
    uint16_t attach(CardFile& parent, std::unique_ptr<CardFile> file);

private:
    uint16_t checkNewChild(const CardFile& parent, uint16_t fid) const;
    uint16_t detach(CardFile& file);

    std::unique_ptr<CardFile> m_mf;
    size_t m_capacity;
    CardFile* m_currentDf;
    CardFile* m_currentFile = nullptr;
};

} // namespace keysim
