// Binding of the tool-event client library "libKQUKToolEvent.so".
#pragma once

typedef unsigned long (*PFN_KQUKTOOL_Device_Inited)(unsigned long slotId, char* label,
                                                    unsigned char userPinRetries,
                                                    unsigned char adminPinRetries);
typedef unsigned long (*PFN_KQUKTOOL_Device_Label_Changed)(unsigned long slotId, char* label);
typedef unsigned long (*PFN_KQUKTOOL_Cert_Updated)(unsigned long slotId, unsigned char priKeyId,
                                                   unsigned long containerId,
                                                   unsigned long containerType,
                                                   unsigned char* cert, unsigned long certLen);
typedef unsigned long (*PFN_KQUKTOOL_Cert_Removed)(unsigned long slotId, unsigned long containerId,
                                                   unsigned long containerType);
typedef unsigned long (*PFN_KQUKTOOL_Cert_Removed_By_PriKeyID)(unsigned long slotId,
                                                               unsigned char priKeyId);
typedef unsigned long (*PFN_KQUKTOOL_Device_PINInfo_Changed)(unsigned long slotId,
                                                             unsigned char pinType,
                                                             unsigned char retriesLeft);

#ifndef KQ_KQUKTOOLEVENTLIBFUN_TYPES_ONLY

// Null until bound; cleared again by FreeLib_KQUKToolEvent. Hidden.
extern PFN_KQUKTOOL_Device_Inited KQUKTOOL_Device_Inited;
extern PFN_KQUKTOOL_Device_Label_Changed KQUKTOOL_Device_Label_Changed;
extern PFN_KQUKTOOL_Cert_Updated KQUKTOOL_Cert_Updated;
extern PFN_KQUKTOOL_Cert_Removed KQUKTOOL_Cert_Removed;
extern PFN_KQUKTOOL_Cert_Removed_By_PriKeyID KQUKTOOL_Cert_Removed_By_PriKeyID;
extern PFN_KQUKTOOL_Device_PINInfo_Changed KQUKTOOL_Device_PINInfo_Changed;

/**
 * @brief Binds dir + "libKQUKToolEvent.so" and resolves its 6 names in order.
 *
 * Prints "dlopen <path>..." before opening and "load <path> failed,
 * error=<text>" when the open fails (standard output); a missing name is
 * reported as "<name> load failed" on standard error.
 * @param reserved not used.
 * @retval 1 all bound.
 * @retval 0 path too long, open failed, or a name missing (the pointers
 *         before it stay set).
 */
unsigned long LoadLib_KQUKToolEvent(long reserved, const char* dir);

/// Closes the library and clears the pointers.
void FreeLib_KQUKToolEvent();

#endif
