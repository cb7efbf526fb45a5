/*
 * kqsim_link.c - framed, time-bounded I/O with one simulated key.
 */
#include "tests/rig/driver/kqsim_link.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "tests/rig/driver/kqsim_log.h"

static long long NowMs(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void DropLink(KqLink *link, const char *why)
{
	if (link->fd < 0)
		return;
	KqLog("%s: link closed (%s)", link->path, why);
	close(link->fd);
	link->fd = -1;
}

/* Waits until the socket is ready for @p events or the deadline passes.
 * Returns 0 when ready, -1 on time-out or error. */
static int WaitReady(int fd, short events, long long deadline)
{
	for (;;) {
		struct pollfd p = { .fd = fd, .events = events, .revents = 0 };
		long long left = deadline - NowMs();
		int n;

		if (left <= 0)
			return -1;
		n = poll(&p, 1, left > 60000 ? 60000 : (int)left);
		if (n > 0)
			return 0;
		if (n < 0 && errno != EINTR)
			return -1;
	}
}

/* Sends all of @p data; -1 when the key is gone or the deadline passed. */
static int SendAll(int fd, const unsigned char *data, size_t length,
	long long deadline)
{
	size_t done = 0;

	while (done < length) {
		ssize_t n;

		if (WaitReady(fd, POLLOUT, deadline) < 0)
			return -1;
		/* MSG_NOSIGNAL: a key that went away must not kill pcscd with
		 * SIGPIPE */
		n = send(fd, data + done, length - done,
			 MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n < 0) {
			if (errno == EINTR || errno == EAGAIN)
				continue;
			return -1;
		}
		done += (size_t)n;
	}
	return 0;
}

/* Receives exactly @p length bytes into @p data (or discards them when
 * @p data is NULL); -1 when the key is gone or the deadline passed. */
static int ReceiveAll(int fd, unsigned char *data, size_t length,
	long long deadline)
{
	unsigned char scratch[512];
	size_t done = 0;

	while (done < length) {
		size_t want = length - done;
		unsigned char *into = data ? data + done : scratch;
		ssize_t n;

		if (!data && want > sizeof scratch)
			want = sizeof scratch;
		if (WaitReady(fd, POLLIN, deadline) < 0)
			return -1;
		n = recv(fd, into, want, MSG_DONTWAIT);
		if (n == 0)
			return -1;
		if (n < 0) {
			if (errno == EINTR || errno == EAGAIN)
				continue;
			return -1;
		}
		done += (size_t)n;
	}
	return 0;
}

static int SendFrame(int fd, const unsigned char *payload, size_t length,
	long long deadline)
{
	unsigned char header[2] = { (unsigned char)(length >> 8),
				    (unsigned char)length };

	if (SendAll(fd, header, sizeof header, deadline) < 0)
		return -1;
	return SendAll(fd, payload, length, deadline);
}

/* One request, one answer frame, all before one deadline. */
static KqLinkResult Transact(KqLink *link, const unsigned char *request,
	size_t requestLength, unsigned char *answer, size_t capacity,
	size_t *answerLength)
{
	long long deadline = NowMs() + link->timeoutMs;
	unsigned char header[2];
	size_t length;

	*answerLength = 0;
	if (link->fd < 0)
		return KQ_LINK_DOWN;
	if (SendFrame(link->fd, request, requestLength, deadline) < 0) {
		DropLink(link, "send failed");
		return KQ_LINK_DOWN;
	}
	if (ReceiveAll(link->fd, header, sizeof header, deadline) < 0) {
		DropLink(link, "no answer");
		return KQ_LINK_DOWN;
	}
	length = ((size_t)header[0] << 8) | header[1];
	if (length > capacity) {
		/* read the answer away so the next one starts on a frame
		 * boundary */
		if (ReceiveAll(link->fd, NULL, length, deadline) < 0) {
			DropLink(link, "answer cut short");
			return KQ_LINK_DOWN;
		}
		KqLog("%s: answer of %zu bytes exceeds %zu", link->path,
		      length, capacity);
		return KQ_LINK_TOO_LONG;
	}
	if (ReceiveAll(link->fd, answer, length, deadline) < 0) {
		DropLink(link, "answer cut short");
		return KQ_LINK_DOWN;
	}
	*answerLength = length;
	return KQ_LINK_OK;
}

int KqLinkInit(KqLink *link, const char *path, int timeoutMs)
{
	size_t length = strlen(path);

	link->fd = -1;
	link->timeoutMs = timeoutMs;
	if (length == 0 || length >= sizeof link->path)
		return -1;
	memcpy(link->path, path, length + 1);
	return 0;
}

KqLinkResult KqLinkOpen(KqLink *link)
{
	struct sockaddr_un address;
	unsigned char atr[64];
	size_t atrLength;
	KqLinkResult result;
	int fd;

	KqLinkClose(link);
	memset(&address, 0, sizeof address);
	address.sun_family = AF_UNIX;
	memcpy(address.sun_path, link->path, strlen(link->path) + 1);

	/* non-blocking: connect() to a key whose backlog is full fails at once
	 * instead of stalling the caller */
	fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd < 0)
		return KQ_LINK_DOWN;
	if (connect(fd, (struct sockaddr *)&address, sizeof address) < 0) {
		close(fd);
		return KQ_LINK_DOWN;
	}
	link->fd = fd;

	/* A pulled key accepts and closes at once, and a socket file can
	 * outlive its key: only a key that answers counts as there. */
	result = KqLinkRequestAtr(link, atr, sizeof atr, &atrLength);
	if (result == KQ_LINK_DOWN)
		return KQ_LINK_DOWN;
	KqLog("%s: link up", link->path);
	return KQ_LINK_OK;
}

void KqLinkClose(KqLink *link)
{
	if (link->fd >= 0) {
		close(link->fd);
		link->fd = -1;
	}
}

int KqLinkIsUp(KqLink *link)
{
	struct pollfd p;
	unsigned char byte;
	ssize_t n;

	if (link->fd < 0)
		return 0;
	p.fd = link->fd;
	p.events = POLLIN;
	p.revents = 0;
	if (poll(&p, 1, 0) <= 0)
		return 1;
	if (p.revents & (POLLERR | POLLNVAL)) {
		DropLink(link, "socket error");
		return 0;
	}
	n = recv(link->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
	if (n == 0) {
		DropLink(link, "key went away");
		return 0;
	}
	if (n > 0) {
		/* the key speaks only when asked: the stream is out of step */
		DropLink(link, "unexpected bytes from the key");
		return 0;
	}
	if (errno == EAGAIN || errno == EINTR)
		return 1;
	DropLink(link, "socket error");
	return 0;
}

KqLinkResult KqLinkControl(KqLink *link, KqLinkControlCode code)
{
	unsigned char byte = (unsigned char)code;

	if (link->fd < 0)
		return KQ_LINK_DOWN;
	if (SendFrame(link->fd, &byte, 1, NowMs() + link->timeoutMs) < 0) {
		DropLink(link, "send failed");
		return KQ_LINK_DOWN;
	}
	return KQ_LINK_OK;
}

KqLinkResult KqLinkRequestAtr(KqLink *link, unsigned char *atr,
	size_t capacity, size_t *atrLength)
{
	const unsigned char code = KQ_LINK_CTL_ATR;

	return Transact(link, &code, 1, atr, capacity, atrLength);
}

KqLinkResult KqLinkExchange(KqLink *link, const unsigned char *request,
	size_t requestLength, unsigned char *answer, size_t capacity,
	size_t *answerLength)
{
	*answerLength = 0;
	if (requestLength < 2 || requestLength > KQ_LINK_MAX_FRAME)
		return KQ_LINK_BAD_REQUEST;
	return Transact(link, request, requestLength, answer, capacity,
			answerLength);
}
