/*
 * kqsim_readers.c - the driver's table of readers.
 */
#include "tests/rig/driver/kqsim_readers.h"

#include <string.h>

static KqReader Readers[KQ_READERS_MAX];
static pthread_mutex_t TableLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t TableOnce = PTHREAD_ONCE_INIT;

static void InitTable(void)
{
	for (int i = 0; i < KQ_READERS_MAX; i++) {
		pthread_mutex_init(&Readers[i].lock, NULL);
		Readers[i].link.fd = -1;
	}
}

/* pcscd numbers readers in the high half of the Lun and slots in the low
 * half; every reader here has one slot. */
static int SameReader(DWORD a, DWORD b)
{
	return (a >> 16) == (b >> 16);
}

/* Index of the slot in use for @p lun, or -1. Table lock held. */
static int FindLocked(DWORD lun)
{
	for (int i = 0; i < KQ_READERS_MAX; i++)
		if (Readers[i].inUse && SameReader(Readers[i].lun, lun))
			return i;
	return -1;
}

KqReader *KqReadersClaim(DWORD lun, const char *socketPath, int timeoutMs)
{
	pthread_once(&TableOnce, InitTable);
	for (;;) {
		KqReader *reader = NULL;
		int taken;

		pthread_mutex_lock(&TableLock);
		taken = FindLocked(lun) >= 0;
		for (int i = 0; !taken && i < KQ_READERS_MAX; i++)
			if (!Readers[i].inUse) {
				reader = &Readers[i];
				break;
			}
		pthread_mutex_unlock(&TableLock);
		if (taken || !reader)
			return NULL;

		pthread_mutex_lock(&reader->lock);
		pthread_mutex_lock(&TableLock);
		if (reader->inUse || FindLocked(lun) >= 0) {
			/* another thread was quicker; look again */
			pthread_mutex_unlock(&TableLock);
			pthread_mutex_unlock(&reader->lock);
			continue;
		}
		if (KqLinkInit(&reader->link, socketPath, timeoutMs) < 0) {
			pthread_mutex_unlock(&TableLock);
			pthread_mutex_unlock(&reader->lock);
			return NULL;
		}
		reader->inUse = 1;
		reader->lun = lun;
		reader->atrLength = 0;
		reader->goneReported = 0;
		pthread_mutex_unlock(&TableLock);
		return reader;
	}
}

KqReader *KqReadersAcquire(DWORD lun)
{
	KqReader *reader;
	int index;

	pthread_once(&TableOnce, InitTable);
	pthread_mutex_lock(&TableLock);
	index = FindLocked(lun);
	pthread_mutex_unlock(&TableLock);
	if (index < 0)
		return NULL;

	reader = &Readers[index];
	pthread_mutex_lock(&reader->lock);
	/* the slot may have been freed (and even reused) meanwhile; its use
	 * cannot change while we hold its lock */
	if (!reader->inUse || !SameReader(reader->lun, lun)) {
		pthread_mutex_unlock(&reader->lock);
		return NULL;
	}
	return reader;
}

void KqReadersRelease(KqReader *reader)
{
	pthread_mutex_unlock(&reader->lock);
}

void KqReadersFree(KqReader *reader)
{
	KqLinkClose(&reader->link);
	reader->atrLength = 0;
	pthread_mutex_lock(&TableLock);
	reader->inUse = 0;
	pthread_mutex_unlock(&TableLock);
	pthread_mutex_unlock(&reader->lock);
}
