/*
 * Supports the platform tests with scratch directories, whole-file reads and writes, shell
 * commands, and conversions between DER and fixed-width raw forms. The commands go to /bin/sh
 * through kqtest::runProgram: run hands back the output and marks the test failed on a bad exit,
 * while status hands back the exit code for the test to judge. DER is read by Reader, which
 * consumes elements strictly in order, and is written inside out: the body is built first and
 * wrapped in a SEQUENCE last, because a length precedes its content.
 */
#include "tests/platform/PlatformTestSupport.h"

#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace pftest {

ScratchDir::ScratchDir()
{
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kqpf.XXXXXX";
    // Throwing here leaves the object unconstructed, so the destructor and its rm never run with
    // an empty path.
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

ScratchDir::~ScratchDir()
{
    const std::string command = "rm -rf '" + m_path + "'";
    // Reported and not thrown: an exception leaving a destructor would end the whole test program.
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", m_path.c_str());
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // A failed open also leaves the stream in a failed state, so this one check covers it.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void writeFile(const std::string& path, const Bytes& content)
{
    writeFile(path, std::string(content.begin(), content.end()));
}

Bytes readFile(const std::string& path)
{
    // A file that cannot be opened reads as empty and nothing is thrown; fileExists tells a
    // missing file from an empty one.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readText(const std::string& path)
{
    const Bytes b = readFile(path);
    return std::string(b.begin(), b.end());
}

bool fileExists(const std::string& path)
{
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone.
    return lstat(path.c_str(), &st) == 0;
}

void copyFile(const std::string& from, const std::string& to)
{
    writeFile(to, readFile(from));
    // writeFile creates files without execute permission, so a copied program could not be started
    // without this.
    chmod(to.c_str(), 0755);
}

bool hasShape(const std::string& text, const std::string& shape)
{
    // Equal lengths are settled first, which keeps shape[i] in range below. As an example, shape
    // "9X" accepts "7F" but neither "7f" nor "A0".
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (shape[i] == '9') {
            if (c < '0' || c > '9')
                return false;
        } else if (shape[i] == 'X') {
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
                return false;
        } else if (c != shape[i]) {
            return false;
        }
    }
    return true;
}

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

std::string run(const std::string& command)
{
    kqtest::ChildOptions options;
    options.captureOutput = true;
    const kqtest::ProgramRun r = kqtest::runProgram({"/bin/sh", "-c", command}, options);
    // WEXITSTATUS means something only after a normal exit, hence the order of the two checks.
    if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) {
        ADD_FAILURE() << "command failed (" << r.status << (r.timedOut ? ", timed out" : "") << "): " << command;
        return std::string();
    }
    return r.output;
}

int status(const std::string& command)
{
    const int rc = kqtest::runProgram({"/bin/sh", "-c", command}).status;
    // Exit codes lie between 0 and 255, so -1 cannot be mistaken for one.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string openssl()
{
    return OPENSSL_TOOL;
}

Bytes textBlock(const std::string& text, const std::string& label)
{
    std::istringstream lines(text);
    std::string line;
    bool inside = false;
    std::string hex;
    while (std::getline(lines, line)) {
        if (!inside) {
            if (line.rfind(label, 0) == 0)
                inside = true;
            continue;
        }
        // The block's hex lines are indented, so the first empty or unindented line, such as the
        // next label, ends it.
        if (line.empty() || (line[0] != ' ' && line[0] != '\t'))
            break;
        hex += line;
    }
    Bytes bytes = fromHex(hex);
    // Only one zero byte goes: 00 9A 01 becomes 9A 01, and a lone 00 stays as the number zero.
    if (bytes.size() > 1 && bytes[0] == 0x00)
        bytes.erase(bytes.begin());
    return bytes;
}

namespace {

// Walks DER elements from front to back. It keeps a reference, so the bytes must outlive the
// reader; the callers therefore hold the body in a named local.
struct Reader {
    const Bytes& der;
    size_t pos = 0;

    Bytes next(unsigned char tag)
    {
        if (pos + 2 > der.size() || der[pos] != tag)
            throw std::runtime_error("unexpected DER");
        size_t len = der[pos + 1];
        pos += 2;
        // With the top bit set, the low seven bits count the length bytes that follow, high byte
        // first: 82 01 00 gives n = 2 and len = 0x100.
        if (len & 0x80) {
            const size_t n = len & 0x7F;
            len = 0;
            for (size_t i = 0; i < n; ++i)
                len = (len << 8) | der[pos++];
        }
        Bytes value(der.begin() + static_cast<long>(pos), der.begin() + static_cast<long>(pos + len));
        pos += len;
        return value;
    }
};

// Brings an INTEGER of a 256-bit number to exactly 32 bytes: 00 plus 32 bytes loses the sign byte,
// and a 31-byte value gains one zero in front.
Bytes fixed32(Bytes integer)
{
    while (integer.size() > 32 && integer[0] == 0)
        integer.erase(integer.begin());
    integer.insert(integer.begin(), 32 - integer.size(), 0);
    return integer;
}

void putTlv(Bytes& out, unsigned char tag, const Bytes& value)
{
    out.push_back(tag);
    // Uses the shortest length form: 0x7F bytes are written as 7F, 0x80 as 81 80 and 0x100 as 82
    // 01 00.
    if (value.size() < 0x80) {
        out.push_back(static_cast<unsigned char>(value.size()));
    } else if (value.size() < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(value.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(value.size() >> 8));
        out.push_back(static_cast<unsigned char>(value.size()));
    }
    out.insert(out.end(), value.begin(), value.end());
}

void putInteger(Bytes& out, const unsigned char* p)
{
    Bytes v(p, p + 32);
    while (v.size() > 1 && v[0] == 0)
        v.erase(v.begin());
    // DER integers are signed, so a value starting with 80 or above needs a zero in front to stay
    // positive. The loop above keeps one byte even for zero, which makes v[0] valid.
    if (v[0] & 0x80)
        v.insert(v.begin(), 0);
    putTlv(out, 0x02, v);
}

} // namespace

Bytes signatureToRaw(const Bytes& der)
{
    Reader outer{der};
    const Bytes body = outer.next(0x30);
    Reader inner{body};
    Bytes raw = fixed32(inner.next(0x02));
    const Bytes s = fixed32(inner.next(0x02));
    raw.insert(raw.end(), s.begin(), s.end());
    return raw;
}

Bytes rawToSignature(const Bytes& raw)
{
    Bytes body;
    putInteger(body, raw.data());
    putInteger(body, raw.data() + 32);
    Bytes der;
    putTlv(der, 0x30, body);
    return der;
}

Bytes sm2DerToRaw(const Bytes& der)
{
    Reader outer{der};
    const Bytes body = outer.next(0x30);
    Reader inner{body};
    // The raw form starts with the 04 marker of an uncompressed point, which the DER structure
    // does not carry.
    Bytes raw{0x04};
    const Bytes x = fixed32(inner.next(0x02));
    const Bytes y = fixed32(inner.next(0x02));
    const Bytes c3 = inner.next(0x04);
    const Bytes c2 = inner.next(0x04);
    for (const Bytes* part : {&x, &y, &c3, &c2})
        raw.insert(raw.end(), part->begin(), part->end());
    return raw;
}

Bytes sm2RawToDer(const Bytes& raw)
{
    Bytes body;
    putInteger(body, raw.data() + 1);
    putInteger(body, raw.data() + 33);
    // Offsets follow the raw layout: marker at 0, x at 1, y at 33, the 32-byte C3 at 65 and C2
    // from 97 to the end. The input must hold at least 97 bytes.
    putTlv(body, 0x04, Bytes(raw.begin() + 65, raw.begin() + 97));
    putTlv(body, 0x04, Bytes(raw.begin() + 97, raw.end()));
    Bytes der;
    putTlv(der, 0x30, body);
    return der;
}

} // namespace pftest
