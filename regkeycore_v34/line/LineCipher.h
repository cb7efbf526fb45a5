// The ciphers of line protection, shared by the v3.4 module (host side) and
// the simulated key (card side), so that both agree by construction:
//
//  - mode 2: RC4 under the line's 16-byte session key, restarted for every
//    APDU, with the line id carried in the class byte as logical channel;
//  - modes 1 and 4: a 32-entry scrambler with plaintext feedback, keyed from
//    the device's line key bytes through the installation's base key.
//
// Both are what the keys speak: RC4 with a keystream reused per APDU and a
// scrambler resting on installation constants are weak ciphers, kept only
// because the keys expect them. Nothing here logs, and every key or state
// the functions make on their own is wiped before they return.
//
// Pure functions without the algorithm library: the caller deciphers the
// session key or the scrambler base key with algorithm 201 itself.
#pragma once

#include <cstddef>
#include <cstdint>

/// RC4 state of mode 2: 256 state bytes and the two indexes.
struct rc4_key_eal3 {
    unsigned char state[256];
    unsigned char x;
    unsigned char y;
};

/// Scrambler state of modes 1 and 4: 32 state bytes (values 0..255) and
/// the indexes x and y (both taken modulo 32).
struct _rc4_key_ {
    unsigned char state[32];
    unsigned char x;
    unsigned char y;
};

namespace kq::v34::line {

// --- Mode 2: RC4 and the logical channel ----------------------------------

/// Published RC4 key schedule; the key is always taken as 16 bytes
/// (keyLen is accepted and ignored).
void prepare_key_eal3(const unsigned char* key, int keyLen, rc4_key_eal3* state);
/// RC4 keystream XORed into buf in place; i and j stay in the state.
void rc4_eal3(unsigned char* buf, int len, rc4_key_eal3* state);

/// The class byte carrying logical channel @p channel (ISO/IEC 7816-4):
/// below 4 cla + channel; from 4, bit 0x04 clear: (cla | 0x40) + channel - 4;
/// bit 0x04 set: ((cla & 0xFB) | 0x60) + channel - 4; each modulo 256.
unsigned char EAL_Encode_CLA(unsigned char cla, unsigned char channel);

/**
 * @brief Protects a command for line @p channel under the 16-byte session
 *        key (@p keyLen ignored): CLA carries the channel, INS P1 P2 take
 *        keystream bytes 0..2, the data takes the keystream again from byte
 *        0 (from byte 7 for an extended length, byte 4 being 0 and the
 *        command at least 6 bytes; else from byte 5). P3 (and the extended
 *        length bytes) stay in clear. @p out may be @p in.
 * @retval 0 done. @retval -1 shorter than 5 bytes: only CLA changed.
 */
int EAL_Encode_APDU(const unsigned char* key, int keyLen, unsigned char channel,
                    const unsigned char* in, int inLen, unsigned char* out);
/// RC4 from keystream byte 0 over the whole buffer (an answer, data and
/// status word). Its own inverse: the key enciphers its answers with it.
/// @retval 0
int EAL_Decode_APDU(const unsigned char* key, int keyLen, const unsigned char* in, int inLen,
                    unsigned char* out);

// --- Modes 1 and 4: the scrambler -------------------------------------------

/// S[i] = i*i + 1 (mod 256); then j = (j + S[i] + key[i mod n]) mod 32 and
/// S[i] <-> S[j] for i = 0..31; x = y = 0.
void prepare_key(const unsigned char* key, int keyLen, _rc4_key_* state);
/// Scrambles buf in place. Direction 0 enciphers (the feedback byte is the
/// byte before the XOR), direction 1 deciphers (the byte after it); in both
/// the feedback is the clear byte. x and y stay in the state.
void rc4(unsigned char* buf, int len, _rc4_key_* state, int direction);

/**
 * @brief The host's side of modes 1 and 4 on one APDU, from a copy of
 *        @p state. Direction 0, a command: CLA INS P1 P2 scrambled; then
 *        the data from byte 7 continuing the same state (extended length)
 *        or from byte 5 from a fresh copy; P3 and the extended length bytes
 *        in clear. Direction 1, an answer: the whole buffer deciphered.
 * @retval 0 done. @retval 1 a command shorter than 5 bytes (copied as is).
 */
int Encode_APDU_Data(const unsigned char* in, int len, _rc4_key_ state, unsigned char* out,
                     int direction);

/**
 * @brief The scrambler state S2 of a device: S1 = prepare_key(baseKey);
 *        deviceKey = lineKey (16 bytes) scrambled with S1, direction 0;
 *        S2 = prepare_key(deviceKey). Intermediate keys are wiped.
 * @param baseKey the installation's 16-byte base key, already deciphered.
 */
void ScramblerStateOf(const unsigned char baseKey[16], const unsigned char lineKey[16],
                      _rc4_key_* s2);

// --- The card's side (the simulated key) ---------------------------------------

/// The logical channel a class byte carries (inverse of EAL_Encode_CLA for
/// the class bytes 00, 80, 84, 0C and the channels 0..19 the keys use), and
/// the class byte without it.
unsigned char EAL_Decode_CLA(unsigned char cla, unsigned char* plainCla);
/// Deciphers a mode-2 command (inverse of EAL_Encode_APDU without the
/// class byte, which the caller decodes). @retval 0, or -1 under 5 bytes.
int EAL_DecodeCommand(const unsigned char* key, const unsigned char* in, int inLen,
                      unsigned char* out);
/// Deciphers a scrambled command (inverse of Encode_APDU_Data direction 0).
/// @retval 0, or 1 under 5 bytes.
int Decode_APDU_Data(const unsigned char* in, int len, _rc4_key_ state, unsigned char* out);
/// Scrambles a whole answer (what the host's Encode_APDU_Data direction 1
/// deciphers).
void EncodeAnswerData(const unsigned char* in, int len, _rc4_key_ state, unsigned char* out);

// --- What goes in clear, and the set-line-key check code ---------------------

/// 1 when the command goes in clear, 0 when it is protected, from its first
/// four bytes: 80 19 00 00, 00 19 00 00, 80 EF 00 00, 80 EF 01 01,
/// 80 EF 01 00, 80 EF 02 00, 80 EF 02 01 clear; INS EF with P1 03
/// protected; any other INS 19 or EF clear; everything else protected.
/// A command shorter than 4 bytes is protected.
unsigned long ApduGoesInClear(const unsigned char* apdu, unsigned long len);

/// CRC-16/XMODEM: polynomial 0x1021, initial 0, MSB first, no reflection,
/// no final XOR. @p length at least 1.
uint16_t CalCheCodeCRC(const unsigned char* data, int length);

} // namespace kq::v34::line
