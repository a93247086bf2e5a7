// Configuration store: typed values, persistence across reopen and across
// processes (the kqlcfg tool is the other process), status codes, the change
// hook and concurrent use.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/cfgstore.h"
#include "platform/kqlpaths.h"
#include "tests/support/private_bus.hpp"
#include "tests/support/test_root.hpp"

// Sets, reads and deletes configuration values through the Cfg calls, checking the status codes,
// the bytes returned and what the kqlcfg tool sees of the same store. The tests read back through
// getText and getProperty, which turn a failure into a readable string, and reach the second
// process through runTool. The store keeps a cache inside this process, so the order of calls
// matters: runTool invalidates that cache after the child ends, and CfgStoreClose makes the next
// call open the database again. The later tests add a change hook, competing threads, a switch of
// data root and a database that cannot be opened.
extern char **environ;

namespace {

using kqltest::KqlTest;

const char kSeqKey[] = "Tamrel.Embedded.1#KQLog.1#EventSequenceNumber";
const char kAggregationKey[] = "Tamrel.Embedded.1#Logging.1#KQLogAggregation";
const char kPefKey[] = "Tamrel.Embedded.1#IPMIPEFSeldom.1#GlobalControl";
const char kReplicationKey[] = "Tamrel.Embedded.1#ServiceModule.1#KQLReplication";
const char kAlertPath[] = "/com/zarvane/tamrel/Config/Attributes/tamrel_embedded_1/ipmilan_1/alertenable";

struct ToolResult {
    // Stays -1 when the pipe or the spawn fails or the child does not exit normally, so a
    // comparison with an expected exit status fails.
    int status = -1;
    std::string out;
};

// Runs kqlcfg with the test's data root (inherited through the environment).
ToolResult runTool(const std::vector<std::string> &args)
{
    std::vector<std::string> copies{KQL_BINARY_DIR "/tools/kqlcfg"};
    copies.insert(copies.end(), args.begin(), args.end());
    // From here on copies must not change: argv holds pointers into its strings.
    copies = kqltest::targetCommand(copies);
    std::vector<char *> argv;
    for (auto &arg : copies)
        argv.push_back(arg.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);

    // Close-on-exec keeps both pipe ends out of the child, except for the copy that adddup2 makes
    // as its standard output, since dup2 clears the flag on the copy. After the parent closes its
    // own write end, the child's exit therefore ends the read loop.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ToolResult result;
    char chunk[4096];
    ssize_t n;
    // The output is read to its end before the wait: a child that fills the pipe would otherwise
    // block in its write while the parent waits for it. If the spawn failed, no writer is left and
    // the first read returns 0.
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0)
        result.out.append(chunk, static_cast<size_t>(n));
    ::close(fds[0]);
    int wstatus = 0;
    if (rc == 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    CfgStoreInvalidate();  // as a change notification would
    return result;
}

// Returns the value as text, or "<status N>" on failure, so that a failed comparison shows the
// code. A value whose text and terminator exceed 256 bytes comes back as a status too. Tests that
// need the code itself pass status.
std::string getText(const char *key, uint32_t *status = nullptr)
{
    char buffer[256] = {};
    uint32_t length = sizeof buffer;
    uint32_t rc = CfgGetAttribute(key, buffer, &length, 20);
    if (status != nullptr)
        *status = rc;
    return rc == CFG_STATUS_SUCCESS ? std::string(buffer) : std::string("<status ") + std::to_string(rc) + ">";
}

// The call hands over an allocated string that the caller must free. It is copied into value
// first; after a failed read text is null, which free accepts.
std::string getProperty(const char *path, const char *property)
{
    char *text = nullptr;
    uint32_t rc = CfgEnumAttribute_get_property(path, property, &text);
    std::string value = rc == CFG_STATUS_SUCCESS ? std::string(text) : "<status " + std::to_string(rc) + ">";
    std::free(text);
    return value;
}

class CfgStoreTest : public KqlTest {
protected:
    void TearDown() override
    {
        // The hook's context points at a local variable of a test. Clearing the hook here also
        // covers a test that an ASSERT ended early, so no later set can call into a destroyed
        // HookLog.
        CfgSetChangeHook(nullptr, nullptr);
        KqlTest::TearDown();
    }
};

// Stores a value of each type, including the empty string and zero bytes, then reads them twice:
// first from the open store, then after a close, when they can come from the file alone.
TEST_F(CfgStoreTest, EveryTypeRoundTripsAndSurvivesReopen)
{
    const uint8_t pef[] = {0x0F};
    const uint8_t blob[] = {0x00, 0xAB, 0x7F, 0xFF};
    ASSERT_EQ(CfgSetAttributeInt(kSeqKey, 42, 0, 0), CFG_STATUS_SUCCESS);
    ASSERT_EQ(CfgSetAttributeInt("Neg", INT32_MIN, 0, 0), CFG_STATUS_SUCCESS);
    ASSERT_EQ(CfgSetAttribute(kAggregationKey, "1"), CFG_STATUS_SUCCESS);
    ASSERT_EQ(CfgSetAttribute("Empty", ""), CFG_STATUS_SUCCESS);
    ASSERT_EQ(CfgSetAttributeEnum(kReplicationKey, "Disabled"), CFG_STATUS_SUCCESS);
    ASSERT_EQ(CfgSetAttributeBin(kPefKey, pef, sizeof pef), CFG_STATUS_SUCCESS);
    ASSERT_EQ(CfgSetAttributeBin("Blob", blob, sizeof blob), CFG_STATUS_SUCCESS);
    ASSERT_EQ(CfgSetAttributeBin("NoBytes", nullptr, 0), CFG_STATUS_SUCCESS);
    ASSERT_EQ(CfgEnumAttribute_set_property(kAlertPath, "CurrentValue", "Enabled"), CFG_STATUS_SUCCESS);
    // A later set replaces the value and the type.
    ASSERT_EQ(CfgSetAttribute("Neg", "was int"), CFG_STATUS_SUCCESS);
    ASSERT_EQ(CfgSetAttributeInt("Neg", -5, 0, 0), CFG_STATUS_SUCCESS);

    // The file is a write-ahead-logged database at its fixed place under the root.
    EXPECT_TRUE(kqltest::fileExists(resolve(KQL_CONFIG_STORE_FILE)));
    // SQLite removes the -wal file when the last connection closes cleanly, so this check has to
    // come before the first CfgStoreClose.
    EXPECT_TRUE(kqltest::fileExists(resolve(KQL_CONFIG_STORE_FILE) + "-wal"));

    // The close at the end of the first pass is what makes the second one read from disk.
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass == 0 ? "cached" : "after reopen");
        int32_t number = 0;
        EXPECT_EQ(CfgGetAttributeInt(kSeqKey, &number), CFG_STATUS_SUCCESS);
        EXPECT_EQ(number, 42);
        EXPECT_EQ(CfgGetAttributeInt("Neg", &number), CFG_STATUS_SUCCESS);
        EXPECT_EQ(number, -5);
        EXPECT_EQ(getText(kSeqKey), "42");
        EXPECT_EQ(getText("Neg"), "-5");
        EXPECT_EQ(getText(kAggregationKey), "1");
        EXPECT_EQ(getText("Empty"), "");
        EXPECT_EQ(getText(kReplicationKey), "Disabled");
        // Binary values read as text become two upper-case hex digits per byte, without a prefix:
        // the single byte 0x0F gives "0F".
        EXPECT_EQ(getText(kPefKey), "0F");
        EXPECT_EQ(getText("Blob"), "00AB7FFF");
        EXPECT_EQ(getText("NoBytes"), "");
        EXPECT_EQ(getProperty(kAlertPath, "CurrentValue"), "Enabled");

        uint8_t bytes[8] = {};
        uint32_t length = sizeof bytes;
        EXPECT_EQ(CfgGetAttributeBin("Blob", bytes, &length), CFG_STATUS_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), std::vector<uint8_t>(blob, blob + sizeof blob));
        // A buffer of exactly the value's size is enough; a binary value has no terminator to make
        // room for.
        length = 1;
        EXPECT_EQ(CfgGetAttributeBin(kPefKey, bytes, &length), CFG_STATUS_SUCCESS);
        EXPECT_EQ(length, 1u);
        EXPECT_EQ(bytes[0], 0x0F);
        length = sizeof bytes;
        EXPECT_EQ(CfgGetAttributeBin("NoBytes", bytes, &length), CFG_STATUS_SUCCESS);
        EXPECT_EQ(length, 0u);
        CfgStoreClose();
    }
}

// An integer read parses stored text and enum values strictly: the whole string must be a decimal
// number that fits int32_t. Blanks on either side, trailing letters and an empty string give
// BAD_TYPE, as does 2147483648, one above INT32_MAX. Binary values are not converted, even when
// they hold a single byte.
TEST_F(CfgStoreTest, IntegerReadsOfEveryKind)
{
    const uint8_t one[] = {1};
    ASSERT_EQ(CfgSetAttributeBin("Bin", one, 1), CFG_STATUS_SUCCESS);
    ASSERT_EQ(CfgSetAttributeEnum("EnumNumber", "3"), CFG_STATUS_SUCCESS);
    struct Case {
        const char *text;
        uint32_t status;
        int32_t value;
    } cases[] = {
        {"42", CFG_STATUS_SUCCESS, 42},
        {"-7", CFG_STATUS_SUCCESS, -7},
        {"2147483647", CFG_STATUS_SUCCESS, INT32_MAX},
        {"-2147483648", CFG_STATUS_SUCCESS, INT32_MIN},
        {"2147483648", CFG_STATUS_BAD_TYPE, 0},
        {"12abc", CFG_STATUS_BAD_TYPE, 0},
        {" 5", CFG_STATUS_BAD_TYPE, 0},
        {"5 ", CFG_STATUS_BAD_TYPE, 0},
        {"", CFG_STATUS_BAD_TYPE, 0},
        {"Enabled", CFG_STATUS_BAD_TYPE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        ASSERT_EQ(CfgSetAttribute("Text", c.text), CFG_STATUS_SUCCESS);
        // 99 is in none of the cases, so finding it afterwards proves that a failed read left the
        // caller's variable alone.
        int32_t value = 99;
        EXPECT_EQ(CfgGetAttributeInt("Text", &value), c.status);
        EXPECT_EQ(value, c.status == CFG_STATUS_SUCCESS ? c.value : 99);
    }
    int32_t value = 0;
    EXPECT_EQ(CfgGetAttributeInt("EnumNumber", &value), CFG_STATUS_SUCCESS);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(CfgGetAttributeInt("Bin", &value), CFG_STATUS_BAD_TYPE);
    uint8_t byte = 0;
    uint32_t length = 1;
    // The last case left "Enabled" in this key; the refusal also works the other way, as text is
    // not handed out as binary.
    EXPECT_EQ(CfgGetAttributeBin("Text", &byte, &length), CFG_STATUS_BAD_TYPE);
}

// A deleted attribute must look the same as one that was never set, for the text, integer and
// binary reads alike. The second half passes bad arguments and ends by showing that none of those
// calls stored anything.
TEST_F(CfgStoreTest, MissingAttributesAndBadArguments)
{
    ASSERT_EQ(CfgSetAttribute("Present", "x"), CFG_STATUS_SUCCESS);
    ASSERT_EQ(CfgDeleteAttribute("Present"), CFG_STATUS_SUCCESS);
    EXPECT_EQ(CfgDeleteAttribute("Present"), CFG_STATUS_SUCCESS);  // already gone: not an error
    ASSERT_EQ(CfgEnumAttribute_set_property(kAlertPath, "CurrentValue", "Enabled"), CFG_STATUS_SUCCESS);
    ASSERT_EQ(CfgEnumAttribute_delete_property(kAlertPath, "CurrentValue"), CFG_STATUS_SUCCESS);

    for (const char *key : {"Present", "Never.Set"}) {
        SCOPED_TRACE(key);
        char buffer[20] = {};
        uint32_t length = sizeof buffer;
        uint32_t status = CfgGetAttribute(key, buffer, &length, 20);
        EXPECT_EQ(status, CFG_STATUS_NOT_AVAILABLE);
        // The low 16 bits alone must already show the failure: the status is 257, and 257 & 0xFFFF
        // is still 257.
        EXPECT_NE(status & 0xFFFFu, 0u);
        EXPECT_EQ(buffer[0], '\0');
        int32_t value = 0;
        EXPECT_EQ(CfgGetAttributeInt(key, &value), CFG_STATUS_NOT_AVAILABLE);
        uint8_t byte = 0;
        // The text read above used length for a 20-byte buffer; byte has room for one, so it must
        // be set again.
        length = 1;
        EXPECT_EQ(CfgGetAttributeBin(key, &byte, &length), CFG_STATUS_NOT_AVAILABLE);
    }
    char *text = reinterpret_cast<char *>(&text);  // must come back null
    EXPECT_EQ(CfgEnumAttribute_get_property(kAlertPath, "CurrentValue", &text), CFG_STATUS_NOT_AVAILABLE);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(CfgEnumAttribute_get_property(kAlertPath, "Other", &text), CFG_STATUS_NOT_AVAILABLE);

    int32_t value = 0;
    uint32_t length = 4;
    EXPECT_EQ(CfgGetAttribute(nullptr, nullptr, &length, 0), CFG_STATUS_INVALID_ARG);
    EXPECT_EQ(CfgGetAttribute("", nullptr, &length, 0), CFG_STATUS_INVALID_ARG);
    // A null buffer is refused here because length claims 4 bytes. With a length of 0 the same
    // call is a valid question for the size, as BufferTooSmallReportsTheSizeNeeded shows.
    EXPECT_EQ(CfgGetAttribute("k", nullptr, &length, 0), CFG_STATUS_INVALID_ARG);
    EXPECT_EQ(CfgGetAttributeInt("k", nullptr), CFG_STATUS_INVALID_ARG);
    EXPECT_EQ(CfgSetAttribute("k", nullptr), CFG_STATUS_INVALID_ARG);
    EXPECT_EQ(CfgSetAttribute("", "v"), CFG_STATUS_INVALID_ARG);
    EXPECT_EQ(CfgSetAttributeInt(nullptr, 1, 0, 0), CFG_STATUS_INVALID_ARG);
    // A null pointer is an error only together with a nonzero length; the round-trip test stores
    // null with length 0 as an empty value.
    EXPECT_EQ(CfgSetAttributeBin("k", nullptr, 1), CFG_STATUS_INVALID_ARG);
    // Path and property are joined with a colon into one key, as in the tool's listing, so a colon
    // within the property name would make the split ambiguous.
    EXPECT_EQ(CfgEnumAttribute_set_property(kAlertPath, "Current:Value", "x"), CFG_STATUS_INVALID_ARG);
    EXPECT_EQ(CfgEnumAttribute_get_property(kAlertPath, "CurrentValue", nullptr), CFG_STATUS_INVALID_ARG);
    EXPECT_EQ(CfgGetAttributeInt("k", &value), CFG_STATUS_NOT_AVAILABLE);  // nothing was stored
}

// Text reads count the terminator in the size, both when they ask for more room and when they
// succeed. Binary reads count raw bytes.
TEST_F(CfgStoreTest, BufferTooSmallReportsTheSizeNeeded)
{
    const uint8_t blob[] = {1, 2, 3};
    ASSERT_EQ(CfgSetAttribute("Text", "abcdef"), CFG_STATUS_SUCCESS);
    ASSERT_EQ(CfgSetAttributeInt("Int", -123, 0, 0), CFG_STATUS_SUCCESS);
    ASSERT_EQ(CfgSetAttributeBin("Bin", blob, sizeof blob), CFG_STATUS_SUCCESS);
    struct Case {
        const char *key;
        const char *text;
    } cases[] = {{"Text", "abcdef"}, {"Int", "-123"}, {"Bin", "010203"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        // For "Bin" the three bytes become "010203", so 6 + 1 = 7; "-123" needs 5.
        const uint32_t needed = static_cast<uint32_t>(std::strlen(c.text) + 1);
        // Null with length 0 asks for the size without supplying a buffer.
        uint32_t length = 0;
        EXPECT_EQ(CfgGetAttribute(c.key, nullptr, &length, 0), CFG_STATUS_BUF_TOO_SMALL);
        EXPECT_EQ(length, needed);
        char buffer[16];
        std::memset(buffer, 'Z', sizeof buffer);
        // One byte short, so that just the terminator would not fit. The 'Z' fill then reveals a
        // partial copy, which would have replaced the first character.
        length = needed - 1;
        EXPECT_EQ(CfgGetAttribute(c.key, buffer, &length, 0), CFG_STATUS_BUF_TOO_SMALL);
        EXPECT_EQ(length, needed);
        EXPECT_EQ(buffer[0], 'Z');  // nothing written
        length = needed;
        EXPECT_EQ(CfgGetAttribute(c.key, buffer, &length, 0), CFG_STATUS_SUCCESS);
        EXPECT_EQ(length, needed);
        EXPECT_STREQ(buffer, c.text);
    }
    uint8_t bytes[2] = {};
    uint32_t length = sizeof bytes;
    EXPECT_EQ(CfgGetAttributeBin("Bin", bytes, &length), CFG_STATUS_BUF_TOO_SMALL);
    // Three raw bytes, against the 7 that the text form of the same value needs.
    EXPECT_EQ(length, 3u);
}

// Values must pass both ways between the store open here and the tool, with no CfgStoreClose in
// between. runTool's invalidation makes the foreign writes visible at once; the test after this
// one covers the case without it.
TEST_F(CfgStoreTest, ChangesCrossProcessesWithoutReopen)
{
    // Set here (and cached here), read by another process.
    ASSERT_EQ(CfgSetAttributeInt(kSeqKey, 7, 0, 0), CFG_STATUS_SUCCESS);
    ASSERT_EQ(CfgSetAttributeEnum(kReplicationKey, "Enabled"), CFG_STATUS_SUCCESS);
    ToolResult got = runTool({"get", kSeqKey});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "7\n");

    // Set by another process, seen here by the open store.
    const std::vector<std::vector<std::string>> writes = {
        {"set-int", kSeqKey, "8"},
        {"set", kAggregationKey, "1"},
        {"set-enum", kReplicationKey, "Disabled"},
        {"set-bin", kPefKey, "0x0a"},
        {"set-prop", kAlertPath, "CurrentValue", "Disabled"},
    };
    // kSeqKey was cached as 7 and the replication key as "Enabled" before these writes, so a stale
    // cache would show in the reads below.
    for (const auto &write : writes)
        ASSERT_EQ(runTool(write).status, 0) << write[0];
    int32_t number = 0;
    EXPECT_EQ(CfgGetAttributeInt(kSeqKey, &number), CFG_STATUS_SUCCESS);
    EXPECT_EQ(number, 8);
    EXPECT_EQ(getText(kAggregationKey), "1");
    EXPECT_EQ(getText(kReplicationKey), "Disabled");
    uint8_t pef = 0;
    uint32_t length = 1;
    EXPECT_EQ(CfgGetAttributeBin(kPefKey, &pef, &length), CFG_STATUS_SUCCESS);
    EXPECT_EQ(pef, 0x0A);
    EXPECT_EQ(getProperty(kAlertPath, "CurrentValue"), "Disabled");

    // A write here after a foreign change keeps both.
    ASSERT_EQ(CfgSetAttributeInt(kSeqKey, 9, 0, 0), CFG_STATUS_SUCCESS);
    ToolResult list = runTool({"list"});
    EXPECT_EQ(list.status, 0);
    // The listing is in byte order of the keys: the path starts with '/', which sorts before 'T',
    // and the others first differ after the '#', in the order I, K, L, S. The bytes given as
    // "0x0a" are printed as "0A".
    EXPECT_EQ(list.out, std::string(kAlertPath) + ":CurrentValue\tenum\tDisabled\n" +
                            kPefKey + "\tbinary\t0A\n" +
                            kSeqKey + "\tint\t9\n" +
                            kAggregationKey + "\ttext\t1\n" +
                            kReplicationKey + "\tenum\tDisabled\n");

    ASSERT_EQ(runTool({"delete", kAggregationKey}).status, 0);
    uint32_t status = 0;
    getText(kAggregationKey, &status);
    EXPECT_EQ(status, CFG_STATUS_NOT_AVAILABLE);
}

// Without any invalidation the cached value must still give way to the foreign one within a short
// time.
TEST_F(CfgStoreTest, AnotherProcessChangeShowsWithoutNotificationSoon)
{
    ASSERT_EQ(CfgSetAttributeInt(kSeqKey, 1, 0, 0), CFG_STATUS_SUCCESS);
    int32_t value = 0;
    // Makes sure that 1 has been read here before the other process replaces it.
    ASSERT_EQ(CfgGetAttributeInt(kSeqKey, &value), CFG_STATUS_SUCCESS);
    std::string tool;
    for (const auto &word : kqltest::targetCommand({KQL_BINARY_DIR "/tools/kqlcfg"}))
        tool += word + " ";
    // Started through the shell because runTool would invalidate the cache and so hide what is
    // tested. The '#' in the key needs no quotes: the shell takes it as a comment only at the
    // start of a word.
    ASSERT_EQ(std::system((tool + "set-int " + kSeqKey + " 2 >/dev/null").c_str()), 0);
    bool seen = false;
    // Up to 100 tries with 10 ms between them, so about one second before the test gives up.
    for (int i = 0; i < 100 && !seen; i++) {
        seen = CfgGetAttributeInt(kSeqKey, &value) == CFG_STATUS_SUCCESS && value == 2;
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen);
}

// The tool exits with 0 on success, 1 when a value is not there and 2 for a bad command line or a
// malformed value. Deleting a missing key is a success, as in the library. 4294967296 is 2^32,
// which would turn into 0 if it were cut to 32 bits; "ABC" has an odd number of digits and "GG" is
// not hex.
TEST_F(CfgStoreTest, ToolExitStatus)
{
    ASSERT_EQ(CfgSetAttribute("Text", "word"), CFG_STATUS_SUCCESS);
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"get", "Text"}, 0},
        {{"get", "Missing"}, 1},
        {{"get-prop", kAlertPath, "CurrentValue"}, 1},
        {{"delete", "Missing"}, 0},
        {{}, 2},
        {{"frobnicate"}, 2},
        {{"get"}, 2},
        {{"set", "OnlyKey"}, 2},
        {{"set-int", "K", "12x"}, 2},
        {{"set-int", "K", "4294967296"}, 2},
        {{"set-bin", "K", "ABC"}, 2},
        {{"set-bin", "K", "GG"}, 2},
        {{"list", "extra"}, 2},
        {{"set", "", "v"}, 2},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const auto &arg : c.args)
            line += arg + " ";
        EXPECT_EQ(runTool(c.args).status, c.status) << "kqlcfg " << line;
    }
    int32_t value = 0;
    EXPECT_EQ(CfgGetAttributeInt("K", &value), CFG_STATUS_NOT_AVAILABLE);  // rejected sets stored nothing
}

// Entry i of the three vectors belongs to the same hook call. There is no lock, so the calls must
// not overlap: the test joins its second thread before it sets anything else.
struct HookLog {
    std::vector<std::string> keys;
    std::vector<std::string> values;  // the value as read back from inside the hook
    std::vector<std::thread::id> threads;
};

// Runs inside the call that made the change, once the new state can be read: a set yields the new
// value, a delete yields "<status 257>". Property keys contain a colon and are logged with an
// empty value, without a read.
void recordChange(const char *key, void *context)
{
    auto *log = static_cast<HookLog *>(context);
    log->keys.emplace_back(key);
    // Reading the store from the hook must not deadlock: the hook runs outside its lock.
    log->values.push_back(std::strchr(key, ':') != nullptr ? "" : getText(key));
    log->threads.push_back(std::this_thread::get_id());
}

// Nine calls are expected: eight from this thread, of which two are deletes, and one from the
// second thread.
TEST_F(CfgStoreTest, ChangeHookFiresOncePerChangeInTheSettingThread)
{
    HookLog log;
    CfgSetChangeHook(recordChange, &log);
    const uint8_t byte = 0x0F;
    ASSERT_EQ(CfgSetAttributeInt(kSeqKey, 5, 0, 0), CFG_STATUS_SUCCESS);
    ASSERT_EQ(CfgSetAttributeInt(kSeqKey, 5, 0, 0), CFG_STATUS_SUCCESS);  // same value: still a set
    ASSERT_EQ(CfgSetAttribute(kAggregationKey, "1"), CFG_STATUS_SUCCESS);
    ASSERT_EQ(CfgSetAttributeEnum(kReplicationKey, "Enabled"), CFG_STATUS_SUCCESS);
    ASSERT_EQ(CfgSetAttributeBin(kPefKey, &byte, 1), CFG_STATUS_SUCCESS);
    ASSERT_EQ(CfgEnumAttribute_set_property(kAlertPath, "CurrentValue", "Enabled"), CFG_STATUS_SUCCESS);
    ASSERT_EQ(CfgDeleteAttribute(kAggregationKey), CFG_STATUS_SUCCESS);
    ASSERT_EQ(CfgEnumAttribute_delete_property(kAlertPath, "CurrentValue"), CFG_STATUS_SUCCESS);
    // No change, no call: a failed set and deletes of what is not there.
    ASSERT_EQ(CfgSetAttribute(kAggregationKey, nullptr), CFG_STATUS_INVALID_ARG);
    ASSERT_EQ(CfgDeleteAttribute(kAggregationKey), CFG_STATUS_SUCCESS);
    ASSERT_EQ(CfgEnumAttribute_delete_property(kAlertPath, "CurrentValue"), CFG_STATUS_SUCCESS);
    // Reads and changes by another process do not call it.
    ASSERT_EQ(runTool({"set-int", kSeqKey, "6"}).status, 0);
    int32_t value = 0;
    ASSERT_EQ(CfgGetAttributeInt(kSeqKey, &value), CFG_STATUS_SUCCESS);
    ASSERT_EQ(value, 6);

    std::thread other([] { CfgSetAttributeInt("Other.Thread", 1, 0, 0); });
    // The id must be taken before the join, after which get_id returns the id of no thread.
    std::thread::id otherId = other.get_id();
    other.join();
    CfgSetChangeHook(nullptr, nullptr);
    // Made with the hook removed; a tenth entry would show that clearing it had no effect.
    ASSERT_EQ(CfgSetAttributeInt(kSeqKey, 7, 0, 0), CFG_STATUS_SUCCESS);

    const std::string property = std::string(kAlertPath) + ":CurrentValue";
    EXPECT_EQ(log.keys, (std::vector<std::string>{kSeqKey, kSeqKey, kAggregationKey, kReplicationKey, kPefKey,
                                                  property, kAggregationKey, property, "Other.Thread"}));
    EXPECT_EQ(log.values,
              (std::vector<std::string>{"5", "5", "1", "Enabled", "0F", "", "<status 257>", "", "1"}));
    ASSERT_EQ(log.threads.size(), 9u);
    // Stops before the last entry, which came from the other thread.
    for (size_t i = 0; i + 1 < log.threads.size(); i++)
        EXPECT_EQ(log.threads[i], std::this_thread::get_id());
    EXPECT_EQ(log.threads.back(), otherId);
}

// Four writers, a reader and the tool work on one store together. The threads count failures in an
// atomic, which is checked once after they have ended.
TEST_F(CfgStoreTest, ConcurrentThreadsAndAnotherProcessStayConsistent)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::atomic<int> failures{0};
    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &failures] {
            const std::string own = "Thread." + std::to_string(t);
            for (int i = 1; i <= kRounds; i++) {
                int32_t read = 0;
                // No other thread writes this key, so the value read back must be exactly the one
                // just set.
                if (CfgSetAttributeInt(own.c_str(), i, 0, 0) != CFG_STATUS_SUCCESS ||
                    CfgGetAttributeInt(own.c_str(), &read) != CFG_STATUS_SUCCESS || read != i)
                    failures++;
                // Every value of the shared key is some thread's (thread, round) pair.
                if (CfgSetAttributeInt("Shared", t * 10000 + i, 0, 0) != CFG_STATUS_SUCCESS ||
                    CfgGetAttributeInt("Shared", &read) != CFG_STATUS_SUCCESS || read % 10000 < 1 ||
                    read % 10000 > kRounds || read / 10000 >= kThreads)
                    failures++;
            }
        });
    }
    // A reader that only ever sees whole values while the cache is re-read under it.
    threads.emplace_back([&] {
        while (running) {
            std::string text = getText("External");
            // Status 257 is accepted because the key does not exist until the tool's first write.
            // Another status, or text without the prefix, counts as a failure.
            if (text != "<status 257>" && text.rfind("value-", 0) != 0)
                failures++;
        }
    });
    // Each run invalidates the cache on return, so the threads meet repeated re-reads while they
    // work.
    for (int k = 1; k <= 5; k++)
        EXPECT_EQ(runTool({"set", "External", "value-" + std::to_string(k)}).status, 0);
    // Joins the writers alone. The reader is the last element and loops until running is false, so
    // joining it before that is cleared would hang.
    for (int t = 0; t < kThreads; t++)
        threads[t].join();
    running = false;
    threads.back().join();
    EXPECT_EQ(failures.load(), 0);

    EXPECT_EQ(getText("External"), "value-5");
    // After the close the final values have to come from the file, not from the cache.
    CfgStoreClose();
    for (int t = 0; t < kThreads; t++) {
        int32_t value = 0;
        EXPECT_EQ(CfgGetAttributeInt(("Thread." + std::to_string(t)).c_str(), &value), CFG_STATUS_SUCCESS);
        EXPECT_EQ(value, kRounds);
    }
    EXPECT_EQ(runTool({"get", "Thread.0"}).out, std::to_string(kRounds) + "\n");
}

// The store belongs to the data root in force when it is opened. Closing it before each switch
// lets the next call open the database under the other root, and neither root may show the other's
// key.
TEST_F(CfgStoreTest, ReopensUnderTheCurrentDataRoot)
{
    ASSERT_EQ(CfgSetAttribute("First.Root", "yes"), CFG_STATUS_SUCCESS);
    CfgStoreClose();
    {
        kqltest::TempRoot other;
        uint32_t status = 0;
        getText("First.Root", &status);
        EXPECT_EQ(status, CFG_STATUS_NOT_AVAILABLE);
        ASSERT_EQ(CfgSetAttribute("Second.Root", "yes"), CFG_STATUS_SUCCESS);
        EXPECT_TRUE(kqltest::fileExists(other.resolve(KQL_CONFIG_STORE_FILE)));
        // Must come before other goes out of scope, or the store would stay open on the second
        // root's file.
        CfgStoreClose();
    }
    ::setenv("KQL_ROOT", root().path().c_str(), 1);
    EXPECT_EQ(getText("First.Root"), "yes");
    uint32_t status = 0;
    getText("Second.Root", &status);
    EXPECT_EQ(status, CFG_STATUS_NOT_AVAILABLE);
}

// A failed open must not stick. While the database cannot be opened, sets and gets return
// STORE_ERROR and the tool exits with 3; afterwards the same process works without a restart or an
// explicit close.
TEST_F(CfgStoreTest, UnopenableStoreFailsThenRecovers)
{
    // A directory where the database file belongs: every call fails, none crashes.
    const std::string path = resolve(KQL_CONFIG_STORE_FILE);
    std::filesystem::create_directories(path);
    int32_t value = 0;
    EXPECT_EQ(CfgSetAttributeInt(kSeqKey, 1, 0, 0), CFG_STATUS_STORE_ERROR);
    EXPECT_EQ(CfgGetAttributeInt(kSeqKey, &value), CFG_STATUS_STORE_ERROR);
    EXPECT_EQ(runTool({"get", kSeqKey}).status, 3);
    EXPECT_TRUE(logContains("CfgStore: cannot open"));

    // Every call tries again, so the store works once the obstacle is gone.
    std::filesystem::remove(path);
    EXPECT_EQ(CfgSetAttributeInt(kSeqKey, 2, 0, 0), CFG_STATUS_SUCCESS);
    EXPECT_EQ(CfgGetAttributeInt(kSeqKey, &value), CFG_STATUS_SUCCESS);
    EXPECT_EQ(value, 2);
}

}  // namespace
