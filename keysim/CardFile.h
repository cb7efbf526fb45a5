// One file of the key's file system: a DF with children or a transparent EF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace keysim {

/**
 * @brief A dedicated file (DF) or a transparent elementary file (EF).
 *
 * Every file but the MF comes from a creation template, kept byte for byte:
 *   byte 0    file type (kTransparentEf or kDedicatedFile)
 *   bytes 1-2 size of an EF's contents, high byte first (ignored for a DF)
 *   byte 3    read right, byte 4 write right
 *   bytes 5-  kept as given; the key attaches no meaning to them
 * An EF's contents start as zero bytes. Contents are wiped when the file is
 * destroyed, since later files hold keys.
 */
class CardFile
{
public:
    static constexpr uint8_t kTransparentEf = 0x28;
    /// Type byte for a DF. The host has no DF creation of its own yet; this
    /// is the key's choice and the one place to change it.
    static constexpr uint8_t kDedicatedFile = 0x38;
    static constexpr size_t kMinTemplate = 5;
    static constexpr size_t kMaxTemplate = 255;

    /// The master file; it has no template.
    static std::unique_ptr<CardFile> makeMasterFile(uint16_t fid);

    /**
     * @brief Builds a file from a creation template.
     * @retval nullptr the template is shorter than kMinTemplate, longer than
     *         kMaxTemplate, or names an unknown file type
     */
    static std::unique_ptr<CardFile> fromTemplate(uint16_t fid, std::vector<uint8_t> tmpl);

    ~CardFile();
    CardFile(const CardFile&) = delete;
    CardFile& operator=(const CardFile&) = delete;

    uint16_t fid() const { return m_fid; }
    bool isDf() const { return m_isDf; }
    const std::vector<uint8_t>& fileTemplate() const { return m_template; }
    uint8_t readRight() const;
    uint8_t writeRight() const;

    /// EF contents; always empty for a DF.
    std::vector<uint8_t>& contents() { return m_contents; }
    const std::vector<uint8_t>& contents() const { return m_contents; }
    size_t size() const { return m_contents.size(); }

    CardFile* parent() const { return m_parent; }
    const std::vector<std::unique_ptr<CardFile>>& children() const { return m_children; }
    CardFile* child(uint16_t fid) const;
    /// Adds a child and returns it; the caller checks ids and limits.
    CardFile* addChild(std::unique_ptr<CardFile> file);
    /// Detaches a child; nullptr when there is none with that id.
    std::unique_ptr<CardFile> takeChild(uint16_t fid);

    /// True when @p other is this file or lies below it.
    bool encloses(const CardFile* other) const;
    /// Number of levels above this file (0 for the MF).
    size_t depth() const;
    /// Content bytes of this file and everything below it.
    size_t subtreeBytes() const;
    /// Number of files in this subtree, this one included.
    size_t subtreeFiles() const;

private:
    CardFile(uint16_t fid, bool isDf, std::vector<uint8_t> tmpl);

    uint16_t m_fid;
    bool m_isDf;
    std::vector<uint8_t> m_template;
    std::vector<uint8_t> m_contents;
    CardFile* m_parent = nullptr;
    std::vector<std::unique_ptr<CardFile>> m_children;
};

} // namespace keysim
