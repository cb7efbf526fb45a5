/*
 * Owns the file tree through its root and tracks the selection with two raw pointers into that
 * tree. select() and create() move the selection, and later lookups start from the current DF, so
 * the same id can lead to different files over time. Anything that removes files must first move
 * both pointers off them, which detach() does for single files and eraseAll() by a reset. create()
 * and attach() share the checks in checkNewChild().
 */
#include "keysim/FileSystem.h"

#include "keysim/StatusWords.h"

namespace keysim {

// m_currentDf is initialised from m_mf, so m_mf must stay declared before it.
FileSystem::FileSystem(size_t capacity)
    : m_mf(CardFile::makeMasterFile(kMfId)), m_capacity(capacity), m_currentDf(m_mf.get())
{
}

long long FileSystem::freeSpace() const
{
    // Both sides are made signed before subtracting: capacity 100 with 120 used gives -20 instead
    // of wrapping round.
    return static_cast<long long>(m_capacity) - static_cast<long long>(used());
}

void FileSystem::resetSelection()
{
    m_currentDf = m_mf.get();
    m_currentFile = nullptr;
}

CardFile* FileSystem::find(uint16_t fid)
{
    if (fid == kMfId)
        return m_mf.get();
    if (CardFile* f = m_currentDf->child(fid))
        return f;
    if (m_currentDf->fid() == fid)
        return m_currentDf;
    if (CardFile* parent = m_currentDf->parent())
        if (CardFile* f = parent->child(fid))
            return f;
    return m_mf->child(fid);
}

uint16_t FileSystem::select(uint16_t fid)
{
    CardFile* f = find(fid);
    if (f == nullptr)
        return sw::kFileNotFound;
    // find() may locate an EF outside the current DF, so the current DF follows to the EF's
    // parent.
    m_currentDf = f->isDf() ? f : f->parent();
    m_currentFile = f;
    return sw::kOk;
}

uint16_t FileSystem::checkNewChild(const CardFile& parent, uint16_t fid) const
{
    if (fid == kMfId || fid == kReservedId)
        return sw::kIncorrectData;
    // The DF's own id is refused too: SELECT could not tell the two apart.
    if (parent.child(fid) != nullptr || parent.fid() == fid)
        return sw::kFileExists;
    // A parent at depth 7 may still take a child; one at depth 8 may not.
    if (m_mf->subtreeFiles() >= kMaxFiles || parent.depth() + 1 > kMaxDepth)
        return sw::kNotEnoughMemory;
    return sw::kOk;
}

uint16_t FileSystem::create(uint16_t fid, std::vector<uint8_t> tmpl)
{
    // Repeated from checkNewChild() so that a reserved id is reported ahead of a bad template
    // length.
    if (fid == kMfId || fid == kReservedId)
        return sw::kIncorrectData;
    if (tmpl.size() < CardFile::kMinTemplate || tmpl.size() > CardFile::kMaxTemplate)
        return sw::kWrongLength;
    std::unique_ptr<CardFile> file = CardFile::fromTemplate(fid, std::move(tmpl));
    if (!file)
        return sw::kIncorrectData;
    const uint16_t rc = checkNewChild(*m_currentDf, fid);
    if (rc != sw::kOk)
        return rc;
    // A file that exactly fills the free space is accepted. The tree is changed only after this
    // last check.
    if (static_cast<long long>(file->size()) > freeSpace())
        return sw::kNotEnoughMemory;

    CardFile* added = m_currentDf->addChild(std::move(file));
    if (added->isDf())
        m_currentDf = added;
    m_currentFile = added;
    return sw::kOk;
}

uint16_t FileSystem::detach(CardFile& file)
{
    CardFile* parent = file.parent();
    // Whatever was selected inside the removed subtree falls back to the
    // removed file's parent.
    if (file.encloses(m_currentFile))
        m_currentFile = nullptr;
    // Must come before takeChild(), or the current DF could point into a subtree no longer in the
    // tree.
    if (file.encloses(m_currentDf))
        m_currentDf = parent;
    parent->takeChild(file.fid());
    return sw::kOk;
}

uint16_t FileSystem::removeChild(uint16_t fid)
{
    if (fid == kMfId)
        return sw::kIncorrectP1P2;
    CardFile* f = m_currentDf->child(fid);
    if (f == nullptr)
        return sw::kFileNotFound;
    return detach(*f);
}

uint16_t FileSystem::erase(uint16_t fid)
{
    if (fid == kMfId)
        return sw::kIncorrectP1P2;
    // This can be the current DF itself; detach() then makes its parent the current DF.
    CardFile* f = find(fid);
    if (f == nullptr)
        return sw::kFileNotFound;
    return detach(*f);
}

void FileSystem::eraseAll()
{
    // The assignment destroys the old tree, so both selection pointers dangle until
    // resetSelection() runs.
    m_mf = CardFile::makeMasterFile(kMfId);
    resetSelection();
}

uint16_t FileSystem::attach(CardFile& parent, std::unique_ptr<CardFile> file)
{
    const uint16_t rc = checkNewChild(parent, file->fid());
    if (rc != sw::kOk)
        return rc;
    parent.addChild(std::move(file));
    return sw::kOk;
}

} // namespace keysim
