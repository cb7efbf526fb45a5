// The token manager's side of the module, as the module's tests need it: a
// device handle the test fills, and a callback table whose transmit and
// challenge entries record every command and answer from a script.
#pragma once

#include "keycore/device/SlotInfo.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace v34test {

using Bytes = std::vector<uint8_t>;

/// One scripted answer: a status word (or result code) and data.
struct Answer {
    unsigned long sw;
    Bytes data;
};

/// A zeroed handle with the magic, a reader name and a model string.
struct FakeSlot {
    _SlotInfo info{};
    FakeSlot(const std::string& devName, const std::string& model);
    long handle() { return reinterpret_cast<long>(&info); }
};

/// One write through SCardUpdateBin.
struct FileWrite {
    unsigned long fid;
    unsigned long offset;
    Bytes data;
};

/// Hands the module a callback table whose NDTransmit, SCardGetChallenge,
/// SCardExternAuth, SCardReadBin and SCardUpdateBin answer from one script,
/// in the order they are called (then 0x9000 with no data once it runs out),
/// and record what they were given, and whose KQGetKeyValue answers a set
/// value; the other entries stay null. One at a time.
class FakeKeyCore
{
public:
    FakeKeyCore();
    ~FakeKeyCore();

    void script(std::vector<Answer> answers);
    /// Commands sent through NDTransmit, in order (as they went on the wire
    /// when the line is protected).
    const std::vector<Bytes>& commands() const;

    /// Puts the token manager's line protection around NDTransmit, through
    /// the module's own slots: a command of a handle with a mode that the
    /// module protects goes on the wire (commands()) as __LineProtect_EncAPDU
    /// makes it, and its scripted answer is taken as wire bytes (data, then
    /// the status word) that the module deciphers. A protection that fails
    /// sends nothing (5 or 0x30, as the token manager answers).
    void protectLine(bool on);
    /// Commands as the module handed them to NDTransmit, before protection.
    const std::vector<Bytes>& plainCommands() const;

    /// The 16-byte value KQGetKeyValue gives for any key id; empty (the
    /// default): it answers 5.
    void keyValue(Bytes value);
    /// Key ids asked of KQGetKeyValue, in order.
    const std::vector<unsigned long>& keyIds() const;
    /// Lengths asked of SCardGetChallenge, in order.
    const std::vector<unsigned long>& challenges() const;
    /// Device handles the callbacks were called with.
    const std::vector<long>& handles() const;

    /// Writes through SCardUpdateBin, in order.
    const std::vector<FileWrite>& writes() const;
    /// Every callback the module made, in order, as its entry's name and
    /// what it was asked for: "SCardExternAuth 3F00", "SCardReadBin 0280",
    /// "SCardUpdateBin 0040", "KQGetKeyValue 2", "SCardGetChallenge 16",
    /// "NDTransmit 8424" (class and instruction).
    const std::vector<std::string>& trail() const;
};

} // namespace v34test
