// The bodies of the ND exports, one family per file: DeviceList.cpp
// (contexts, the key list, reader names, device events), DeviceOpen.cpp
// (open and close) and Transaction.cpp (card transactions). Arguments and
// results are those of the exports (keycore/keycore.def); NDExports.cpp runs
// each in the export frame and writes its entry and exit lines. NDTransmit's
// body is NDTransmitBounded (Transmit.h), which writes its lines itself: the
// card commands send through it too.
//
// A body that needs another ND function calls the export, so that its lines
// are logged as for any caller (the open's transaction, NDOpenByName's list).
#pragma once

namespace kq::device {

// DeviceList.cpp
unsigned long establishContext(unsigned long* phContext);
unsigned long releaseContext(unsigned long hContext);
unsigned long getSlotList(unsigned long hContext, unsigned long dwMaxSlotCount,
                          unsigned long* pdwSlotList, unsigned long* pdwSlotCount);
unsigned long getSlotName(unsigned long hContext, unsigned long dwSlotID, char* szSlotName);
unsigned long waitForDevEvent(unsigned long hContext, unsigned long* pdwSlotID, short bBlock);
unsigned long cancelWaitForDevEvent(unsigned long hContext);

// DeviceOpen.cpp
/// Writes *phDev (the handle, or 0) whenever phDev is not null.
unsigned long openDevice(unsigned long hContext, unsigned long dwSlotID, long* phDev);
unsigned long openDeviceByName(unsigned long hContext, const char* szSlotName, long* phDev);
unsigned long closeDevice(long hDev);

// Transaction.cpp
unsigned long beginTransaction(long hDev);
unsigned long endTransaction(long hDev);

} // namespace kq::device
