/*
 * kqsim_readers.h - the driver's table of readers, one per pcscd reader.
 *
 * pcscd may call into the driver for different readers at the same time
 * (the driver declares itself thread-safe), and for one reader from its
 * polling thread and from client threads. Each reader has its own lock,
 * held for the whole of one call; a slow key therefore delays only its own
 * reader.
 *
 * Locking: the table lock guards which slots are in use and their Lun; a
 * reader's own lock guards everything else in it. A slot changes hands only
 * with both locks held, taken in the order reader, then table; the table
 * lock is never held while waiting for a reader's lock, and never across I/O.
 */
#ifndef KQSIM_READERS_H
#define KQSIM_READERS_H

#include <pthread.h>

#include <PCSC/ifdhandler.h>

#include "tests/rig/driver/kqsim_link.h"

/** Readers the driver serves at once (pcscd itself stops at 16). */
#define KQ_READERS_MAX 32

typedef struct {
	pthread_mutex_t lock;
	int inUse;
	DWORD lun;
	KqLink link;
	UCHAR atr[MAX_ATR_SIZE]; /**< of the last power-up or reset */
	DWORD atrLength;         /**< 0 while the card is not powered */
	/** Set once pcscd was told that the key went away; until then a
	 * reconnect is not tried, so that pcscd always sees a key that
	 * dropped out as removed and re-inserted. */
	int goneReported;
} KqReader;

/**
 * @brief Takes a free slot for @p lun, with a link to @p socketPath.
 * @return the reader, locked, with its link down; NULL when every slot is
 *         taken, @p lun is in use already or the path does not fit
 */
KqReader *KqReadersClaim(DWORD lun, const char *socketPath, int timeoutMs);

/**
 * @brief The reader of @p lun, locked; NULL if there is none.
 */
KqReader *KqReadersAcquire(DWORD lun);

/** @brief Unlocks a reader from KqReadersClaim or KqReadersAcquire. */
void KqReadersRelease(KqReader *reader);

/** @brief Closes the link of a locked reader, frees its slot and unlocks
 * it. */
void KqReadersFree(KqReader *reader);

#endif
