// The fixture of the PIN and initialisation families of the token API: an
// initialised simulated key (application DF selected) whose PIN slots and
// initialisation slot (device slots 7 to 10 and 14) are scripted here, its
// tries query (00 20 80) answered from the same script, the in-process UI
// user, and the token service stand-in's PIN cache. No log line may carry
// a PIN of the script, as text or as hex.
#pragma once

#include "tests/clientlibs/UiServerDouble.h"
#include "tests/keycore/DeviceLayerFixture.h"

#include "keycore/reg/ModuleInterface.h"

#include <deque>
#include <string>
#include <vector>

namespace kctest {

using Shown = std::vector<std::string>;

extern const char kUserPin[];
extern const char kSoPin[];
extern const char kNewPin[];
extern const char kWrongPin[];
/// One character shorter than the key's shortest PIN.
extern const char kShortPin[];
extern const char kShowInfo[];

/// The key behind the scripted slots.
struct ScriptedKey {
    std::string userPin = kUserPin;
    std::string soPin = kSoPin;
    unsigned long userTries = 6;
    unsigned long soTries = 8;
    unsigned long triesAnswer = 0;  ///< non-zero: what 00 20 80 answers instead
    bool defaultChanged = true;
    unsigned long statusAnswer = 0x9000; ///< of the PIN status slot
    unsigned long unlockAnswer = 0x6D00; ///< a v3.4 key cannot unblock
    unsigned long initAnswer = 0;        ///< of the initialisation slot
    size_t shownAtInit = 0;              ///< UI requests shown when it was called
    Shown calls; ///< "verify 2 <pin>", "change 2 <old> <new>", "unlock ...", "status 2",
                 ///< "init <label>|<key id>|<user PIN>|<tries>|<SO PIN>|<tries>"
};
ScriptedKey& Key();

class PinApiTest : public DeviceLayerTest
{
protected:
    void SetUp() override;
    void TearDown() override;

    /// Opens the initialised key (the application DF selected), with PIN
    /// lengths 6 to 16, per-process PIN cache and the show-information
    /// text; @p extra settings lines go after the key's.
    void Open(const std::string& extra = "");
    _SlotInfo* slot() const { return reinterpret_cast<_SlotInfo*>(hDev); }

    /// The token information flags word (file 0x40, offset 104), read and
    /// written past the token API.
    uint32_t Flags();
    void SetFlags(uint32_t flags);
    Bytes FileBytes(unsigned long fid, unsigned long offset, unsigned long len);

    /// The PIN the service holds for this process, "" for none.
    std::string CachedPin();
    void CachePin(const std::string& pin);

    /// Lines of the token manager's log whose text starts with @p prefix.
    Shown LinesStartingWith(const std::string& prefix) const;

    long hDev = 0;
    kqtest::PinDialogUser user;
    /// Transactions begun on the key since SetUp.
    int transactionsBegun() const;
};

} // namespace kctest
