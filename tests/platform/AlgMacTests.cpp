// MACs: the retail MAC and the SM4 CBC-MAC against the same computation
// done with the openssl tool, CMAC against NIST SP 800-38B.
#include "tests/platform/AlgTestSupport.h"

#include <cstring>

using namespace pftest;

namespace {

class Mac : public AlgTest
{
protected:
    /// ISO/IEC 9797-1 padding method 2.
    static Bytes padded(Bytes data, size_t block)
    {
        data.push_back(0x80);
        while (data.size() % block)
            data.push_back(0);
        return data;
    }

    /// openssl enc over @p data; the output's last block.
    Bytes lastBlockOfTool(const std::string& cipher, const std::string& keyHex,
                          const Bytes& iv, const Bytes& data, size_t block)
    {
        writeFile(m_dir / "in", data);
        run(openssl() + " enc -" + cipher + " -nopad -K " + keyHex + " -iv " + toHex(iv)
            + " -in " + (m_dir / "in") + " -out " + (m_dir / "out"));
        const Bytes out = readFile(m_dir / "out");
        return Bytes(out.end() - static_cast<long>(block), out.end());
    }

    ScratchDir m_dir;
};

// MAC algorithm 3: CBC with single DES under K1 over all blocks, then the
// last output decrypted under K2 and encrypted under K1. With the tool: CBC
// under K1 || K1 (single DES) up to the last block, and the last block under
// K1 || K2, which is single DES E(K1) D(K2) E(K1).
TEST_F(Mac, RetailMacMatchesToolComputation)
{
    const std::string k1 = "0123456789abcdef";
    const std::string k2 = "fedcba9876543210";
    const Bytes key = fromHex(k1 + k2);
    const Bytes iv = fromHex("1a2b3c4d00000000");
    for (size_t len : {0u, 7u, 8u, 15u, 77u}) {
        SCOPED_TRACE(len);
        Bytes data(len);
        for (size_t i = 0; i < len; ++i)
            data[i] = static_cast<unsigned char>(0x84 + i);
        const Bytes p = padded(data, 8);
        Bytes chain = iv;
        if (p.size() > 8)
            chain = lastBlockOfTool("des-ede-cbc", k1 + k1, iv, Bytes(p.begin(), p.end() - 8), 8);
        const Bytes expected = lastBlockOfTool("des-ede-cbc", k1 + k2, chain, Bytes(p.end() - 8, p.end()), 8);

        unsigned char mac[8];
        ASSERT_EQ(1, KQA_DesMAC(key.data(), iv.data(), data.data(), static_cast<int>(len), mac));
        EXPECT_EQ(toHex(expected), toHex(Bytes(mac, mac + 8)));
    }
}

TEST_F(Mac, RetailMacDependsOnChainingValueAndRefusesBadArguments)
{
    const Bytes key = fromHex("0123456789abcdeffedcba9876543210");
    const Bytes data = bytesOf("84E5000000");
    const Bytes zeros(8, 0);
    unsigned char a[8], b[8], c[8];
    ASSERT_EQ(1, KQA_DesMAC(key.data(), nullptr, data.data(), 5, a));
    ASSERT_EQ(1, KQA_DesMAC(key.data(), zeros.data(), data.data(), 5, b));
    const Bytes other = fromHex("0000000100000000");
    ASSERT_EQ(1, KQA_DesMAC(key.data(), other.data(), data.data(), 5, c));
    EXPECT_EQ(0, std::memcmp(a, b, 8));
    EXPECT_NE(0, std::memcmp(a, c, 8));
    EXPECT_EQ(0, KQA_DesMAC(key.data(), nullptr, data.data(), -1, a));
    EXPECT_EQ(0, KQA_DesMAC(nullptr, nullptr, data.data(), 5, a));
    EXPECT_EQ(0, KQA_DesMAC(key.data(), nullptr, nullptr, 5, a));
}

TEST_F(Mac, Sm4MacIsLastCbcBlockOfPaddedData)
{
    const std::string keyHex = "0123456789abcdeffedcba9876543210";
    const Bytes key = fromHex(keyHex);
    const Bytes iv = fromHex("00112233445566778899aabbccddeeff");
    for (size_t len : {0u, 15u, 16u, 40u}) {
        SCOPED_TRACE(len);
        Bytes data(len, 0x5A);
        const Bytes expected = lastBlockOfTool("sm4-cbc", keyHex, iv, padded(data, 16), 16);
        unsigned char mac[16];
        ASSERT_EQ(1, KQA_SM4MAC(key.data(), iv.data(), data.data(), static_cast<int>(len), mac));
        EXPECT_EQ(toHex(expected), toHex(Bytes(mac, mac + 16)));
    }
}

TEST_F(Mac, CmacPublishedAndToolVectors)
{
    // NIST SP 800-38B appendix D.1, AES-128, examples 1 and 2.
    const Bytes aesKey = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes m16 = fromHex("6bc1bee22e409f96e93d7e117393172a");
    unsigned char mac[16];
    unsigned long macLen = sizeof mac;
    ASSERT_EQ(1, KQA_CMAC(203, aesKey.data(), 16, nullptr, 0, mac, &macLen));
    EXPECT_EQ("bb1d6929e95937287fa37d129b756746", toHex(mac, macLen, HexCase::Lower));
    macLen = sizeof mac;
    ASSERT_EQ(1, KQA_CMAC(203, aesKey.data(), 16, m16.data(), m16.size(), mac, &macLen));
    EXPECT_EQ("070a16b46b4d4144f79bdd9dd04a287c", toHex(mac, macLen, HexCase::Lower));

    // SM4 and two-key triple DES: the openssl tool's CMAC.
    struct ToolCase {
        int algorithm;
        const char* cipher;
        const char* key;
    };
    const ToolCase cases[] = {{208, "SM4-CBC", "0123456789abcdeffedcba9876543210"},
                              {201, "DES-EDE-CBC", "0123456789abcdeffedcba9876543210"}};
    ScratchDir dir;
    const Bytes data = bytesOf("the quick brown fox jumps over the lazy dog");
    writeFile(dir / "in", data);
    for (const ToolCase& c : cases) {
        SCOPED_TRACE(c.cipher);
        std::string expected = run(openssl() + " mac -cipher " + c.cipher + " -macopt hexkey:"
                                   + c.key + " -in " + (dir / "in") + " CMAC");
        expected = toHex(fromHex(expected));
        const Bytes key = fromHex(c.key);
        macLen = sizeof mac;
        ASSERT_EQ(1, KQA_CMAC(c.algorithm, key.data(), key.size(), data.data(), data.size(), mac, &macLen));
        EXPECT_EQ(expected, toHex(Bytes(mac, mac + macLen)));
    }

    macLen = 8; // room for a DES block, not an AES one
    EXPECT_EQ(0, KQA_CMAC(203, aesKey.data(), 16, m16.data(), 16, mac, &macLen));
    EXPECT_EQ(16u, macLen);
    macLen = sizeof mac;
    EXPECT_EQ(0, KQA_CMAC(100, aesKey.data(), 16, m16.data(), 16, mac, &macLen));
    EXPECT_EQ(0, KQA_CMAC(209, aesKey.data(), 16, m16.data(), 16, mac, &macLen));
}

} // namespace
