/*
 * kqsim_log.h - the reader driver's settings and log lines.
 *
 * pcscd passes its environment on to the driver; the rig sets:
 *   KQSIM_DIR         directory of the key sockets (default ".")
 *   KQSIM_GONE        "nodev": a key that went away is a reader that went
 *                     away (IFD_NO_SUCH_DEVICE), as with a pulled USB key;
 *                     "absent" (default): only the card is absent
 *   KQSIM_TIMEOUT_MS  bound of one exchange with a key (default 8000,
 *                     clamped to 50..120000)
 *   KQSIM_TRACE       when set, also log every command header
 * Log lines go to stderr, which the rig keeps in pcscd's log file. They
 * carry link events and, when tracing, command headers: never command or
 * answer data.
 */
#ifndef KQSIM_LOG_H
#define KQSIM_LOG_H

#define KQSIM_DEFAULT_TIMEOUT_MS 8000

const char *KqEnvKeyDir(void);
int KqEnvGoneIsNoDevice(void);
int KqEnvTimeoutMs(void);
int KqEnvTrace(void);

void KqLog(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
