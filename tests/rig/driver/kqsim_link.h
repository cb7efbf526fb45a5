/*
 * kqsim_link.h - the reader driver's connection to one simulated key.
 *
 * The key is a separate process listening on a Unix stream socket. Every
 * message either way is a 2-byte big-endian length followed by that many
 * bytes. A 1-byte message from the driver is a control code (see
 * KqLinkControlCode); the key answers only KQ_LINK_CTL_ATR, with one frame
 * holding the power-on ATR. Any longer message is a command APDU and the
 * key answers it with exactly one frame.
 *
 * Every operation is bounded by the link's time-out, counted from the start
 * of the operation. A link that failed (peer closed, I/O error, time-out,
 * protocol violation) is closed at once: a late answer can then never be
 * taken for the answer to a later command.
 *
 * A link is not thread-safe; the reader table serialises access to it.
 */
#ifndef KQSIM_LINK_H
#define KQSIM_LINK_H

#include <stddef.h>
#include <sys/un.h>

/** Largest payload the framing can carry. */
#define KQ_LINK_MAX_FRAME 0xFFFF

/** Bytes in a socket path, terminating NUL included. */
#define KQ_LINK_PATH_SIZE sizeof(((struct sockaddr_un *)0)->sun_path)

typedef enum {
	KQ_LINK_CTL_POWER_OFF = 0,
	KQ_LINK_CTL_POWER_ON = 1,
	KQ_LINK_CTL_RESET = 2,
	KQ_LINK_CTL_ATR = 4
} KqLinkControlCode;

typedef enum {
	KQ_LINK_OK = 0,
	/** The key is gone (or misbehaved); the link is now closed. */
	KQ_LINK_DOWN,
	/** The answer did not fit the caller's buffer. It was read and
	 * discarded, so the link stays usable. */
	KQ_LINK_TOO_LONG,
	/** The request cannot be framed (empty, one byte, over 65535). Nothing
	 * was sent. */
	KQ_LINK_BAD_REQUEST
} KqLinkResult;

typedef struct {
	int fd;                       /**< -1 while down */
	int timeoutMs;                /**< bound of one operation */
	char path[KQ_LINK_PATH_SIZE]; /**< the key's socket */
} KqLink;

/**
 * @brief Prepares a link that is down.
 * @retval 0 done
 * @retval -1 @p path does not fit a socket address
 */
int KqLinkInit(KqLink *link, const char *path, int timeoutMs);

/**
 * @brief Connects to the key and checks that it answers.
 *
 * A key that accepts the connection but does not answer the ATR request
 * (one that was pulled, or a stale socket) is not up.
 * @retval KQ_LINK_OK the link is up
 * @retval KQ_LINK_DOWN no key answers at the path
 */
KqLinkResult KqLinkOpen(KqLink *link);

/** @brief Closes the connection, if any. */
void KqLinkClose(KqLink *link);

/**
 * @brief Whether the connection is still up.
 *
 * Notices a key that closed its end (or sent bytes nobody asked for) without
 * waiting, and closes the link then.
 * @retval 1 up
 * @retval 0 down
 */
int KqLinkIsUp(KqLink *link);

/**
 * @brief Sends a control code; no answer is expected.
 * @retval KQ_LINK_OK sent
 * @retval KQ_LINK_DOWN the link is (now) down
 */
KqLinkResult KqLinkControl(KqLink *link, KqLinkControlCode code);

/**
 * @brief Asks the key for its power-on ATR.
 * @param[out] atr buffer of @p capacity bytes
 * @param[out] atrLength bytes of the ATR (0 unless KQ_LINK_OK)
 * @retval KQ_LINK_OK ATR received
 * @retval KQ_LINK_DOWN the link is (now) down
 * @retval KQ_LINK_TOO_LONG the ATR exceeded @p capacity and was discarded
 */
KqLinkResult KqLinkRequestAtr(KqLink *link, unsigned char *atr,
	size_t capacity, size_t *atrLength);

/**
 * @brief Sends one command APDU and receives its answer.
 * @param[in] request the command, 2 to KQ_LINK_MAX_FRAME bytes (a single
 *            byte would read as a control code)
 * @param[out] answer buffer of @p capacity bytes
 * @param[out] answerLength bytes of the answer (0 unless KQ_LINK_OK)
 * @retval KQ_LINK_OK answer received
 * @retval KQ_LINK_DOWN the link is (now) down
 * @retval KQ_LINK_TOO_LONG the answer exceeded @p capacity and was discarded
 * @retval KQ_LINK_BAD_REQUEST @p requestLength cannot be framed
 */
KqLinkResult KqLinkExchange(KqLink *link, const unsigned char *request,
	size_t requestLength, unsigned char *answer, size_t capacity,
	size_t *answerLength);

#endif
