/*
 * kqsim_ifd.c - the reader driver's entry points, called by pcscd.
 *
 * Each reader is backed by one simulated key (see kqsim_link.h). The card is
 * present while the link to the key is up. When the key goes away the
 * driver reports it on the next presence poll: as a reader that is no more
 * (IFD_NO_SUCH_DEVICE, what a pulled USB key gives) when KQSIM_GONE=nodev,
 * else as an absent card. A key that comes back at the same socket is
 * reconnected on a later poll and so is seen as re-inserted.
 */
#include <string.h>

#include <PCSC/ifdhandler.h>
#include <PCSC/reader.h>

#include "tests/rig/driver/kqsim_devname.h"
#include "tests/rig/driver/kqsim_link.h"
#include "tests/rig/driver/kqsim_log.h"
#include "tests/rig/driver/kqsim_readers.h"

#define KQSIM_EXPORT __attribute__((visibility("default")))

static RESPONSECODE GoneCode(void)
{
	return KqEnvGoneIsNoDevice() ? IFD_NO_SUCH_DEVICE : IFD_ICC_NOT_PRESENT;
}

static RESPONSECODE CreateReader(DWORD lun, const char *socketPath)
{
	KqReader *reader = KqReadersClaim(lun, socketPath, KqEnvTimeoutMs());

	if (!reader) {
		KqLog("lun 0x%lX: no free reader slot for %s", (unsigned long)lun,
		      socketPath);
		return IFD_COMMUNICATION_ERROR;
	}
	/* A USB reader whose device cannot be opened is not created either. */
	if (KqLinkOpen(&reader->link) != KQ_LINK_OK) {
		KqLog("lun 0x%lX: no key answers at %s", (unsigned long)lun,
		      socketPath);
		KqReadersFree(reader);
		return IFD_NO_SUCH_DEVICE;
	}
	KqLog("lun 0x%lX: reader for %s", (unsigned long)lun, socketPath);
	KqReadersRelease(reader);
	return IFD_SUCCESS;
}

KQSIM_EXPORT RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName)
{
	char path[KQ_LINK_PATH_SIZE];

	if (KqDeviceSocketPath(DeviceName, KqEnvKeyDir(), path, sizeof path) < 0) {
		KqLog("lun 0x%lX: cannot use device name \"%s\"",
		      (unsigned long)Lun, DeviceName ? DeviceName : "");
		return IFD_NO_SUCH_DEVICE;
	}
	return CreateReader(Lun, path);
}

KQSIM_EXPORT RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel)
{
	char path[KQ_LINK_PATH_SIZE];

	if (KqChannelSocketPath(Channel, KqEnvKeyDir(), path, sizeof path) < 0) {
		KqLog("lun 0x%lX: key directory too long", (unsigned long)Lun);
		return IFD_NO_SUCH_DEVICE;
	}
	return CreateReader(Lun, path);
}

KQSIM_EXPORT RESPONSECODE IFDHCloseChannel(DWORD Lun)
{
	KqReader *reader = KqReadersAcquire(Lun);

	if (!reader)
		return IFD_SUCCESS;
	if (reader->atrLength)
		KqLinkControl(&reader->link, KQ_LINK_CTL_POWER_OFF);
	KqLog("lun 0x%lX: reader closed", (unsigned long)Lun);
	KqReadersFree(reader);
	return IFD_SUCCESS;
}

static RESPONSECODE PutByte(PDWORD Length, PUCHAR Value, UCHAR byte)
{
	if (*Length < 1)
		return IFD_ERROR_INSUFFICIENT_BUFFER;
	Value[0] = byte;
	*Length = 1;
	return IFD_SUCCESS;
}

KQSIM_EXPORT RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag,
	PDWORD Length, PUCHAR Value)
{
	KqReader *reader;
	RESPONSECODE rc;

	switch (Tag) {
	case TAG_IFD_SIMULTANEOUS_ACCESS:
		return PutByte(Length, Value, KQ_READERS_MAX);
	case TAG_IFD_THREAD_SAFE:
		/* readers may be used at the same time: one slow key must not
		 * hold up the others */
		return PutByte(Length, Value, 1);
	case TAG_IFD_SLOTS_NUMBER:
		return PutByte(Length, Value, 1);
	case TAG_IFD_SLOT_THREAD_SAFE:
		return PutByte(Length, Value, 0);
	case TAG_IFD_ATR:
	case SCARD_ATTR_ATR_STRING:
		break;
	default:
		return IFD_ERROR_TAG;
	}

	reader = KqReadersAcquire(Lun);
	if (!reader)
		return IFD_NO_SUCH_DEVICE;
	if (*Length < reader->atrLength) {
		rc = IFD_ERROR_INSUFFICIENT_BUFFER;
	} else {
		memcpy(Value, reader->atr, reader->atrLength);
		*Length = reader->atrLength;
		rc = IFD_SUCCESS;
	}
	KqReadersRelease(reader);
	return rc;
}

KQSIM_EXPORT RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag,
	DWORD Length, PUCHAR Value)
{
	(void)Lun;
	(void)Tag;
	(void)Length;
	(void)Value;
	return IFD_NOT_SUPPORTED;
}

KQSIM_EXPORT RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol,
	UCHAR Flags, UCHAR PTS1, UCHAR PTS2, UCHAR PTS3)
{
	(void)Lun;
	(void)Flags;
	(void)PTS1;
	(void)PTS2;
	(void)PTS3;
	/* the key takes whole APDUs whatever the protocol */
	if (Protocol == SCARD_PROTOCOL_T0 || Protocol == SCARD_PROTOCOL_T1)
		return IFD_SUCCESS;
	return IFD_PROTOCOL_NOT_SUPPORTED;
}

/* Power-up or reset: the control code, then the ATR the key now reports. */
static RESPONSECODE PowerUp(KqReader *reader, KqLinkControlCode code)
{
	size_t length;

	reader->atrLength = 0;
	if (KqLinkControl(&reader->link, code) != KQ_LINK_OK)
		return IFD_ERROR_POWER_ACTION;
	switch (KqLinkRequestAtr(&reader->link, reader->atr, sizeof reader->atr,
				 &length)) {
	case KQ_LINK_OK:
		break;
	case KQ_LINK_TOO_LONG:
		KqLog("%s: ATR longer than %d bytes", reader->link.path,
		      MAX_ATR_SIZE);
		return IFD_ERROR_POWER_ACTION;
	default:
		return IFD_ERROR_POWER_ACTION;
	}
	if (length == 0)
		return IFD_ERROR_POWER_ACTION;
	reader->atrLength = (DWORD)length;
	return IFD_SUCCESS;
}

KQSIM_EXPORT RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr,
	PDWORD AtrLength)
{
	KqReader *reader = KqReadersAcquire(Lun);
	RESPONSECODE rc;

	if (AtrLength)
		*AtrLength = 0;
	if (!reader)
		return IFD_NO_SUCH_DEVICE;
	switch (Action) {
	case IFD_POWER_DOWN:
		/* powering down a key that is gone is done already */
		if (reader->link.fd >= 0)
			KqLinkControl(&reader->link, KQ_LINK_CTL_POWER_OFF);
		reader->atrLength = 0;
		rc = IFD_SUCCESS;
		break;
	case IFD_POWER_UP:
		rc = PowerUp(reader, KQ_LINK_CTL_POWER_ON);
		break;
	case IFD_RESET:
		rc = PowerUp(reader, KQ_LINK_CTL_RESET);
		break;
	default:
		rc = IFD_NOT_SUPPORTED;
		break;
	}
	if (rc == IFD_SUCCESS && Atr && AtrLength && reader->atrLength) {
		/* pcscd's buffer holds MAX_ATR_SIZE bytes, as does ours */
		memcpy(Atr, reader->atr, reader->atrLength);
		*AtrLength = reader->atrLength;
	}
	KqReadersRelease(reader);
	return rc;
}

KQSIM_EXPORT RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci,
	PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer, PDWORD RxLength,
	PSCARD_IO_HEADER RecvPci)
{
	KqReader *reader;
	size_t capacity, length = 0;
	RESPONSECODE rc;

	(void)SendPci;
	if (RecvPci)
		RecvPci->Protocol = SendPci.Protocol;
	if (!RxLength)
		return IFD_COMMUNICATION_ERROR;
	capacity = *RxLength;
	*RxLength = 0;
	if (!TxBuffer || (!RxBuffer && capacity))
		return IFD_COMMUNICATION_ERROR;

	reader = KqReadersAcquire(Lun);
	if (!reader)
		return IFD_NO_SUCH_DEVICE;
	if (KqEnvTrace() && TxLength >= 4)
		KqLog("%s: command %02X %02X %02X %02X, %lu bytes",
		      reader->link.path, TxBuffer[0], TxBuffer[1], TxBuffer[2],
		      TxBuffer[3], (unsigned long)TxLength);
	switch (KqLinkExchange(&reader->link, TxBuffer, TxLength, RxBuffer,
			       capacity, &length)) {
	case KQ_LINK_OK:
		*RxLength = (DWORD)length;
		rc = IFD_SUCCESS;
		break;
	case KQ_LINK_TOO_LONG:
		rc = IFD_ERROR_INSUFFICIENT_BUFFER;
		break;
	case KQ_LINK_BAD_REQUEST:
		rc = IFD_COMMUNICATION_ERROR;
		break;
	default:
		reader->atrLength = 0;
		/* a pulled USB key fails its I/O with "no such device", not
		 * with a plain transmission error */
		rc = KqEnvGoneIsNoDevice() ? IFD_NO_SUCH_DEVICE
					   : IFD_COMMUNICATION_ERROR;
		break;
	}
	KqReadersRelease(reader);
	return rc;
}

KQSIM_EXPORT RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode,
	PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer, DWORD RxLength,
	LPDWORD pdwBytesReturned)
{
	(void)Lun;
	(void)dwControlCode;
	(void)TxBuffer;
	(void)TxLength;
	(void)RxBuffer;
	(void)RxLength;
	if (pdwBytesReturned)
		*pdwBytesReturned = 0;
	return IFD_ERROR_NOT_SUPPORTED;
}

KQSIM_EXPORT RESPONSECODE IFDHICCPresence(DWORD Lun)
{
	KqReader *reader = KqReadersAcquire(Lun);
	RESPONSECODE rc;

	if (!reader)
		return IFD_NO_SUCH_DEVICE;
	if (KqLinkIsUp(&reader->link)) {
		rc = IFD_ICC_PRESENT;
	} else if (!reader->goneReported) {
		reader->atrLength = 0;
		reader->goneReported = 1;
		KqLog("%s: key gone", reader->link.path);
		rc = GoneCode();
	} else if (KqLinkOpen(&reader->link) == KQ_LINK_OK) {
		reader->goneReported = 0;
		KqLog("%s: key back", reader->link.path);
		rc = IFD_ICC_PRESENT;
	} else {
		rc = GoneCode();
	}
	KqReadersRelease(reader);
	return rc;
}
