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

/// Hands the module a callback table whose NDTransmit and SCardGetChallenge
/// answer from the script (then 0x9000 with no data once it runs out) and
/// record what was sent; the other entries stay null. One at a time.
class FakeKeyCore
{
public:
    FakeKeyCore();
    ~FakeKeyCore();

    void script(std::vector<Answer> answers);
    /// Commands sent through NDTransmit, in order.
    const std::vector<Bytes>& commands() const;
    /// Lengths asked of SCardGetChallenge, in order.
    const std::vector<unsigned long>& challenges() const;
    /// Device handles the callbacks were called with.
    const std::vector<long>& handles() const;
};

} // namespace v34test
