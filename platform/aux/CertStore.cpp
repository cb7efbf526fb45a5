/*
 * Stores and removes certificates as single files whose names are computed from their content, so
 * no index is needed. Storing and removing derive the same path from the same bytes, and both
 * compare the whole content before treating an existing file as the certificate. The shape check
 * is separate: callers run it before either operation.
 */
#include "platform/aux/CertStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kq::aux {

namespace {

constexpr size_t kMaxCertificateBytes = 65536;

bool readFile(int fd, std::vector<unsigned char>& out)
{
    unsigned char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        out.insert(out.end(), buf, buf + n);
        // Tested after each block, so reading stops at most one buffer past the limit.
        if (out.size() > kMaxCertificateBytes)
            return false;
    }
    // 0 is the end of the file; a negative result is a read error, and the partial content must
    // not count.
    return n == 0;
}

bool sameContent(const std::string& path, const unsigned char* der, size_t len)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<unsigned char> held;
    const bool ok = readFile(fd, held);
    ::close(fd);
    return ok && held.size() == len && std::memcmp(held.data(), der, len) == 0;
}

std::string pathOf(const std::string& dir, const unsigned char* der, size_t len)
{
    std::string path = dir;
    if (path.empty() || path.back() != '/')
        path += '/';
    return path + certificateFileName(der, len);
}

} // namespace

bool looksLikeCertificate(const unsigned char* der, size_t len)
{
    if (der == nullptr || len < 2 || len > kMaxCertificateBytes || der[0] != 0x30)
        return false;
    size_t header = 2;
    size_t body = der[1];
    if (body & 0x80) {
        // A count of 0 is the indefinite form, which DER does not allow. Three length bytes
        // already reach far beyond kMaxCertificateBytes.
        const size_t n = body & 0x7F;
        if (n == 0 || n > 3 || len < 2 + n)
            return false;
        body = 0;
        for (size_t i = 0; i < n; ++i)
            body = (body << 8) | der[2 + i];
        header += n;
    }
    // The sum must match exactly, so trailing bytes are refused. For 30 82 01 0A, n is 2, body is
    // 266 and header is 4, so len must be 270.
    return header + body == len;
}

std::string certificateFileName(const unsigned char* der, size_t len)
{
    // FNV-1a, 64 bits: a name, not a proof; the content is compared before
    // anything is taken as "the same certificate".
    uint64_t h = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < len; ++i) {
        h ^= der[i];
        h *= 0x100000001b3ULL;
    }
    char name[40];
    std::snprintf(name, sizeof name, "%016llx-%zu.der", static_cast<unsigned long long>(h), len);
    return name;
}

bool storeCertificate(const std::string& dir, const unsigned char* der, size_t len)
{
    const std::string path = pathOf(dir, der, len);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // An existing file is never overwritten: equal content counts as stored, while different
    // content under the same name is a failure.
    if (fd < 0)
        return errno == EEXIST && sameContent(path, der, len);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(fd, der + done, len - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    const bool ok = ::close(fd) == 0 && done == len;
    // A partial file left behind would make the next attempt hit EEXIST and fail the comparison.
    if (!ok)
        ::unlink(path.c_str());
    return ok;
}

bool removeCertificate(const std::string& dir, const unsigned char* der, size_t len)
{
    const std::string path = pathOf(dir, der, len);
    return sameContent(path, der, len) && ::unlink(path.c_str()) == 0;
}

} // namespace kq::aux
