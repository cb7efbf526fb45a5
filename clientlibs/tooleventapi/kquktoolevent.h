// The tool-event client's exports: each call announces one change on a key
// to the key management tool over a connection of its own, and is dropped
// (result 1) when the tool is not running.
//
// One connection object and one pair of buffers per process: one thread at
// a time inside these functions.
#pragma once

#include "commpack.h"
#include "socket_ctrl.h"

extern "C" {

/// Request and answer buffers, allocated at load and never freed.
KQ_TOOLEVENT_EXPORT extern COMMREQPACK* m_reqPack;
KQ_TOOLEVENT_EXPORT extern COMMRESPPACK* m_respPack;

// Every export answers 0 when the tool took the event, 1 when the tool cannot
// be reached, the exchange fails or the payload does not fit 10240 bytes
// (nothing is sent then), otherwise the tool's answer.

/// Event 0: u8 user PIN retries, u8 SO PIN retries, the label without its zero.
KQ_TOOLEVENT_EXPORT unsigned long KQUKTOOL_Device_Inited(unsigned long slotId, char* label,
                                                         unsigned char userPinRetries,
                                                         unsigned char adminPinRetries);
/// Event 1: the label without its zero (null: empty).
KQ_TOOLEVENT_EXPORT unsigned long KQUKTOOL_Device_Label_Changed(unsigned long slotId,
                                                                char* label);
/// Event 4: u32 container id, u32 container type, u8 private-key id, the DER certificate.
KQ_TOOLEVENT_EXPORT unsigned long KQUKTOOL_Cert_Updated(unsigned long slotId,
                                                        unsigned char priKeyId,
                                                        unsigned long containerId,
                                                        unsigned long containerType,
                                                        unsigned char* cert,
                                                        unsigned long certLen);
/// Event 3: u32 container id, u32 container type.
KQ_TOOLEVENT_EXPORT unsigned long KQUKTOOL_Cert_Removed(unsigned long slotId,
                                                        unsigned long containerId,
                                                        unsigned long containerType);
/// Event 6: u8 private-key id.
KQ_TOOLEVENT_EXPORT unsigned long KQUKTOOL_Cert_Removed_By_PriKeyID(unsigned long slotId,
                                                                    unsigned char priKeyId);
/// Event 5: u8 PIN type (1 SO, 2 user), u8 retries left.
KQ_TOOLEVENT_EXPORT unsigned long KQUKTOOL_Device_PINInfo_Changed(unsigned long slotId,
                                                                  unsigned char pinType,
                                                                  unsigned char retriesLeft);

} // extern "C"
