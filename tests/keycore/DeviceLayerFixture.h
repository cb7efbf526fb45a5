// A token manager compiled into the test: the device layer talks to the
// in-process service stand-in, and one card-type module row made of the
// functions below serves every key.
#pragma once

#include "common/KeyDerivation.h"
#include "keycore/card/CardUtility.h"
#include "keycore/card/ExternAuth.h"
#include "keycore/card/FileCommands.h"
#include "keycore/card/KeyCommands.h"
#include "keycore/device/ApduLog.h"
#include "keycore/device/DeviceLayer.h"
#include "keycore/device/HandleRegistry.h"
#include "keycore/device/SlotInfo.h"
#include "keycore/device/Transmit.h"
#include "keycore/reg/Registry.h"
#include "tests/keycore/SimService.h"
#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kctest {

// Hex text of bytes is upper case without blanks ("9000"), as the tests
// write their expected commands.
using kqtest::fromHex;
using kqtest::toHex;

/// The installation's derivation settings, as the simulated keys use them.
std::shared_ptr<const kq::KeyDerivation> SharedDerivation();

/// Lines the token manager logged, as "tag|text".
std::vector<std::string>& LoggedLines();
/// Empties LoggedLines() and points the token manager's LogA at it.
void CaptureTokenManagerLog();

/// What the module row of the fixture does.
struct ModuleBehaviour {
    bool acceptDevice = true;
    unsigned long externAuthCalls = 0;
    Bytes lastAuthKey;
};
ModuleBehaviour& Module();

class DeviceLayerTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    /// Adds a key and opens it; fails the test when the open fails.
    long OpenKey(const std::string& model = "KQKMPV3 V3.4 USB Key",
                 const std::string& extra = "");
    /// The commands sent since the last call, as hex texts.
    std::vector<std::string> TakeSent();

    SimService service;
    unsigned long hContext = 0;
    unsigned long keyId = 0;
};

} // namespace kctest
