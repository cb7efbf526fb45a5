// The UI server's log: every Qt message of the process, one line each,
// appended to "/tmp/uilog.txt".
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

/// The log file's path.
inline constexpr const char* kUILogFile = "/tmp/uilog.txt";

/**
 * @brief The Qt message handler: appends @p msg and a line feed to the log.
 *
 * The file is opened without following a link, created with mode 0600, and
 * written only while it is a regular file of this process's user with one
 * link; otherwise the message is dropped. Whole lines from both threads.
 */
void printlogtofile(QtMsgType type, const QMessageLogContext& context, const QString& msg);

/**
 * @brief Appends @p line to the file @p path under the rules above.
 * @return whether the line was written.
 */
bool appendLogLine(const char* path, const QByteArray& line);
