// Debug-log files and feature-usage tracking.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/dlog.h"
#include "records/kqlogsupt.h"
#include "records/kqlstatus.h"
#include "side/kqldebuglog.h"
#include "tests/support/store_fixture.hpp"

using namespace kqltest;

namespace {

// Every test drives the real serializer or feature tracker and then reads the resulting files
// back, so the checks rest on file contents as well as on return values.
class DebugLogs : public StoreTest {
protected:
    // The sequence number 7 is fixed here and comes back as PreviousSequence in the JSON. The
    // return value is the serializer's status, 0 on success. The defaults 4 and 3 are the codes
    // the first test expects to see as "Audit" and "Informational".
    uint32_t debugEvent(const std::string &id, uint16_t category = 4, uint16_t severity = 3)
    {
        Bytes record = eventRecord(7, id, "debug text", category, severity);
        return SerializeDebugLogs(reinterpret_cast<KQLogEventHeader *>(record.data()), "do this",
                                  "what happened");
    }
    // The parse result is not checked: for an absent file the returned value stays null and its
    // Messages member has size 0, so a caller's size check is what reports it.
    Json::Value document(const std::string &number)
    {
        std::ifstream in(archivePath("debuglog-" + number + ".json"));
        Json::Value root;
        Json::CharReaderBuilder reader;
        std::string errors;
        Json::parseFromStream(reader, in, &root, &errors);
        return root;
    }
    // Replaces a log file with one that counts as full. The ID carries the file's number ("OLD1",
    // "OLD2"), so a test can tell after a rotation which file the content came from.
    void fill(const std::string &number)
    {
        Json::Value root(Json::objectValue);
        Json::Value messages(Json::arrayValue);
        Json::Value big(Json::objectValue);
        big["ID"] = "OLD" + number;
        // This one message alone brings the file above 270000 bytes, which the rotation test
        // relies on to make the next event go elsewhere.
        big["Message"] = std::string(270000, 'x');
        messages.append(big);
        root["Messages"] = messages;
        std::ostringstream text;
        text << root;
        writeText(archivePath("debuglog-" + number + ".json"), text.str());
    }
};

}  // namespace

TEST_F(DebugLogs, TheFirstEventStartsTheFirstFile)
{
    ASSERT_EQ(debugEvent("DBG001"), 0u);
    Json::Value root = document("1");
    ASSERT_EQ(root["Messages"].size(), 1u);
    const Json::Value &m = root["Messages"][0];
    EXPECT_EQ(m["ID"].asString(), "DBG001");
    EXPECT_EQ(m["Message"].asString(), "debug text");
    EXPECT_EQ(m["PreviousSequence"].asUInt(), 7u);
    EXPECT_EQ(m["Resolution"].asString(), "do this");
    EXPECT_EQ(m["Detailed Description"].asString(), "what happened");
    EXPECT_EQ(m["Category"].asString(), "Audit");
    EXPECT_EQ(m["Severity"].asString(), "Informational");
    EXPECT_FALSE(fileExists(archivePath("debuglog-2.json")));

    // The codes 0 and 0 have no name to show, so the digits themselves are expected as strings.
    // The event is appended to the same array, after DBG001.
    ASSERT_EQ(debugEvent("DBG002", 0, 0), 0u);
    root = document("1");
    ASSERT_EQ(root["Messages"].size(), 2u);
    EXPECT_EQ(root["Messages"][1]["Category"].asString(), "0");
    EXPECT_EQ(root["Messages"][1]["Severity"].asString(), "0");
}

TEST_F(DebugLogs, FullFilesRotate)
{
    fill("1");
    // The whole file is kept as bytes, so even a rewrite with equal JSON but other formatting
    // would show.
    const Bytes first = readFile(archivePath("debuglog-1.json"));
    ASSERT_EQ(debugEvent("DBG003"), 0u);
    EXPECT_EQ(readFile(archivePath("debuglog-1.json")), first) << "the full file is left as it is";
    ASSERT_EQ(document("2")["Messages"].size(), 1u);

    // Now both files are full. The next event has to drop OLD1, move OLD2 into file 1 and start
    // file 2 afresh with DBG004 alone.
    fill("2");
    ASSERT_EQ(debugEvent("DBG004"), 0u);
    EXPECT_EQ(document("1")["Messages"][0]["ID"].asString(), "OLD2") << "the newer file became the older";
    ASSERT_EQ(document("2")["Messages"].size(), 1u);
    EXPECT_EQ(document("2")["Messages"][0]["ID"].asString(), "DBG004");
}

TEST_F(DebugLogs, AnEventWithoutMessageWritesNothing)
{
    Bytes record = eventRecord(1, "DBG005");
    // Count and size are changed together so that the header agrees with itself: a record of
    // header length that holds no items, and therefore no message.
    KQLRecSetTlvCount(record.data(), 0);
    KQLRecSetSize(record.data(), KQL_HDR_LEN);
    EXPECT_EQ(SerializeDebugLogs(reinterpret_cast<KQLogEventHeader *>(record.data()), "", ""),
              KQL_STATUS_FAILURE);
    EXPECT_FALSE(fileExists(archivePath("debuglog-1.json")));
    EXPECT_EQ(SerializeDebugLogs(nullptr, "", ""), KQL_STATUS_FAILURE);
    EXPECT_TRUE(logContains("wrong inputs to append to debug log"));
}

TEST_F(DebugLogs, FeatureUsageGoesToTheCollectionFile)
{
    Bytes plain = eventRecord(0, "MUT001", "m");
    SendEventToFeatureTracker(reinterpret_cast<KQLogEventHeader *>(plain.data()), "MUT001");
    Bytes text = readFile(resolve("/tmp/mut/MUT.DAT"));
    // The line is the ID, a bar and the raw event data. This record has no raw data item, so
    // nothing follows the bar, and its message "m" does not appear.
    EXPECT_EQ(std::string(text.begin(), text.end()), "MUT001|\n");

    // The collector starts once the file is large, checked every 5002nd event.
    const std::string marker = root().path() + "/collected";
    // The script at the collector's path writes its first argument to the marker file, so the
    // marker's existence proves that it ran. It needs the execute bits set below.
    writeText(resolve("/usr/bin/aggregateMUT"), "#!/bin/sh\necho \"$1\" > " + marker + "\n");
    ::chmod(resolve("/usr/bin/aggregateMUT").c_str(), 0755);
    // Any 5002 calls in a row include one on which the size is checked, whatever count earlier
    // calls left behind. The file then holds about 40 KB (5003 lines of 8 bytes), too small to
    // start the collector.
    for (int i = 0; i < 5002; i++)
        SendEventToFeatureTracker(reinterpret_cast<KQLogEventHeader *>(plain.data()), "MUT001");
    EXPECT_FALSE(fileExists(marker)) << "not while the file is small";
    // 2097153 is 2 MiB plus one byte. The 5002 further lines add 40016 bytes, which keeps the file
    // well below its 4 MiB bound.
    writeFile(resolve("/tmp/mut/MUT.DAT"), Bytes(2097153, 'x'));
    for (int i = 0; i < 5002; i++)
        SendEventToFeatureTracker(reinterpret_cast<KQLogEventHeader *>(plain.data()), "MUT001");
    bool started = false;
    // The collector runs as a process of its own, so its marker may appear after the tracker has
    // returned. The loop gives it about two seconds, 200 rounds of 10 ms.
    for (int i = 0; i < 200 && !started; i++) {
        started = fileExists(marker);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(started);
    EXPECT_EQ(TrackFeatureUsage(nullptr, "menu"), 0u);
}

// The collection file never grows past 4 MiB, whether the collector runs or
// not: a line that would pass the bound is dropped, and the drops are logged
// once when the file fills and once, with their count, when it has room
// again. One line holds at most 1024 bytes and is one line: the raw text is
// cut at the bound and at its first line break.
TEST_F(DebugLogs, TheCollectionFileAndItsLinesStayWithinTheirBounds)
{
    const std::string file = resolve("/tmp/mut/MUT.DAT");
    // Tracks one event. An empty raw adds no raw data item, so the line is just the ID and the
    // bar, 8 bytes with its line break for a six-letter ID.
    auto track = [](const std::string &id, const std::string &raw) {
        Bytes record = eventRecord(0, id, "m");
        // The item is added in place within the capacity passed below, so the buffer must really
        // have that size before the call.
        record.resize(KQL_EVENT_BUF_SIZE);
        if (!raw.empty()) {
            EXPECT_EQ(KQLOGSUPTAddEventTLV(reinterpret_cast<KQLogEventHeader *>(record.data()),
                                           KQL_EVENT_BUF_SIZE, TLV_TAG_KQL_RawEventData,
                                           static_cast<uint16_t>(raw.size()), raw.data()),
                      0u);
        }
        SendEventToFeatureTracker(reinterpret_cast<KQLogEventHeader *>(record.data()), id.c_str());
    };
    auto text = [&] {
        Bytes bytes = readFile(file);
        return std::string(bytes.begin(), bytes.end());
    };
    // Counts over the whole debug log, so the numbers add up during the test: the second crossing
    // is expected as 2, not 1.
    auto count = [&](const std::string &what) {
        size_t n = 0;
        const std::string log = debugLog();
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            n++;
        return n;
    };

    struct Line {
        std::string raw;
        std::string written;
    };
    const std::string big(24000, 'r');
    // The cut falls inside the first é: the line ends before it.
    const std::string accented = std::string(1015, 'a') + "\xC3\xA9\xC3\xA9";
    // "MUT002|" and the line break take 8 of the 1024 bytes, leaving 1016 for the raw text. In the
    // accented case byte 1016 would be the first half of a two-byte character, so only the 1015
    // letters remain. In the second case the text after the break would otherwise read as an entry
    // for MUT999.
    const std::vector<Line> lines = {
        {big, "MUT002|" + big.substr(0, 1024 - 8) + "\n"},
        {"a\nMUT999|forged", "MUT002|a\n"},
        {"b\rc", "MUT002|b\n"},
        {accented, "MUT002|" + std::string(1015, 'a') + "\n"},
    };
    // The file is removed before each case, so what is read back is that case's line alone.
    for (const Line &l : lines) {
        ::unlink(file.c_str());
        track("MUT002", l.raw);
        const std::string written = text();
        // A plain comparison with its own message keeps a failure short; the values can be over a
        // thousand bytes long.
        EXPECT_TRUE(written == l.written)
            << l.raw.substr(0, 20) << ": " << written.size() << " bytes, \"" << written.substr(0, 20)
            << "...\" instead of " << l.written.size();
    }

    // Room for exactly one more line of 12 bytes ("MUT003|abcd\n"), then none.
    const size_t bound = 4u << 20;
    writeFile(file, Bytes(bound - 12, 'x'));
    track("MUT003", "abcd");  // fits to the byte
    EXPECT_EQ(fileSize(file), static_cast<int64_t>(bound));
    EXPECT_EQ(count("is full"), 0u);
    // This is the first dropped line, and the loop adds 100 more, which makes the 101 expected in
    // the log once there is room again.
    track("MUT003", "");
    for (int i = 0; i < 100; i++)
        track("MUT003", "abcdefgh");
    EXPECT_EQ(fileSize(file), static_cast<int64_t>(bound));
    EXPECT_EQ(count("is full"), 1u) << "logged once per crossing";

    // The collector empties it: lines are written again, the drops counted.
    writeFile(file, Bytes());
    track("MUT004", "");
    EXPECT_EQ(text(), "MUT004|\n");
    EXPECT_EQ(count("101 lines dropped"), 1u) << debugLog();
    writeFile(file, Bytes(bound, 'x'));
    track("MUT004", "");
    EXPECT_EQ(count("is full"), 2u) << "the next crossing is logged again";
    EXPECT_EQ(fileSize(file), static_cast<int64_t>(bound));
}

// The collection file lies in a folder that every user may write to: a
// folder or file planted there by someone else, or a link, is never written.
TEST_F(DebugLogs, FeatureUsageRefusesLinksAndFilesOfOtherUsers)
{
    const std::string dir = resolve("/tmp/mut");
    const std::string file = resolve("/tmp/mut/MUT.DAT");
    const std::string victim = root().path() + "/victim";
    const std::string elsewhere = root().path() + "/elsewhere";
    constexpr uid_t kOtherUser = 65534;
    // From here on this name hides the fixture's root() function, so the paths built from
    // root().path() have to be set up above it.
    const bool root = ::geteuid() == 0;
    struct Case {
        const char *name;
        bool needsRoot;
        // An ASSERT inside one of these functions only leaves that function; the loop still goes
        // on to track and check the case.
        std::function<void()> plant;
        std::function<void()> check;
    };
    const std::string precious = "precious\n";
    const Case cases[] = {
        {"the folder is a link", false,
         [&] {
             std::filesystem::create_directories(elsewhere);
             ASSERT_EQ(::symlink(elsewhere.c_str(), dir.c_str()), 0);
         },
         [&] { EXPECT_FALSE(fileExists(elsewhere + "/MUT.DAT")) << "written through the link"; }},
        {"the file is a link", false,
         [&] {
             std::filesystem::create_directories(dir);
             writeText(victim, precious);
             ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0);
         },
         [&] {
             Bytes kept = readFile(victim);
             EXPECT_EQ(std::string(kept.begin(), kept.end()), precious) << "written through the link";
         }},
        {"the folder belongs to another user", true,
         [&] {
             std::filesystem::create_directories(dir);
             ::chmod(dir.c_str(), 0777);
             // With mode 0777 the permissions allow the write, so it can only be the folder's
             // owner that makes the tracker refuse.
             ASSERT_EQ(::chown(dir.c_str(), kOtherUser, kOtherUser), 0);
         },
         [&] { EXPECT_FALSE(fileExists(file)) << "created in a foreign folder"; }},
        {"the file belongs to another user", true,
         [&] {
             std::filesystem::create_directories(dir);
             writeText(file, precious);
             ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherUser), 0);
         },
         [&] {
             Bytes kept = readFile(file);
             EXPECT_EQ(std::string(kept.begin(), kept.end()), precious) << "a foreign file written";
         }},
    };
    Bytes plain = eventRecord(0, "MUT001", "m");
    auto track = [&] { SendEventToFeatureTracker(reinterpret_cast<KQLogEventHeader *>(plain.data()), "MUT001"); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a file to another user takes root, so an ordinary run covers only the two link
        // cases.
        if (c.needsRoot && !root)
            continue;
        std::error_code ignored;
        // remove_all deletes a link itself and not what it points to, so the link's target folder
        // is cleared separately. Each case starts without the folder, which its plant function
        // then creates in its own way.
        std::filesystem::remove_all(dir, ignored);
        std::filesystem::remove_all(elsewhere, ignored);
        std::filesystem::create_directories(resolve("/tmp"));
        c.plant();
        track();
        c.check();
    }

    // A folder and file of the service's own are created and written, and
    // stay readable by the collector.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    track();
    // The first call creates the folder and file; the second has to accept what the first one
    // made.
    track();
    Bytes text = readFile(file);
    EXPECT_EQ(std::string(text.begin(), text.end()), "MUT001|\nMUT001|\n");
    struct stat st {};
    // lstat does not follow links, so a link in place of the file or folder would fail the type
    // checks.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0044, 0044u) << "others read it";
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0022, 0u) << "only the service writes in its folder";
}

// The rewrite goes through a work file of its own: a link planted under a
// predictable work name is left alone, and no work file stays behind.
TEST_F(DebugLogs, TheRewriteNeverWritesThroughAPlantedWorkFile)
{
    const std::string victim = root().path() + "/victim";
    writeText(victim, "precious\n");
    // The folder must exist before the first event, since the links are planted before anything is
    // logged.
    std::filesystem::create_directories(archivePath(""));
    // One name is a fixed suffix, the other an mkstemp template whose X's were never replaced.
    for (const char *name : {"debuglog-1.json.tmp", "debuglog-1.json.XXXXXX"})
        ASSERT_EQ(::symlink(victim.c_str(), archivePath(name).c_str()), 0) << name;
    ASSERT_EQ(debugEvent("DBG001"), 0u);
    // The second event makes the serializer rewrite a log that already exists, the first one
    // having created it.
    ASSERT_EQ(debugEvent("DBG002"), 0u);
    Bytes kept = readFile(victim);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "precious\n");
    struct stat st {};
    ASSERT_EQ(::lstat(archivePath("debuglog-1.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the log is a file, not the planted link";
    EXPECT_EQ(document("1")["Messages"].size(), 2u);
    size_t entries = 0;
    // rfind with position 0 matches only at the start of the name, so work files with any suffix
    // after "debuglog-1.json" are counted too.
    for (const auto &e : std::filesystem::directory_iterator(archivePath("")))
        entries += e.path().filename().string().rfind("debuglog-1.json", 0) == 0 ? 1 : 0;
    EXPECT_EQ(entries, 3u) << "the log and the two planted links, no work file";
}

// The controller's debug log, named by a path that may lie in a shared
// folder: a link there is not followed (the lines go to standard error).
TEST_F(DebugLogs, TheDebugLogSinkIsNeverALink)
{
    const std::string victim = root().path() + "/victim";
    const std::string link = root().path() + "/sink.log";
    writeText(victim, "precious\n");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    dlog_configure(9, link.c_str());
    dlog_printf(1, 72, "a line for the sink");
    // The sink setting outlasts the call, so it is moved off the link before the checks.
    dlog_configure(9, (root().path() + "/debug.log").c_str());
    Bytes kept = readFile(victim);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "precious\n");

    // The same line with the same arguments does reach a regular file, which shows that the link,
    // and not the line's level, kept it out of the victim.
    const std::string own = root().path() + "/own.log";
    dlog_configure(9, own.c_str());
    dlog_printf(1, 72, "a line for the sink");
    dlog_configure(9, (root().path() + "/debug.log").c_str());
    Bytes written = readFile(own);
    EXPECT_NE(std::string(written.begin(), written.end()).find("a line for the sink"), std::string::npos);
}
