#include "keysim/CardFile.h"

#include <string.h>

namespace keysim {

CardFile::CardFile(uint16_t fid, bool isDf, std::vector<uint8_t> tmpl)
    : m_fid(fid), m_isDf(isDf), m_template(std::move(tmpl))
{
}

CardFile::~CardFile()
{
    if (!m_contents.empty())
        explicit_bzero(m_contents.data(), m_contents.size());
}

std::unique_ptr<CardFile> CardFile::makeMasterFile(uint16_t fid)
{
    return std::unique_ptr<CardFile>(new CardFile(fid, true, {}));
}

std::unique_ptr<CardFile> CardFile::fromTemplate(uint16_t fid, std::vector<uint8_t> tmpl)
{
    if (tmpl.size() < kMinTemplate || tmpl.size() > kMaxTemplate)
        return nullptr;
    std::unique_ptr<CardFile> file;
    switch (tmpl[0]) {
    case kTransparentEf: {
        const size_t size = static_cast<size_t>(tmpl[1]) << 8 | tmpl[2];
        file.reset(new CardFile(fid, false, std::move(tmpl)));
        file->m_contents.assign(size, 0);
        break;
    }
    case kDedicatedFile:
        file.reset(new CardFile(fid, true, std::move(tmpl)));
        break;
    default:
        break;
    }
    return file;
}

uint8_t CardFile::readRight() const
{
    return m_template.size() > 3 ? m_template[3] : 0;
}

uint8_t CardFile::writeRight() const
{
    return m_template.size() > 4 ? m_template[4] : 0;
}

CardFile* CardFile::child(uint16_t fid) const
{
    for (const auto& c : m_children)
        if (c->m_fid == fid)
            return c.get();
    return nullptr;
}

CardFile* CardFile::addChild(std::unique_ptr<CardFile> file)
{
    file->m_parent = this;
    m_children.push_back(std::move(file));
    return m_children.back().get();
}

std::unique_ptr<CardFile> CardFile::takeChild(uint16_t fid)
{
    for (auto it = m_children.begin(); it != m_children.end(); ++it) {
        if ((*it)->m_fid == fid) {
            std::unique_ptr<CardFile> out = std::move(*it);
            m_children.erase(it);
            out->m_parent = nullptr;
            return out;
        }
    }
    return nullptr;
}

bool CardFile::encloses(const CardFile* other) const
{
    for (const CardFile* f = other; f != nullptr; f = f->m_parent)
        if (f == this)
            return true;
    return false;
}

size_t CardFile::depth() const
{
    size_t d = 0;
    for (const CardFile* f = m_parent; f != nullptr; f = f->m_parent)
        ++d;
    return d;
}

size_t CardFile::subtreeBytes() const
{
    size_t n = m_contents.size();
    for (const auto& c : m_children)
        n += c->subtreeBytes();
    return n;
}

size_t CardFile::subtreeFiles() const
{
    size_t n = 1;
    for (const auto& c : m_children)
        n += c->subtreeFiles();
    return n;
}

} // namespace keysim
