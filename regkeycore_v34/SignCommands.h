// The module's internal steps of signature preparation and trade signing
// (SignCommands.cpp): trade detection and the UTF-8 test of a trade's text.
// Neither is exported; the slot bodies are declared in ModuleCalls.h.
#pragma once

#include "common/TextUtf8.h"
#include "keycore/KeyCoreTypes.h"

namespace kq::v34 {

/// Trade blocks of a key without the big-chunk flag, and of one with it.
constexpr unsigned long kTradeBlockSmall = 128;
constexpr unsigned long kTradeBlockBig = 1984;
/// A trade of more blocks than this is sent under a waiting dialog.
constexpr unsigned long kTradeBlocksWithoutDialog = 16;

/**
 * @brief Whether the data is a trade: an XML text whose first element after
 *        the declaration is named "stream" or begins with it. Only RSA
 *        (algorithms 1 to 4) and SM2 with SM3 are traded.
 * @param CertUsage not read.
 * @param[out] pLanguage set to 0 when given.
 * @return 1 a trade, 0 not (also for null data).
 */
short IsTradeSign(unsigned int HashAlg, unsigned int AsymAlg, unsigned int CertUsage,
                  const unsigned char* pbData, unsigned long dwDataLen, KeyLanguage* pLanguage);

/// The UTF-8 test of a trade's text (shared with the UI server).
using kq::IsTextUTF8;

/**
 * @brief The trade header's algorithm code for a hash id (3 to 8) and an
 *        algorithm, and the digest length of the hash.
 * @return false for a hash id outside 3 to 8.
 */
bool TradeAlgorithmCode(unsigned int HashAlg, unsigned int AsymAlg, unsigned char* code,
                        unsigned long* digestLen);

} // namespace kq::v34
