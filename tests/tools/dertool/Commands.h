// The commands of kqdertool. Each takes the arguments after its name and
// answers the program's exit status: 0 done, 1 the operation failed, 2 a
// usage error (with a line on standard error).
#pragma once

#include <string>
#include <vector>

namespace dertool {

using Args = std::vector<std::string>;

/// pkcs7 / pkcs7-sm2: builds a PKCS#7 SignedData from files.
int runPkcs7(const Args& args);
int runPkcs7Sm2(const Args& args);
/// sm2-cipher: DER SM2 cipher text to x || y || hash || cipher.
int runSm2Cipher(const Args& args);
/// sm2-envelope: the enveloped key of a CA's SEQUENCE { INTEGER, OCTET STRING }.
int runSm2Envelope(const Args& args);

/// The usage lines of the commands above, one per line.
extern const char* const kPkcs7Usage;
extern const char* const kSm2Usage;

} // namespace dertool
