// Binding of the logging library "log.so". Logging never fails: until the
// library is bound, and for any name it lacks, the pointers call functions
// that do nothing.
#pragma once

#include <cwchar>

/// One log line: tag, two numbers (0 and 0 unless a tag says otherwise),
/// printf format plus "%B" (byte pointer, length) and the values.
typedef void (*PFN_LogA)(const char* tag, int, int, const char* format, ...);
/// Wide-character twin of LogA.
typedef void (*PFN_LogW)(const wchar_t* tag, int, int, const wchar_t* format, ...);

#ifndef KQ_LOGLIBFUN_TYPES_ONLY

// The pointers bear the logging library's names; like every binding pointer
// they are hidden so that no other object can bind to them.
extern PFN_LogA LogA;
extern PFN_LogW LogW;

void LogADoNothing(const char* tag, int, int, const char* format, ...);
void LogWDoNothing(const wchar_t* tag, int, int, const wchar_t* format, ...);

/**
 * @brief Binds dir + "log.so" (the bare "log.so" through the loader's search
 *        path when @p dir is null).
 * @param reserved not used.
 * @retval 1 the library is open; LogW and LogA point at its functions, each
 *         one it lacks at its do-nothing function.
 * @retval 0 the library cannot be opened (or the path is too long); both
 *         pointers stay do-nothing functions.
 */
unsigned long LoadLib_Log(long reserved, const char* dir);

/// Closes the logging library and puts the do-nothing functions back, so a
/// late log call never reaches an unloaded library.
void FreeLib_Log();

#endif
