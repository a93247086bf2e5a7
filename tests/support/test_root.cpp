/*
 * Gives each test a throwaway data root with a debug log inside it, and offers small file and
 * mount helpers. Set-up makes the directory, exports it as KQL_ROOT and points the logger at a
 * file in it; tear-down lets go of the configuration store and the log before the directory is
 * removed. Log checks flush the logger and read the whole file again on each call. The environment
 * variable, the logger's settings and the current log's path belong to the whole process, so two
 * fixtures cannot be live in it at once.
 */
#include "tests/support/test_root.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "platform/cfgstore.h"
#include "platform/dlog.h"
#include "platform/smfault.h"

namespace kqltest {

namespace {

// The debug log of the test that runs now, for waits that time out.
std::string gCurrentLog;

// Steps back one newline per line wanted, after passing over a final one: for "a\nb\nc\n" and 2
// lines it stops at the newline after "a" and returns "b\nc\n". A text with fewer lines comes back
// whole.
std::string lastLines(const std::string &text, size_t lines)
{
    size_t at = text.size();
    if (at > 0 && text[at - 1] == '\n')
        at--;
    for (size_t n = 0; n < lines && at != std::string::npos && at > 0; n++)
        at = text.rfind('\n', at - 1);
    return at == std::string::npos || at == 0 ? text : text.substr(at + 1);
}

}  // namespace

std::string debugLogTail(size_t lines)
{
    if (gCurrentLog.empty())
        return "";
    dlog_flush();
    std::ifstream in(gCurrentLog);
    std::stringstream text;
    text << in.rdbuf();
    return lastLines(text.str(), lines);
}

void reportWait(const std::string &what, size_t lines)
{
    std::cerr << "[ waited   ] " << what << "\n";
    const std::string tail = debugLogTail(lines);
    if (!tail.empty())
        std::cerr << "[ waited   ] last " << lines << " lines of the debug log:\n" << tail;
    std::cerr.flush();
}

TempRoot::TempRoot()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kqlroot.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern must be writable and holds the
    // real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    ::setenv("KQL_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot()
{
    ::unsetenv("KQL_ROOT");
    // Setting the variable to any value, even an empty one, keeps the directory for a look after
    // the run.
    if (std::getenv("KQL_KEEP_TEST_ROOT") == nullptr) {
        // The overload with an error code does not throw on a failed removal, which a destructor
        // must not do.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

void KqlTest::SetUp()
{
    root_ = std::make_unique<TempRoot>();
    logPath_ = root_->path() + "/debug.log";
    // The root must exist by now, because the log file lies inside it.
    dlog_configure(9, logPath_.c_str());
    gCurrentLog = logPath_;
}

void KqlTest::TearDown()
{
    gCurrentLog.clear();
    SMFaultDisarm();
    // The store is closed and the logger is taken off its file before the reset below deletes the
    // directory they use.
    CfgStoreClose();
    dlog_configure(4, nullptr);
    root_.reset();
}

std::string KqlTest::debugLog() const
{
    // The worker holds the lines of a pass (its own and other threads')
    // until the pass ends; what was logged before this read is read too.
    dlog_flush();
    std::ifstream in(logPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool KqlTest::logContains(const std::string &text) const
{
    return debugLog().find(text) != std::string::npos;
}

::testing::AssertionResult KqlTest::logInOrder(const std::vector<std::string> &texts) const
{
    const std::string log = debugLog();
    size_t at = 0;
    for (const auto &text : texts) {
        size_t found = log.find(text, at);
        if (found != std::string::npos) {
            // The next search starts at this match and not behind it, so two texts may be found in
            // the same line, and a text listed twice is satisfied by one occurrence.
            at = found;
            continue;
        }
        auto failure = ::testing::AssertionFailure();
        // A search from the log's start tells a text that never appeared from one that came too
        // early.
        failure << (log.find(text) == std::string::npos ? "missing: " : "out of order: ") << text
                << "\nthe log's lines that hold any of the texts:";
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            for (const auto &t : texts) {
                if (line.find(t) != std::string::npos) {
                    failure << "\n  " << line;
                    break;
                }
            }
        }
        return failure;
    }
    return ::testing::AssertionSuccess();
}

// A file that cannot be opened gives an empty vector, just as an empty file does; fileExists or
// fileSize tells them apart.
std::vector<uint8_t> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeText(const std::string &path, const std::string &text)
{
    writeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

bool fileExists(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

int64_t fileSize(const std::string &path)
{
    struct stat st {};
    // -1 stands for a file that cannot be examined, so it is not mistaken for an empty one of size
    // 0.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string mountPrivateTmpfs(const std::string &dir, size_t bytes)
{
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // A new namespace may still share mount events with the one it was copied from. Making every
    // mount private first keeps the tmpfs from appearing outside this process.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + std::strerror(errno);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("kqltest", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return std::string("mount tmpfs: ") + std::strerror(errno);
    return "";
}

}  // namespace kqltest
