// Support runtime: file copies, events, threads, lists, string helpers, the
// debug log and the data root.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dlog.h"
#include "platform/kqlpaths.h"
#include "platform/kqlsafefile.h"
#include "platform/sm.h"
#include "platform/smfault.h"
#include "tests/support/test_root.hpp"

using namespace kqltest;

namespace {

// Returns bare entry names in the order readdir gives them, which is not sorted, so the callers
// compare only the count. A directory that cannot be opened gives an empty list, just like one
// with no entries.
std::vector<std::string> listDir(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

std::string readText(const std::string &path)
{
    // The iterator pair keeps every byte, embedded NULs included, so a comparison covers the whole
    // file and not just its text up to the first zero.
    auto bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

using FileCopy = KqlTest;

TEST_F(FileCopy, ReplacesTheDestinationWhole)
{
    const std::string dir = root().path() + "/store";
    writeText(dir + "/source", "new contents");
    // The old text is longer than the new one, so a copy that wrote over it in place without
    // cutting the file would leave a tail behind and fail the comparison.
    writeText(dir + "/destination", "old contents that are longer");
    for (auto copy : {SMFileCopy, SMFileCopyAndSync}) {
        ASSERT_EQ(copy((dir + "/source").c_str(), (dir + "/destination").c_str(), 1), 0);
        EXPECT_EQ(readText(dir + "/destination"), "new contents");
        // The two entries are the source and the destination; any third one would be a leftover of
        // the copy.
        EXPECT_EQ(listDir(dir).size(), 2u) << "a temporary file was left behind";
    }
}

TEST_F(FileCopy, FullDestinationLeavesTheOldFileAndReports19)
{
    const std::string dir = root().path() + "/store";
    writeText(dir + "/source", std::string(100000, 'n'));
    writeText(dir + "/destination", "old");
    // The last two arguments are how many calls to let through and how many to fail after that.
    // With 0 and 1 the next copy fails and the one after it works again, which is why the last
    // line of this test succeeds without disarming.
    SMFaultArm(SM_FAULT_NO_SPACE, 0, 1);
    EXPECT_EQ(SMFileCopyAndSync((dir + "/source").c_str(), (dir + "/destination").c_str(), 1),
              SM_STATUS_NO_SPACE);
    // The old text and the count of two belong together: a failed copy must neither touch the
    // destination nor leave a partly written file beside it.
    EXPECT_EQ(readText(dir + "/destination"), "old");
    EXPECT_EQ(listDir(dir).size(), 2u);
    EXPECT_EQ(SMFileCopy((dir + "/source").c_str(), (dir + "/destination").c_str(), 1), 0);
}

TEST_F(FileCopy, RefusesMissingSourceAndUnwantedOverwrite)
{
    const std::string dir = root().path() + "/store";
    writeText(dir + "/destination", "old");
    // Overwriting is allowed here, so the -1 can only come from the missing source.
    EXPECT_EQ(SMFileCopy((dir + "/missing").c_str(), (dir + "/destination").c_str(), 1), -1);
    writeText(dir + "/source", "new");
    // The last argument is the permission to overwrite. With 0 an existing destination makes the
    // copy fail, and the old contents must survive both refusals.
    EXPECT_EQ(SMFileCopy((dir + "/source").c_str(), (dir + "/destination").c_str(), 0), -1);
    EXPECT_EQ(readText(dir + "/destination"), "old");
    // The parent directory does not exist, and the copy reports that instead of creating it.
    EXPECT_EQ(SMFileCopy((dir + "/source").c_str(), (dir + "/nodir/x").c_str(), 1), -1);
    EXPECT_EQ(SMFileCopy(nullptr, (dir + "/x").c_str(), 1), -1);
}

using SafeFiles = KqlTest;

TEST_F(SafeFiles, WorkFilesAreNewAndUnpredictable)
{
    const std::string target = root().path() + "/store/history.log";
    writeText(target, "kept");
    char first[KQL_PATH_MAX], second[KQL_PATH_MAX];
    // Both work files exist at the same time for one target, so the second call has to find a name
    // the first has not taken.
    int a = KQLCreateWorkFile(target.c_str(), first, sizeof first);
    int b = KQLCreateWorkFile(target.c_str(), second, sizeof second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    close(a);
    close(b);
    EXPECT_NE(std::string(first), std::string(second));
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: the name is the target, a dot and a suffix, which puts the work file in the target's
    // own directory.
    EXPECT_EQ(std::string(first).rfind(target + ".", 0), 0u) << first;
    EXPECT_EQ(readText(target), "kept");
    // Eight bytes cannot hold the target path plus a suffix. The call must fail then, not hand
    // back a shortened name.
    char tiny[8];
    EXPECT_EQ(KQLCreateWorkFile(target.c_str(), tiny, sizeof tiny), -1);
}

TEST_F(SafeFiles, WritesNeverFollowALinkOrTouchAnotherKindOfFile)
{
    const std::string dir = root().path() + "/store";
    writeText(dir + "/victim", "precious");
    ASSERT_EQ(symlink((dir + "/victim").c_str(), (dir + "/link").c_str()), 0);
    // Nobody reads this FIFO, so a plain blocking write-only open would wait for ever. The null
    // results below therefore also show that the refusal comes without waiting for a reader.
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    for (const char *mode : {"w", "wb", "a", "ab", "r+b"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(KQLOpenForWrite((dir + "/link").c_str(), mode), nullptr);
        EXPECT_EQ(KQLOpenForWrite((dir + "/fifo").c_str(), mode), nullptr);
        EXPECT_EQ(KQLOpenForWrite(dir.c_str(), mode), nullptr);
    }
    // Checked after all five modes: following the link with "w" would have emptied this file, even
    // with nothing written to it.
    EXPECT_EQ(readText(dir + "/victim"), "precious");
    EXPECT_EQ(KQLOpenForWrite((dir + "/victim").c_str(), "rb"), nullptr) << "not a write mode";

    // The victim itself is a regular file, so the same call now succeeds and the mode has its
    // usual meaning: "ab" adds at the end, "wb" empties the file, and "w" further down creates a
    // missing one.
    FILE *file = KQLOpenForWrite((dir + "/victim").c_str(), "ab");
    ASSERT_NE(file, nullptr);
    std::fputs("+more", file);
    std::fclose(file);
    EXPECT_EQ(readText(dir + "/victim"), "precious+more");
    file = KQLOpenForWrite((dir + "/victim").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_EQ(readText(dir + "/victim"), "");
    file = KQLOpenForWrite((dir + "/new").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
}

TEST(Events, WakeOneWaitAndTimeOut)
{
    void *event = SMEventCreate(0, 0, 0);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(SMEventWait(event, 20), SM_STATUS_TIMED_OUT);
    SMEventSet(event);
    EXPECT_EQ(SMEventWait(event, 20), 0);
    EXPECT_EQ(SMEventWait(event, 20), SM_STATUS_TIMED_OUT) << "the event resets itself";
    // A reset takes back a set that nobody has waited for, so the next wait must run its full
    // time.
    SMEventSet(event);
    SMEventReset(event);
    EXPECT_EQ(SMEventWait(event, 20), SM_STATUS_TIMED_OUT);

    // The delay makes it likely that the main thread is already blocked when the event is set,
    // which tests waking a waiter and not just finding the event set. With the infinite timeout a
    // lost wake-up would show as a hang.
    std::thread setter([event] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        SMEventSet(event);
    });
    EXPECT_EQ(SMEventWait(event, SM_INFINITE_TIMEOUT), 0);
    // The setter uses the event, so it has to be finished before the event is destroyed.
    setter.join();
    SMEventDestroy(event);
}

TEST(Threads, StopWaitsForTheThreadToEnd)
{
    struct State {
        std::atomic<bool> stop{false};
        std::atomic<bool> ended{false};
    } state;
    // The lambda captures nothing, so it can serve as a plain function pointer, and the state
    // travels through the argument. The state is on this stack, so the thread must be over before
    // the test returns.
    void *thread = SMThreadStart(
        [](void *arg) {
            auto *s = static_cast<State *>(arg);
            while (!s->stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // This pause lies between seeing the stop request and reporting the end. A stop that
            // only raised a request and returned early would find ended still false.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            s->ended = true;
        },
        &state);
    ASSERT_NE(thread, nullptr);
    state.stop = true;
    EXPECT_EQ(SMThreadStop(thread), 0);
    EXPECT_TRUE(state.ended);
}

TEST(Locks, TimedLocksGiveUp)
{
    void *mutex = SMMutexCreate(0);
    void *rwl = SMRWLCreate(0);
    // This thread holds the mutex and a read lock for the whole life of the other thread, so each
    // timed attempt over there meets a lock that is already taken.
    ASSERT_EQ(SMMutexLock(mutex, SM_INFINITE_TIMEOUT), 0);
    ASSERT_EQ(SMRWLReadLockGet(rwl, SM_INFINITE_TIMEOUT), 0);
    std::thread other([&] {
        EXPECT_EQ(SMMutexLock(mutex, 10), SM_STATUS_TIMED_OUT);
        EXPECT_EQ(SMRWLReadLockGet(rwl, 10), 0) << "readers share";
        // The second reader gives its share back before it asks for the write lock, so the
        // time-out that follows is due to the main thread's read lock alone.
        SMRWLReadLockRelease(rwl);
        EXPECT_EQ(SMRWLWriteLockGet(rwl, 10), SM_STATUS_TIMED_OUT);
    });
    // Joining comes before the unlocks; releasing earlier could let the timed attempts succeed.
    other.join();
    SMMutexUnLock(mutex);
    SMRWLReadLockRelease(rwl);
    SMMutexDestroy(mutex);
    SMRWLDestroy(rwl);
}

TEST(List, KeepsInsertionOrder)
{
    SMSLList *list = SMSLListAlloc();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(SMSLListRemoveEntryAtHead(list), nullptr);
    for (uint8_t i = 0; i < 3; i++) {
        SMSLListEntry *entry = SMSLListEntryAlloc(1);
        entry->pData[0] = i;
        SMSLListInsertEntryAtTail(list, entry);
    }
    // Only two of the three entries are taken out, which leaves one for SMSLListFree to deal with.
    // Each removed entry belongs to the caller, who frees it.
    for (uint8_t i = 0; i < 2; i++) {
        SMSLListEntry *entry = SMSLListRemoveEntryAtHead(list);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->pData[0], i);
        EXPECT_EQ(entry->dataSize, 1u);
        SMSLListEntryFree(entry);
    }
    int64_t before = SMLiveObjectCount();
    SMSLListFree(list);  // frees the entry still in it
    // The list and the one entry left in it together account for the drop of 2; losing track of
    // the entry would leave the count too high.
    EXPECT_EQ(SMLiveObjectCount(), before - 2);
}

// Blocks of the sizes the service takes for every event (record buffers,
// item lists) are kept by each thread for its next request: every request
// is still counted and can still be made to fail, and a block of any size in
// a kept class holds all the bytes asked for, whichever thread freed it.
TEST(Memory, KeptBlocksAreCountedAndCanFail)
{
    // Pairs such as 32768 and 32769, or 65536 and 65537, lie on either side of a power of two, so
    // a block reused for a slightly larger request would be too short. The 8 adds a small request
    // to the mix.
    const uint32_t sizes[] = {16385, 20000, 32768, 32769, 65536, 65537, 200000, 8};
    // All counts are compared with this starting value, so objects that were alive before the test
    // do not disturb it.
    const int64_t before = SMLiveObjectCount();
    for (int round = 0; round < 3; round++) {
        std::vector<void *> blocks;
        for (uint32_t size : sizes) {
            auto *block = static_cast<uint8_t *>(SMAllocMem(size));
            ASSERT_NE(block, nullptr) << size;
            // Writing the full size uses every byte asked for, so a reused block that is too short
            // would be overrun here.
            std::memset(block, 0xA5, size);
            blocks.push_back(block);
        }
        // Eight sizes give a count of eight above the start in every round, whether a block is new
        // or reused.
        EXPECT_EQ(SMLiveObjectCount(), before + static_cast<int64_t>(std::size(sizes)));
        // Freed on another thread, taken again here in the next round.
        std::thread other([&] {
            for (void *block : blocks)
                SMFreeMem(block);
        });
        other.join();
        EXPECT_EQ(SMLiveObjectCount(), before);
        // Here the same thread takes and frees the blocks, in contrast to the hand-over to another
        // thread above.
        for (uint32_t size : {20000u, 65536u}) {
            void *block = SMAllocMem(size);
            ASSERT_NE(block, nullptr);
            SMFreeMem(block);
        }
    }
    // A kept block does not hide a planned failure.
    void *kept = SMAllocMem(65536);
    SMFreeMem(kept);
    SMFaultArm(SM_FAULT_CREATE, 0, 1);
    EXPECT_EQ(SMAllocMem(65536), nullptr);
    SMFaultDisarm();
    // A refused request must not be counted, so the total is back at the starting value.
    EXPECT_EQ(SMLiveObjectCount(), before);
}

TEST(Faults, CreationFailuresFollowThePlan)
{
    // One creation is let through and the next two fail, whatever kind of object they make: the
    // memory block succeeds, the mutex and the event come back null, and the lock after them
    // succeeds again because the plan is used up.
    SMFaultArm(SM_FAULT_CREATE, 1, 2);
    void *first = SMAllocMem(8);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(SMMutexCreate(0), nullptr);
    EXPECT_EQ(SMEventCreate(0, 0, 0), nullptr);
    void *after = SMRWLCreate(0);
    EXPECT_NE(after, nullptr);
    // This test has no fixture to tidy up after it, so it ends the plan itself.
    SMFaultDisarm();
    SMFreeMem(first);
    SMRWLDestroy(after);
}

TEST(Strings, CrcEscapingAndRendering)
{
    // 0xCBF43926 is the well-known check value of the common CRC-32 for these nine digits, so a
    // wrong polynomial, bit order or final inversion would show.
    EXPECT_EQ(SMCRC32Compute_str("123456789"), 0xCBF43926u);
    EXPECT_EQ(SMCRC32Compute_str(""), 0u);

    const char *text = "a<b>&\"'";
    // The length works in both directions. Going in it counts the terminating NUL, here 7
    // characters plus 1; coming back it is the escaped length without the NUL, here 27.
    uint32_t length = static_cast<uint32_t>(std::strlen(text) + 1);
    char *escaped = SMXGEscapeXMLUTF8Str(text, &length, 1);
    ASSERT_NE(escaped, nullptr);
    EXPECT_STREQ(escaped, "a&lt;b&gt;&amp;&quot;&apos;");
    EXPECT_EQ(length, std::strlen(escaped));
    // The caller owns the escaped text and gives it back with SMFreeMem, while the copy made below
    // goes to SMFreeGeneric.
    SMFreeMem(escaped);
    EXPECT_EQ(SMXGEscapeXMLUTF8Str(nullptr, &length, 1), nullptr);

    char *copy = SMUTF8Strdup("héllo");
    EXPECT_STREQ(copy, "héllo");
    SMFreeGeneric(copy);

    const uint8_t raw[] = {0x01, 0xAB, 0xFF};
    char out[16];
    // The size is the buffer's capacity on the way in and the text length without the NUL on the
    // way out, so three bytes give 6.
    uint32_t size = sizeof out;
    ASSERT_EQ(SMXLTTypeValueToUTF8(raw, 3, SM_XLT_TYPE_BINARY, out, &size), 0);
    EXPECT_STREQ(out, "01ABFF");
    EXPECT_EQ(size, 6u);
    size = 4;  // room for one byte and the NUL
    // Of the four characters one goes to the NUL, and the three left hold one whole pair of
    // digits. Half of the next byte is not written, and the shortened result still counts as
    // success.
    ASSERT_EQ(SMXLTTypeValueToUTF8(raw, 3, SM_XLT_TYPE_BINARY, out, &size), 0);
    EXPECT_STREQ(out, "01");
    // The calls write to size, so it is set to the full capacity again; the failure below then
    // comes from the type and not from a small buffer.
    size = sizeof out;
    EXPECT_NE(SMXLTTypeValueToUTF8(raw, 3, 7, out, &size), 0);
}

using DebugLog = KqlTest;

TEST_F(DebugLog, WritesOnlyAtOrBelowTheThreshold)
{
    const std::string path = root().path() + "/threshold.log";
    dlog_configure(4, path.c_str());
    EXPECT_TRUE(dlog_enabled(4));
    EXPECT_FALSE(dlog_enabled(5));
    dlog_printf(4, 72, "kept %d\n", 1);
    // Above the threshold nothing is formatted: this argument would crash if
    // it were read.
    dlog_printf(9, 72, "dropped %s", reinterpret_cast<const char *>(1));
    // The file is read while the log is still configured, so a line must have reached it by the
    // time dlog_printf returns.
    std::string text = readText(path);
    EXPECT_NE(text.find("m72 l4 kept 1\n"), std::string::npos);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "trailing newline is not doubled";

    // A line this long must appear in one unbroken piece, neither cut nor split.
    const std::string longLine(5000, 'x');
    dlog_printf(1, 72, "%s", longLine.c_str());
    EXPECT_NE(readText(path).find(longLine), std::string::npos);
}

// Every line: the local date and time with microseconds, the process and
// thread numbers, the module and the level, then the text, whatever its
// length.
TEST_F(DebugLog, ALineCarriesTheTimeProcessThreadModuleAndLevel)
{
    const std::string path = root().path() + "/layout.log";
    dlog_configure(9, path.c_str());
    const std::string ids = "[" + std::to_string(::getpid()) + ":" + std::to_string(::syscall(SYS_gettid)) + "]";
    // The groups are the bracketed process and thread numbers, the module with an optional minus
    // sign, a one-digit level and the text. The last group may be empty, which the case of length
    // 0 needs.
    const std::regex head("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6} (\\[\\d+:\\d+\\]) m(-?\\d+) l(\\d) (.*)$");
    struct Case {
        int level, module;
        size_t length;
    };
    std::vector<Case> cases = {{4, 72, 0}, {9, 300, 1}, {1, 0, 1100}, {2, -5, 1180}, {3, 72, 1300},
                               {4, 72, 5000}};
    // Around the end of the line buffer, whatever the numbers' widths.
    for (size_t length = 1190; length <= 1260; length++)
        cases.push_back({4, 72, length});
    for (const Case &c : cases) {
        // The fill letter depends on the length: 5000 % 26 is 8, which gives 'i'. Neighbouring
        // lengths get different letters, so swapped lines or bytes left from an earlier line are
        // noticed.
        const std::string text(c.length, static_cast<char>('a' + c.length % 26));
        dlog_printf(c.level, c.module, "%s\n", text.c_str());
    }
    std::istringstream lines(readText(path));
    std::string line;
    for (const Case &c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        // Lines are matched to cases by position, so a missing line has to stop the test before
        // every later case is compared with the wrong one.
        ASSERT_TRUE(std::getline(lines, line));
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, head)) << line.substr(0, 120);
        EXPECT_EQ(m[1].str(), ids);
        EXPECT_EQ(m[2].str(), std::to_string(c.module));
        EXPECT_EQ(m[3].str(), std::to_string(c.level));
        EXPECT_EQ(m[4].str(), std::string(c.length, static_cast<char>('a' + c.length % 26)));
    }
    EXPECT_FALSE(std::getline(lines, line)) << "one line per call";
}

namespace {

// Runs `write` with standard error sent to `path`, and JOURNAL_STREAM set to
// the text `stream` gives for that file's device and inode.
void withStderrIn(const std::string &path, const std::function<std::string(const struct stat &)> &stream,
                  const std::function<void()> &write)
{
    // Text still buffered belongs to the old standard error and has to leave before the descriptor
    // is switched.
    std::fflush(stderr);
    // The duplicate keeps the original standard error open, so that it can be put back at the end.
    const int saved = ::dup(STDERR_FILENO);
    // Truncating lets several runs share one path, each starting with an empty file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat st {};
    // Device and inode come from the open descriptor, which is the very file that standard error
    // is about to refer to.
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    ::setenv("JOURNAL_STREAM", stream(st).c_str(), 1);
    write();
    // Flushed while standard error still points at the file; after the switch back, buffered text
    // would go to the original stream.
    std::fflush(stderr);
    ::unsetenv("JOURNAL_STREAM");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
}

// Gives the device and inode in decimal with a colon between them, the form JOURNAL_STREAM uses.
// An offset of 1 turns inode 500 into 501 and so names a different file on the same device.
std::string deviceInode(const struct stat &st, long long inodeOffset = 0)
{
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino) + inodeOffset);
}

void writeOneOfEachLevel()
{
    // A null path sends the lines to standard error, which withStderrIn has already pointed at its
    // file when this runs.
    dlog_configure(9, nullptr);
    for (int level : {1, 2, 3, 4, 7, 8, 9})
        dlog_printf(level, 72, "level %d line", level);
    // One call with two lines of text, to see that each line gets a prefix of its own.
    dlog_printf(2, 300, "first\nsecond\n");
}

}  // namespace

// On the journal's stream each line carries its syslog priority and no time
// stamp; anywhere else, including a stream named for another file, lines
// keep their time stamp.
TEST_F(DebugLog, OnTheJournalStreamLinesCarryTheirPriority)
{
    const std::string path = root().path() + "/stderr.txt";
    withStderrIn(path, [](const struct stat &st) { return deviceInode(st); }, writeOneOfEachLevel);
    const std::string text = readText(path);
    // Levels 1, 2, 3 and 4 become the syslog priorities 2, 3, 4 and 6, and levels 7 to 9 all
    // become 7. The two-line call shows up as two lines that both carry <3>, since a journal
    // reader takes the priority from each line separately. The level texts were passed without a
    // newline, so the log adds it.
    EXPECT_EQ(text,
              "<2>[" + std::to_string(::gettid()) + "] m72 l1 level 1 line\n"
              "<3>[" + std::to_string(::gettid()) + "] m72 l2 level 2 line\n"
              "<4>[" + std::to_string(::gettid()) + "] m72 l3 level 3 line\n"
              "<6>[" + std::to_string(::gettid()) + "] m72 l4 level 4 line\n"
              "<7>[" + std::to_string(::gettid()) + "] m72 l7 level 7 line\n"
              "<7>[" + std::to_string(::gettid()) + "] m72 l8 level 8 line\n"
              "<7>[" + std::to_string(::gettid()) + "] m72 l9 level 9 line\n"
              "<3>[" + std::to_string(::gettid()) + "] m300 l2 first\n"
              "<3>[" + std::to_string(::gettid()) + "] m300 l2 second\n");

    struct Case {
        const char *name;
        std::function<std::string(const struct stat &)> stream;
    };
    // These values fail to name the file behind standard error, so each of them has to leave the
    // output in its ordinary stamped form.
    const Case others[] = {
        {"another inode", [](const struct stat &st) { return deviceInode(st, 1); }},
        {"no inode", [](const struct stat &st) { return std::to_string(st.st_dev); }},
        {"not numbers", [](const struct stat &) { return std::string("a:b"); }},
        {"trailing text", [](const struct stat &st) { return deviceInode(st) + "x"; }},
        {"empty", [](const struct stat &) { return std::string(); }},
    };
    const std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[\d+:\d+\] m72 l1 level 1 line\n)");
    for (const Case &c : others) {
        withStderrIn(path, c.stream, writeOneOfEachLevel);
        const std::string plain = readText(path);
        EXPECT_TRUE(std::regex_search(plain, stamped)) << c.name << ":\n" << plain;
        // None of the logged texts contains this character, so finding one would mean that a
        // priority prefix slipped in.
        EXPECT_EQ(plain.find("<"), std::string::npos) << c.name;
    }

    // A debug-log file is never the journal, whatever JOURNAL_STREAM says.
    const std::string file = root().path() + "/file.log";
    withStderrIn(path, [](const struct stat &st) { return deviceInode(st); }, [&] {
        dlog_configure(9, file.c_str());
        dlog_printf(2, 72, "into the file");
    });
    // JOURNAL_STREAM matches standard error here, yet the line has to go to the configured file
    // alone and keep its time stamp there.
    EXPECT_EQ(readText(path), "");
    EXPECT_TRUE(std::regex_search(readText(file), std::regex(R"(^\d{4}-.* m72 l2 into the file\n$)")));
}

using DataRoot = KqlTest;

TEST_F(DataRoot, FixedPathsResolveUnderTheRoot)
{
    char path[KQL_PATH_MAX];
    ASSERT_EQ(KQLResolvePath(KQL_STORE_DIR "event.log", path, sizeof path), 0);
    EXPECT_EQ(std::string(path), root().path() + "/flash/data1/KQL/event.log");
    // Resolving only builds the text of the path and creates nothing on disk, unlike KQLBuildPath
    // below.
    EXPECT_FALSE(fileExists(root().path() + "/flash"));

    ASSERT_EQ(KQLBuildPath(IKQL_ARCHIVE_MNT, "history.log", path, sizeof path), 0);
    EXPECT_EQ(std::string(path), root().path() + "/mmc1/mas024/history.log");
    EXPECT_TRUE(fileExists(root().path() + "/mmc1/mas024")) << "the directory is made on demand";

    char tiny[8];
    // A result that does not fit is reported as -1.
    EXPECT_EQ(KQLResolvePath("/flash/data1/KQL/event.log", tiny, sizeof tiny), -1);

    // The root is kept in a copy because the variable is changed several times below and must be
    // put back at the end. The differing results also show that a change of KQL_ROOT takes effect
    // on the next call.
    const std::string saved = root().path();
    ::unsetenv("KQL_ROOT");
    ASSERT_EQ(KQLResolvePath("/etc/default/msgIDEFCfg32.bin", path, sizeof path), 0);
    EXPECT_STREQ(path, "/etc/default/msgIDEFCfg32.bin");
    ::setenv("KQL_ROOT", "", 1);
    ASSERT_EQ(KQLResolvePath("/tmp/history.log", path, sizeof path), 0);
    EXPECT_STREQ(path, "/tmp/history.log");
    ::setenv("KQL_ROOT", (saved + "/").c_str(), 1);
    ASSERT_EQ(KQLResolvePath("/tmp/history.log", path, sizeof path), 0);
    // The slash at the end of the root and the one that starts the path must merge into one.
    EXPECT_EQ(std::string(path), saved + "/tmp/history.log");
    ::setenv("KQL_ROOT", saved.c_str(), 1);
}
