// Line-protection forwarders: the bound module's device slots 1 to 5 for a
// live device handle. Each answers 0x54 when no module is bound yet or the
// module leaves the slot empty, except LineProtect_APDUOverTime (below).
#pragma once

unsigned long LineProtect_Init(long hDev);
unsigned long LineProtect_EncAPDU(long hDev, const unsigned char* in, unsigned long len,
                                  unsigned char* out, short direction);
unsigned long LineProtect_Release(long hDev);
unsigned long LineProtect_NeedEncrypt(long hDev, const unsigned char* apdu, unsigned long len);
/// Before a module is bound (the open's device information) every command
/// has the default time-out: *timeout 3, answer 0.
unsigned long LineProtect_APDUOverTime(long hDev, const unsigned char* apdu, unsigned long len,
                                       unsigned long* timeout);
