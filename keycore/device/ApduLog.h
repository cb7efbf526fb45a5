// What the exchange writes to the log about the APDUs it sends, and which
// of them are kept out of it.
#pragma once

/**
 * @brief Keeps the data of the APDUs sent on this thread out of the log
 *        while it lives (header, lengths and status word only).
 *
 * Commands whose instruction byte always carries secrets are kept out
 * without it (see IsSecretApdu); this scope is for the rest, e.g. a read of
 * a file that holds key material.
 */
class ApduLogSecretScope
{
public:
    ApduLogSecretScope();
    ~ApduLogSecretScope();
    ApduLogSecretScope(const ApduLogSecretScope&) = delete;
    ApduLogSecretScope& operator=(const ApduLogSecretScope&) = delete;
};

/// True when the command's data or its answer may carry a PIN, a key, a
/// challenge's answer, line keys or decrypted data.
bool IsSecretApdu(const unsigned char* apdu, unsigned long len);

/// Bytes of a command that may be logged: all of it, or its header alone.
unsigned long LoggableCommandLen(bool secret, unsigned long len);

/// Logs "APDU -> <hex>" (a secret command: its header and length only).
void LogCommand(bool secret, const unsigned char* cmd, unsigned long len);

/// Logs "APDU <- <hex><status word>" (a secret answer: its length only).
void LogAnswer(bool secret, const unsigned char* data, unsigned long len, unsigned long sw);
