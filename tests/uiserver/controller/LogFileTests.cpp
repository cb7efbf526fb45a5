// The server's log handler, on the shared log file: lines are appended whole
// and exactly as the message was handed over. Only what was appended since
// a case began is read; the file is never replaced or removed (other UI
// server tests write it at the same time).
#include "uiserver/printlogtofile.h"

#include <QDebug>
#include <QString>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

/// The log's size now; skips the case when the file is not one the handler
/// may write (another user's file, a link).
off_t logSizeOrSkip(bool& skip)
{
    struct stat st {};
    skip = false;
    if (::lstat(kUILogFile, &st) != 0)
        return 0;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        skip = true;
        return 0;
    }
    return st.st_size;
}

std::vector<std::string> linesSince(off_t offset)
{
    std::ifstream in(kUILogFile, std::ios::binary);
    in.seekg(offset);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::string marker()
{
    return "kq-uictl-log-" + std::to_string(::getpid());
}

TEST(LogToFile, EveryMessageIsAppendedAsOneLine)
{
    bool skip = false;
    const off_t start = logSizeOrSkip(skip);
    if (skip)
        GTEST_SKIP() << kUILogFile << " is not a file of this user with one link";

    const std::string tag = marker();
    QtMessageHandler previous = qInstallMessageHandler(printlogtofile);
    qDebug() << QString::fromStdString(tag) << "debug" << 42;
    qWarning().noquote() << QString::fromStdString(tag) + QString::fromUtf8(" 警告 warning");
    qInstallMessageHandler(previous);

    std::vector<std::string> ours;
    for (const std::string& line : linesSince(start))
        if (line.find(tag) != std::string::npos)
            ours.push_back(line);
    // The text as Qt hands it over: no time stamp, no level, UTF-8.
    EXPECT_EQ(ours, (std::vector<std::string>{"\"" + tag + "\" debug 42", tag + " 警告 warning"}));

    struct stat st {};
    ASSERT_EQ(::lstat(kUILogFile, &st), 0);
    if (start == 0 && st.st_uid == ::geteuid()) {
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new log file is private";
    }
}

TEST(LogToFile, LinesFromTwoThreadsStayWhole)
{
    bool skip = false;
    const off_t start = logSizeOrSkip(skip);
    if (skip)
        GTEST_SKIP() << kUILogFile << " is not a file of this user with one link";

    constexpr int kLines = 300;
    const std::string tag = marker() + "-thread";
    const std::string padding(200, 'x');
    auto writer = [&](int thread) {
        for (int i = 0; i < kLines; ++i)
            printlogtofile(QtDebugMsg, QMessageLogContext(),
                           QString::fromStdString(tag + std::to_string(thread) + "-" + std::to_string(i) + "-" + padding));
    };
    std::thread a(writer, 0);
    std::thread b(writer, 1);
    a.join();
    b.join();

    std::set<std::string> expected;
    for (int thread = 0; thread < 2; ++thread)
        for (int i = 0; i < kLines; ++i)
            expected.insert(tag + std::to_string(thread) + "-" + std::to_string(i) + "-" + padding);
    std::set<std::string> seen;
    for (const std::string& line : linesSince(start)) {
        if (line.find(tag) == std::string::npos)
            continue;
        EXPECT_EQ(expected.count(line), 1u) << "a torn or mixed line: " << line;
        seen.insert(line);
    }
    EXPECT_EQ(seen.size(), expected.size());
}

} // namespace

// The same rules on a scratch path: the log is written only into a regular
// file of this user with one link, never through a link, never into a pipe.
TEST(LogToFile, OnlyAPrivateRegularFileIsWritten)
{
    char pattern[] = "/tmp/kq-uilog-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string log = dir + "/uilog.txt";
    const std::string target = dir + "/target";
    auto content = [](const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return std::string(); // never open a FIFO for reading here
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    auto reset = [&] {
        ::unlink(log.c_str());
        ::unlink(target.c_str());
        std::ofstream(target) << "kept\n";
    };

    struct Case {
        const char* name;
        std::function<void()> place; // puts something at the log's path
        bool written;
    };
    const std::vector<Case> cases = {
        {"no file yet", [] {}, true},
        {"a file of ours", [&] { std::ofstream(log) << "before\n"; }, true},
        {"a symbolic link", [&] { ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0); }, false},
        {"a second hard link", [&] { ASSERT_EQ(::link(target.c_str(), log.c_str()), 0); }, false},
        {"a FIFO without reader", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, false},
        {"another user's file",
         [&] {
             std::ofstream(log) << "theirs\n";
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
             }
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "another user's file" && ::geteuid() != 0)
            continue; // only root can hand a file to another user
        reset();
        c.place();
        const std::string before = content(log);
        EXPECT_EQ(appendLogLine(log.c_str(), "line\n"), c.written);
        EXPECT_EQ(content(target), "kept\n") << "the link's target is never written";
        struct stat st {};
        ASSERT_EQ(::lstat(log.c_str(), &st), 0);
        if (c.written) {
            EXPECT_EQ(content(log), before + "line\n");
            if (before.empty()) {
                EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new log file is private";
            }
        } else if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(content(log), before);
        }
    }
    reset();
    ::unlink(target.c_str());
    ::rmdir(dir.c_str());
}
