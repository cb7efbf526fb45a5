// Helpers of the platform library tests: scratch directories, files,
// shell commands such as the openssl tool, and the few DER pieces the SM2
// tests convert. Hex and the staged tree: tests/support.
#pragma once

#include "tests/support/Hex.h"
#include "tests/support/StagedTree.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pftest {

using kqtest::Bytes;
using kqtest::fromHex;
using kqtest::HexCase;
using kqtest::StagedTree;
using kqtest::toHex;

/// A fresh directory under /tmp, removed with its contents at the end.
class ScratchDir
{
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return m_path; }
    /// path() + "/" + @p name
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

void writeFile(const std::string& path, const std::string& content);
void writeFile(const std::string& path, const Bytes& content);
Bytes readFile(const std::string& path);
std::string readText(const std::string& path);
bool fileExists(const std::string& path);
void copyFile(const std::string& from, const std::string& to);

/// True when @p text has the form of @p shape, character by character: "9"
/// stands for a decimal digit, "X" for an upper-case hex digit, anything
/// else for itself.
bool hasShape(const std::string& text, const std::string& shape);

Bytes bytesOf(const std::string& text);

/// Runs @p command with /bin/sh; its standard output. Fails the test (and
/// answers "") when the command exits with a non-zero status or runs for
/// more than a minute.
std::string run(const std::string& command);
/// Exit status of @p command (output discarded); -1 when a signal ended it.
int status(const std::string& command);

/// The openssl tool, as the build found it.
std::string openssl();

/// The hex bytes of a labelled block of `openssl pkey|rsa -text` output
/// (e.g. "priv:" or "modulus:"), with the leading zero byte of a positive
/// number removed.
Bytes textBlock(const std::string& text, const std::string& label);

/// DER helpers: a SEQUENCE of two INTEGERs (an ECDSA-style signature) and
/// its 64-byte r || s form; the SM2 ciphertext structure and C1 || C3 || C2.
Bytes signatureToRaw(const Bytes& der);
Bytes rawToSignature(const Bytes& raw);
Bytes sm2DerToRaw(const Bytes& der);
Bytes sm2RawToDer(const Bytes& raw);

} // namespace pftest
