// The card commands the open of a key sends: the only calls the device
// layer makes into the card layer.
//
// The card commands send through the device layer, so the device layer sits
// below them and does not include their headers. NDOpen still has to read
// the model, the ATR and the serial number of the key it opens; it reaches
// these three commands through the declarations here, which the card layer
// defines (keycore/card/CardUtility.cpp) and which its own header re-uses
// rather than declaring them twice. Nothing else of the card layer is
// visible to the device layer. Each is sent inside the open's transaction.
#pragma once

extern "C" {

/**
 * @brief Device information (80 19): the model string. For a key whose
 *        model contains "F71" it also reads the line key (80 EF) into the
 *        record and sets line-protection mode 1.
 * @param[in,out] len capacity of @p info on entry, the length read on 0x9000.
 * @return the card status word; 7 for a null argument; 0x30 when the answer
 *         does not fit; the handle check's code.
 */
unsigned long SCardGetDevInfo(long hDev, unsigned char* info, unsigned long* len);

/**
 * @brief Reset (00 12): the key's ATR.
 * @param[out] atr may be null. @param[in,out] len capacity of @p atr on
 *        entry (71 when null), the ATR's length on 0x9000.
 */
unsigned long SCardReset(long hDev, unsigned char* atr, unsigned long* len);

/// Serial number (80 7C 00). @param[in,out] len capacity of @p sn on entry,
/// the length read on 0x9000.
unsigned long SCardGetSN(long hDev, unsigned char* sn, unsigned long* len);

} // extern "C"
