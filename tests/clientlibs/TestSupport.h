// Small helpers shared by the client-library tests: scratch directories,
// files, abstract-socket plumbing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kqtest {

/// A fresh directory under /tmp, removed with its contents at the end.
/// @p label becomes part of the name (it may hold blanks and shell characters).
class ScratchDir
{
public:
    explicit ScratchDir(const std::string& label = "kqcl");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return m_path; }
    /// path() + "/" + @p rel
    std::string operator/(const std::string& rel) const { return m_path + "/" + rel; }

private:
    std::string m_path;
};

void makeDir(const std::string& path);
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
void copyFile(const std::string& from, const std::string& to);
std::string readFile(const std::string& path);

/// A socket name no other test process uses: @p prefix, our pid and a counter.
std::string uniqueName(const std::string& prefix);

/// Listening abstract socket (backlog 5); -1 on failure.
int listenAbstract(const std::string& name);
/// Connected abstract socket; -1 on failure.
int connectAbstract(const std::string& name);

/// Reads exactly @p n bytes, waiting at most @p timeoutMs for each piece.
/// @retval false EOF, error or time-out before all arrived.
bool readExact(int fd, void* buf, size_t n, int timeoutMs = 5000);
bool writeAll(int fd, const void* buf, size_t n);
/// True when the peer has closed (EOF) within @p timeoutMs.
bool peerClosed(int fd, int timeoutMs);

uint32_t le32(const uint8_t* p);
void putLe32(std::vector<uint8_t>& out, uint32_t v);
void putLe16(std::vector<uint8_t>& out, uint16_t v);
std::vector<uint8_t> bytes(const std::string& s);

/// Milliseconds of a steady clock.
long long nowMs();

} // namespace kqtest
