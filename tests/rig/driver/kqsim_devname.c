/*
 * kqsim_devname.c - which key socket a reader talks to.
 */
#include "tests/rig/driver/kqsim_devname.h"

#include <stdio.h>
#include <string.h>

/* Largest USB device number; the bus gives out 1..127, the devnode keeps
 * three digits. */
#define MAX_DEVICE_NUMBER 999

static int Format(char *path, size_t size, const char *format,
	const char *text, unsigned long number)
{
	int n = snprintf(path, size, format, text, number);

	return n > 0 && (size_t)n < size ? 0 : -1;
}

static int CopyPath(char *path, size_t size, const char *from)
{
	size_t length = strlen(from);

	if (length == 0 || length >= size)
		return -1;
	memcpy(path, from, length + 1);
	return 0;
}

/* Reads 1 to 3 decimal digits up to @p stop; returns the character after
 * them, or NULL. */
static const char *Digits(const char *p, char stop, unsigned long *value)
{
	size_t digits = 0;

	*value = 0;
	for (; *p != stop; p++) {
		if (*p < '0' || *p > '9' || ++digits > 3)
			return NULL;
		*value = *value * 10 + (unsigned long)(*p - '0');
	}
	return digits ? p : NULL;
}

/* DDD of the trailing "/dev/bus/usb/BBB/DDD". */
static int DeviceNumber(const char *deviceName, unsigned long *number)
{
	static const char devnode[] = "/dev/bus/usb/";
	const char *p = strstr(deviceName, devnode);
	unsigned long bus;

	if (!p)
		return -1;
	p = Digits(p + sizeof devnode - 1, '/', &bus);
	if (!p || !Digits(p + 1, '\0', number))
		return -1;
	return *number >= 1 && *number <= MAX_DEVICE_NUMBER ? 0 : -1;
}

int KqDeviceSocketPath(const char *deviceName, const char *keyDir,
	char *path, size_t size)
{
	unsigned long number;

	if (!deviceName)
		return -1;
	if (strncmp(deviceName, "usb:", 4) == 0) {
		if (DeviceNumber(deviceName, &number) < 0)
			return -1;
		return Format(path, size, "%s/key%lu.sock", keyDir, number);
	}
	if (strncmp(deviceName, "unix:", 5) == 0)
		return CopyPath(path, size, deviceName + 5);
	if (deviceName[0] == '/')
		return CopyPath(path, size, deviceName);
	return -1;
}

int KqChannelSocketPath(unsigned long channel, const char *keyDir,
	char *path, size_t size)
{
	return Format(path, size, "%s/key%lu.sock", keyDir, channel);
}
