/*
 * kqsim_devname.h - which key socket a reader talks to.
 *
 * From the name pcscd passes to IFDHCreateChannelByName:
 *   "usb:VVVV/PPPP:libudev:I:/dev/bus/usb/BBB/DDD"  (USB hot-plug)
 *        -> KEYDIR/keyN.sock, N = DDD read as a decimal number (so "003"
 *           is key3.sock); the rig gives key N the USB device number N
 *   "unix:PATH"  (reader.conf) -> PATH
 *   "/PATH"      (reader.conf) -> /PATH
 * From the CHANNELID pcscd passes to IFDHCreateChannel (a reader.conf entry
 * without DEVICENAME): KEYDIR/keyCHANNEL.sock.
 *
 * reader.conf readers are static in pcscd: they never come or go, so the
 * rig uses the USB form. The others are there for a quick manual set-up
 * (prefer "unix:": pcscd checks that a DEVICENAME without ':' exists when
 * it starts and refuses the whole configuration otherwise).
 */
#ifndef KQSIM_DEVNAME_H
#define KQSIM_DEVNAME_H

#include <stddef.h>

/**
 * @brief The key socket for a device name.
 * @param[out] path buffer of @p size bytes
 * @retval 0 done
 * @retval -1 the name has none of the forms above, or the path does not
 *         fit @p size
 */
int KqDeviceSocketPath(const char *deviceName, const char *keyDir,
	char *path, size_t size);

/**
 * @brief The key socket for a reader.conf channel number.
 * @retval 0 done
 * @retval -1 the path does not fit @p size
 */
int KqChannelSocketPath(unsigned long channel, const char *keyDir,
	char *path, size_t size);

#endif
