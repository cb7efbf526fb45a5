// Helpers shared by the simulated key's tests: APDUs sent as hex (see
// tests/support/Hex.h) and answers split into data and status word.
#pragma once

#include "keysim/Card.h"
#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <stdlib.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace keytest {

struct Answer
{
    std::vector<uint8_t> data;
    uint16_t sw = 0;
};

// An answer shorter than two bytes has no status word and comes back as empty data with sw 0,
// which equals no status the tests expect.
inline Answer split(const std::vector<uint8_t>& raw)
{
    Answer a;
    if (raw.size() >= 2) {
        a.data.assign(raw.begin(), raw.end() - 2);
        // The status word is sent high byte first: 6A 88 becomes 0x6A88.
        a.sw = static_cast<uint16_t>(raw[raw.size() - 2] << 8 | raw[raw.size() - 1]);
    }
    return a;
}

// Failures here are recorded without ending the test, so the caller still receives an Answer and
// goes on to its own checks.
inline Answer send(keysim::Card& card, const std::vector<uint8_t>& cmd)
{
    std::vector<uint8_t> raw;
    EXPECT_TRUE(card.transmit(cmd, raw)) << "no answer";
    EXPECT_GE(raw.size(), 2u);
    return split(raw);
}

inline Answer send(keysim::Card& card, const std::string& cmdHex)
{
    return send(card, kqtest::fromHex(cmdHex));
}

/// An extended-length command: header, 00, Lc(2), data, optional Le(2).
inline std::vector<uint8_t> extended(const std::string& header, const std::vector<uint8_t>& data,
                                     long le = -1)
{
    std::vector<uint8_t> cmd = kqtest::fromHex(header);
    // This zero byte marks the extended form. Without data no Lc follows it: header 00B00000 with
    // le 10 gives 00 B0 00 00 00 00 0A.
    cmd.push_back(0);
    if (!data.empty()) {
        cmd.push_back(static_cast<uint8_t>(data.size() >> 8));
        cmd.push_back(static_cast<uint8_t>(data.size()));
        cmd.insert(cmd.end(), data.begin(), data.end());
    }
    // A negative le means no Le field at all, whereas 0 is sent as 00 00.
    if (le >= 0) {
        cmd.push_back(static_cast<uint8_t>(le >> 8));
        cmd.push_back(static_cast<uint8_t>(le));
    }
    return cmd;
}

// A scratch directory removed with everything in it.
class ScratchDir
{
public:
    ScratchDir()
    {
        // A writable array is needed because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/keysim-test-XXXXXX";
        m_path = ::mkdtemp(tmpl);
    }
    ~ScratchDir()
    {
        // rmdir removes only an empty directory, so the files go first. The names are collected
        // before any unlink, which keeps the directory from changing while it is read.
        for (const auto& name : entries())
            ::unlink((m_path + "/" + name).c_str());
        ::rmdir(m_path.c_str());
    }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    std::vector<std::string> entries() const
    {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(m_path.c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    out.push_back(e->d_name);
            ::closedir(d);
        }
        return out;
    }
    void write(const std::string& name, const std::string& text) const
    {
        // The temporary stream closes at the end of this statement, so the file is complete when
        // write returns.
        std::ofstream(file(name), std::ios::binary) << text;
    }

private:
    std::string m_path;
};

/// A powered default key (DF 3F12 under the MF, no image file).
class KeySimCardTest : public ::testing::Test
{
protected:
    void SetUp() override { m_card.powerOn(); }

    // The qualified call is needed because this member hides the free functions of the same name.
    Answer send(const std::string& cmdHex) { return keytest::send(m_card, cmdHex); }
    Answer send(const std::vector<uint8_t>& cmd) { return keytest::send(m_card, cmd); }

    keysim::Card m_card;
};

} // namespace keytest
