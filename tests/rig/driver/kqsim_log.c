/*
 * kqsim_log.c - the reader driver's settings and log lines.
 */
#include "tests/rig/driver/kqsim_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

const char *KqEnvKeyDir(void)
{
	const char *dir = getenv("KQSIM_DIR");

	/* An empty value counts as unset. The returned pointer may point into the environment itself,
	   so callers must not free or modify it. */
	return dir && *dir ? dir : ".";
}

int KqEnvGoneIsNoDevice(void)
{
	const char *mode = getenv("KQSIM_GONE");

	return mode && strcmp(mode, "nodev") == 0;
}

int KqEnvTimeoutMs(void)
{
	const char *text = getenv("KQSIM_TIMEOUT_MS");
	char *end;
	long value;

	if (!text || !*text)
		return KQSIM_DEFAULT_TIMEOUT_MS;
	value = strtol(text, &end, 10);
	/* Trailing characters void the whole setting: "8000ms" gives the default, not 8000. */
	if (*end != '\0')
		return KQSIM_DEFAULT_TIMEOUT_MS;
	if (value < 50)
		return 50;
	/* A number too large for long also ends here, because strtol saturates at LONG_MAX. */
	if (value > 120000)
		return 120000;
	return (int)value;
}

int KqEnvTrace(void)
{
	const char *trace = getenv("KQSIM_TRACE");

	return trace && *trace && strcmp(trace, "0") != 0;
}

void KqLog(const char *format, ...)
{
	char line[512];
	struct timespec ts;
	struct tm tm;
	va_list args;
	int prefix;

	clock_gettime(CLOCK_REALTIME, &ts);
	localtime_r(&ts.tv_sec, &tm);
	prefix = snprintf(line, sizeof line, "%02d:%02d:%02d.%03ld kqsimifd: ",
			  tm.tm_hour, tm.tm_min, tm.tm_sec,
			  ts.tv_nsec / 1000000);
	va_start(args, format);
	/* The prefix takes 23 characters, which leaves room for 488 of message text; vsnprintf cuts
	   longer messages off and still terminates the line. */
	vsnprintf(line + prefix, sizeof line - (size_t)prefix, format, args);
	va_end(args);
	/* one write per line, so lines from several readers do not mix */
	fprintf(stderr, "%s\n", line);
}
