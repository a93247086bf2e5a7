// The operator tools: kqlstore on store files written byte for byte, good and
// damaged (kqllog has its own tests in test_kqllog.cpp).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dbus/kqlentryinterface.hpp"
#include "engine/ikqlglobals.h"
#include "engine/kqlpipeline.h"
#include "platform/cfgstore.h"
#include "platform/datacache.hpp"
#include "records/kqlogsupt.h"
#include "store/kqlload.h"
#include "tests/support/private_bus.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/test_root.hpp"

namespace {

using namespace std::chrono_literals;
using kqltest::Bytes;

const std::string kKqlStore = std::string(KQL_BINARY_DIR) + "/tools/kqlstore";

// The binary's own path goes in as argv[0], ahead of the arguments. The tests read the returned
// value as the exit status: 0 for a good store, 1 for damage found, 2 for a command line the tool
// does not take.
int tool(const std::string &path, const std::vector<std::string> &args, std::string &output)
{
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    return kqltest::runCommand(argv, output);
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

}  // namespace

namespace {

// Gives each test paths inside its own data root, so store files are written byte for byte without
// going through the engine. An empty file name yields the store folder itself, which the check of
// the dump's header line uses.
class KqlStore : public kqltest::KqlTest {
protected:
    std::string storePath(const std::string &file) const { return resolve("/flash/data1/KQL/" + file); }
    void writeStore(const std::string &file, const Bytes &bytes) const
    {
        kqltest::writeFile(storePath(file), bytes);
    }
};

// A record with an extra item appended by the record builder.
Bytes withItem(Bytes record, uint16_t tag, const Bytes &value)
{
    // The builder appends in place and is told the buffer holds KQL_EVENT_BUF_SIZE bytes, so the
    // vector must really be that large before the call.
    record.resize(KQL_EVENT_BUF_SIZE);
    EXPECT_EQ(KQLOGSUPTAddEventTLV(reinterpret_cast<KQLogEventHeader *>(record.data()),
                                   KQL_EVENT_BUF_SIZE, tag, static_cast<uint16_t>(value.size()),
                                   value.data()),
              0u);
    // The builder has updated the size in the record's header; cutting the vector back to it
    // removes the unused tail, which would otherwise be read as the start of the next record in
    // the log.
    record.resize(KQLRecSize(record.data()));
    return record;
}

}  // namespace

TEST_F(KqlStore, CheckPassesAGoodStoreAndDumpShowsEveryRecord)
{
    const Bytes first = kqltest::eventRecord(1, "TST001", "hello");
    // The record comes with two items, Message and FQDD, and the two added here make the "items 4"
    // expected below. The Component value carries an escape byte and a quote to test the dump's
    // quoting, and its closing NUL counts in the 7 bytes shown.
    const Bytes second = withItem(
        withItem(kqltest::eventRecord(2, "PSU0001", "power", 1, 1, "PSU.Slot.1"),
                 TLV_TAG_KQL_Component, {'a', 0x1B, '[', '2', 'J', '"', 0}),
        TLV_TAG_KQL_RawEventData, {0x01, 0xAB});
    // An item whose length runs past its record: the load keeps the record,
    // the dump must not read beyond it.
    Bytes third = kqltest::eventRecord(3, "TST001", "cut");
    // An item starts with a 2-byte tag, so its length sits 2 bytes after the header. Only this
    // length changes: the record's own size still leads to its true end, and the dump finds 0 of 1
    // items inside it.
    kql_put_u16(third.data() + KQL_HDR_LEN + 2, 200);
    writeStore("event.log", kqltest::eventLogOf({first, second, third}));
    writeStore("comments.log",
               kqltest::commentFileRecord(kqltest::commentRecord(2, "swapped", "admin")));

    std::string out;
    ASSERT_EQ(tool(kKqlStore, {"check"}, out), 0) << out;
    // The 4 bytes ahead of the first record are the version word; they count in the file's size
    // and in every record offset below.
    const size_t eventBytes = 4 + first.size() + second.size() + third.size();
    EXPECT_TRUE(contains(out, "event.log: good: version 1, 3 records, " + std::to_string(eventBytes) +
                                  " bytes, sequence 1 to 3\n"))
        << out;
    EXPECT_TRUE(contains(out, "comments.log: good: 1 comment, ")) << out;

    ASSERT_EQ(tool(kKqlStore, {"dump"}, out), 0) << out;
    // Built apart from the list because the offset and size depend on the records: the second
    // record starts right after the version word and the first record.
    const std::string secondAt = "event at " + std::to_string(4 + first.size()) + ": seq 2 size " +
                                 std::to_string(second.size()) +
                                 " agent 66 category 1 (System Health) severity 1 (Critical) time ";
    for (const std::string &line :
         {std::string("event.log: version 1\n"),
          std::string("event at 4: seq 1 size ") + std::to_string(first.size()) + " agent 66",
          std::string("  Message (6 bytes): \"hello\"\n"), secondAt,
          std::string("msgid \"PSU0001\" items 4\n"), std::string("  FQDD (11 bytes): \"PSU.Slot.1\"\n"),
          std::string("  Component (7 bytes): \"a\\x1B[2J\\\"\"\n"),
          std::string("  RawEventData (2 bytes): 01 AB\n"),
          std::string("  (0 of 1 announced items lie inside the record)\n"),
          std::string("user \"admin\" text \"swapped\"\n")})
        EXPECT_TRUE(contains(out, line)) << line << " in\n" << out;
    // The dump must print the escape byte as the four characters \x1B, as the Component line above
    // expects, so the raw byte may not occur anywhere in the output.
    EXPECT_FALSE(contains(out, "\x1B")) << "control bytes reach the terminal";

    ASSERT_EQ(tool(kKqlStore, {"dump", "--comments"}, out), 0);
    // The first line names the store folder read, then the records follow.
    const std::string header = "store " + storePath("") + " (data root " + root().path() + ")\n";
    // rfind with position 0 matches only at the very start, so this is a prefix test: nothing may
    // be printed before the header.
    EXPECT_EQ(out.rfind(header, 0), 0u) << out;
    EXPECT_EQ(out.find("comment at 0: seq 2 ("), header.size()) << out;
    EXPECT_FALSE(contains(out, "event at"));
    // An unknown option and a surplus argument are both usage errors with status 2, kept apart
    // from the 1 that reports damage.
    EXPECT_EQ(tool(kKqlStore, {"dump", "--all"}, out), 2);
    EXPECT_EQ(tool(kKqlStore, {"check", "extra"}, out), 2);
}

TEST_F(KqlStore, DamageIsReportedAtItsOffsetAndTheFilesStayAsTheyAre)
{
    const Bytes a = kqltest::eventRecord(1, "TST001", "first");
    const Bytes b = kqltest::eventRecord(2, "TST001", "second");
    const Bytes good = kqltest::eventLogOf({a, b});
    const size_t atB = 4 + a.size();
    // Returns a copy of the good log with one 16-bit field overwritten, so each case starts from
    // undamaged bytes and differs from them in that field alone.
    auto patched = [&](size_t offset, uint16_t value) {
        Bytes bytes = good;
        kql_put_u16(bytes.data() + offset, value);
        return bytes;
    };
    const Bytes comment = kqltest::commentFileRecord(kqltest::commentRecord(1, "note"));
    const Bytes twoComments = kqltest::concat({comment, comment});

    // The offset is where the damaged record starts, not where the altered field lies: a bad
    // category in the second record is reported at atB. The reason is a fragment of the message,
    // searched for in the output.
    struct Case {
        const char *name;
        const char *file;
        Bytes bytes;
        size_t offset;
        const char *reason;
    };
    // The first entry is used again after the loop as cases[0], so the torn last record has to
    // stay in front. The severity case alters the first record and so expects offset 4; the
    // version word case expects 0, since the file ends before any record.
    const std::vector<Case> cases = {
        {"torn last record", "event.log", Bytes(good.begin(), good.end() - 5), atB, "runs past the end"},
        {"torn header", "event.log", Bytes(good.begin(), good.begin() + static_cast<long>(atB + 10)), atB,
         "header cut off: 10 of 36 bytes"},
        {"size below 40", "event.log", patched(atB + KQL_HDR_OFF_SIZE, 39), atB, "record size 39 below 40"},
        {"category", "event.log", patched(atB + KQL_HDR_OFF_CATEGORY, 7), atB, "category 7 out of range"},
        {"severity", "event.log", patched(4 + KQL_HDR_OFF_SEVERITY, 4), 4, "severity 4 out of range"},
        {"version word", "event.log", Bytes{1, 0}, 0, "version word cut off"},
        {"torn comment", "comments.log", Bytes(twoComments.begin(), twoComments.end() - 1), comment.size(),
         "runs past the end"},
        {"comment tag", "comments.log", [&] {
             Bytes bytes = twoComments;
             // In a comment record the tag is at byte 4 and the length at byte 6. This alters the
             // tag of the second comment, so the report must name the offset where the first one
             // ends.
             kql_put_u16(bytes.data() + comment.size() + 4, 5);
             return bytes;
         }(),
         comment.size(), "tag 5 is not 4"},
        {"comment length", "comments.log", [&] {
             Bytes bytes = twoComments;
             // The length altered here belongs to the first comment, which puts the damage at
             // offset 0.
             kql_put_u16(bytes.data() + 6, 3);
             return bytes;
         }(),
         0, "length 3 below 4"},
    };
    std::string out;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The file that is not under test gets good content each time, so the exit status of 1 can
        // come only from the damaged one and nothing is left over from the case before.
        writeStore("event.log", std::string(c.file) == "event.log" ? c.bytes : good);
        writeStore("comments.log", std::string(c.file) == "comments.log" ? c.bytes : comment);
        EXPECT_EQ(tool(kKqlStore, {"check"}, out), 1) << out;
        EXPECT_TRUE(contains(out, std::string(c.file) + ": damaged at offset " + std::to_string(c.offset) +
                                      ": ") &&
                    contains(out, c.reason))
            << out;
        EXPECT_EQ(tool(kKqlStore, {"dump"}, out), 1) << out;
        EXPECT_TRUE(contains(out, std::string(c.file) + ": damaged at offset " + std::to_string(c.offset)))
            << out;
        // Compared after both check and dump have run, so neither command may repair, cut or
        // rewrite what it reads.
        EXPECT_EQ(kqltest::readFile(storePath(c.file)), c.bytes) << "the file was changed";
    }
    // The torn last record: the load would keep the first record.
    writeStore("event.log", cases[0].bytes);
    writeStore("comments.log", comment);
    // The exit status was already tested in the loop; here only the text matters.
    tool(kKqlStore, {"check"}, out);
    // The kept bytes include the version word, 4 plus the size of the first record, which equals
    // atB. The second record lost its last 5 bytes, so what remains of it to drop is its size less
    // 5.
    EXPECT_TRUE(contains(out, "the load keeps 1 record (" + std::to_string(atB) + " bytes) and drops " +
                                  std::to_string(b.size() - 5) + " bytes"))
        << out;
    EXPECT_FALSE(kqltest::fileExists(resolve("/var/run/kqlpop/event.log"))) << "a repair was started";
}

TEST_F(KqlStore, SeqPrefersTheHandOverFileToTheAttribute)
{
    std::string out;
    // With neither an attribute nor a hand-over file, the tool reports the default start of 1 and
    // counts this as success.
    ASSERT_EQ(tool(kKqlStore, {"seq"}, out), 0) << out;
    EXPECT_EQ(out, "1 (nothing saved yet: the service starts at 1)\n");
    EXPECT_FALSE(kqltest::fileExists(resolve("/flash/data1/config/attributes.db")))
        << "reading the counter created the configuration store";

    ASSERT_EQ(CfgSetAttributeInt(KQL_EVENT_SEQUENCE_NUMBER_KEY, 41, 0, 0), 0u);
    // The store is closed in this process before the tool, a process of its own, reads the
    // attribute.
    CfgStoreClose();
    ASSERT_EQ(tool(kKqlStore, {"seq"}, out), 0) << out;
    EXPECT_EQ(out, "41 (attribute Tamrel.Embedded.1#KQLog.1#EventSequenceNumber)\n");

    // The file holds one 32-bit number, low byte first: 77 + 1 * 256 = 333.
    writeStore("eventseqnum.log", {77, 1, 0, 0});
    ASSERT_EQ(tool(kKqlStore, {"seq"}, out), 0) << out;
    EXPECT_EQ(out, "333 (eventseqnum.log)\n");

    // Half a number is damage, so the status is 1, yet the tool still prints the value that
    // remains usable. The leading newline in the last check requires that value to stand on a line
    // of its own.
    writeStore("eventseqnum.log", {77, 1});
    EXPECT_EQ(tool(kKqlStore, {"seq"}, out), 1) << out;
    EXPECT_TRUE(contains(out, "eventseqnum.log: damaged: 2 of 4 bytes")) << out;
    EXPECT_TRUE(contains(out, "\n41 (attribute ")) << "the load keeps the attribute's\n" << out;
}

// As the load: the highest of attribute, hand-over file and log.
TEST_F(KqlStore, SeqIsTheHighestOfAttributeHandOverAndLog)
{
    // The three sources are given rising values, 41, then 900 in the log, then 1000 in the
    // hand-over file, so each step shows the newest one winning by size.
    ASSERT_EQ(CfgSetAttributeInt(KQL_EVENT_SEQUENCE_NUMBER_KEY, 41, 0, 0), 0u);
    CfgStoreClose();
    uint8_t value[4];
    // The log's item names a number already used, so the next one is 901, whereas the attribute
    // and the hand-over file are reported as they stand. The record's own header number, 1, plays
    // no part in the result.
    kql_put_u32(value, 900);
    writeStore("event.log",
               kqltest::eventLogOf({withItem(kqltest::eventRecord(1), TLV_TAG_KQL_EventSeqNumber,
                                             Bytes(value, value + 4))}));
    std::string out;
    ASSERT_EQ(tool(kKqlStore, {"seq"}, out), 0) << out;
    EXPECT_EQ(out, "901 (event.log: one above its highest EventSeqNumber)\n");
    writeStore("eventseqnum.log", {0xE8, 0x03, 0, 0});  // 1000
    ASSERT_EQ(tool(kKqlStore, {"seq"}, out), 0) << out;
    EXPECT_EQ(out, "1000 (eventseqnum.log)\n");
}

namespace {

// kqlstore check against the load itself: what the check says the load will
// do is what the load does.
class KqlStoreAndLoad : public kqltest::StoreTest {
protected:
    // Runs the real load on the files now in the store and returns the sequence numbers it holds.
    // They come in the order of the map's path strings, which the ascending lists in the test rely
    // on.
    std::vector<uint32_t> loadedSeqs()
    {
        // Entries and the start and end numbers live on in the process from one load to the next.
        // Without this reset a case would see what the case before it had loaded.
        datacache_kqlentry_destroy();
        IKQLSetStartSeqNum(0);
        IKQLSetEndSeqNum(0);
        // The load must report success on damaged logs too: it drops or renumbers records instead
        // of failing.
        EXPECT_EQ(DeSerializeKQLog(), 0u);
        std::map<std::string, KQLEntry_gen> entries;
        datacache_kqlentry_get_map({}, entries, kqldbusmodel::kKQLEntryTreePath);
        std::vector<uint32_t> seqs;
        for (const auto &[path, entry] : entries)
            seqs.push_back(entry.seqNumber());
        return seqs;
    }
};

}  // namespace

// Each case damages one of ten records, compares the text of the check with the expected lines,
// then loads the same store and compares the numbers actually held. If the check and the load come
// to differ in how they treat damage, one of the two comparisons fails.
TEST_F(KqlStoreAndLoad, CheckReportsTheRenumberingsAndDropsTheLoadMakes)
{
    std::vector<Bytes> records;
    for (uint32_t seq = 6000; seq < 6010; seq++)
        records.push_back(kqltest::eventRecord(seq));
    // The records differ only in their number and so have one size, which lets offsets be computed
    // by multiplying. This is the offset of index 5, the record with number 6005.
    const size_t atFifth = 4 + 5 * records[0].size();
    Bytes crowded = records[7];
    // Only the announced count changes, to one above the limit of 32; the items themselves stay as
    // they were.
    KQLRecSetTlvCount(crowded.data(), 33);
    const size_t atEighth = 4 + 7 * records[0].size();

    struct Case {
        const char *name;
        size_t index;       // the record replaced
        Bytes replacement;  // its damaged form
        Bytes comments;
        int exit;
        std::vector<std::string> lines;
        std::vector<uint32_t> held;
    };
    std::vector<uint32_t> all;
    for (uint32_t seq = 6000; seq < 6010; seq++)
        all.push_back(seq);
    std::vector<uint32_t> withoutEighth = all;
    withoutEighth.erase(withoutEighth.begin() + 7);
    const Bytes flipped = [&] {
        Bytes r = records[5];
        // 6005 + 16777216 = 16783221, the number the check must name. The neighbours 6004 and 6006
        // show what it should have been.
        KQLRecSetSeqNumber(r.data(), 6005u | 0x1000000u);
        return r;
    }();
    const Bytes comment = kqltest::commentFileRecord(kqltest::commentRecord(6007, "note"));
    Bytes badCategory = records[5];
    KQLRecSetCategory(badCategory.data(), 7);
    std::vector<uint32_t> withoutFifth = all;
    withoutFifth.erase(withoutFifth.begin() + 5);
    const size_t recordSize = records[5].size();
    // Changes the size in the header but not the number of bytes, so the next record still starts
    // at atFifth + recordSize. That is where the load must pick up again.
    auto resized = [&](uint16_t size) {
        Bytes r = records[5];
        KQLRecSetSize(r.data(), size);
        return r;
    };
    const std::string goesOn = "; the load drops " + std::to_string(recordSize) +
                               " bytes and goes on with the whole record at offset " +
                               std::to_string(atFifth + recordSize) + "\n";
    // The two crowded cases differ only in the comment file: with a comment on 6007 the record is
    // dropped, without one the log is good and all ten are held. The case lowered by 9 expects a
    // size below 40, so it depends on the plain test record being at most 48 bytes long. In the
    // 65535 case five records' worth of bytes are left, counted from the damaged record's own
    // start.
    const std::vector<Case> cases = {
        {"a flipped high bit", 5, flipped, {}, 1,
         {"event.log: damaged at offset " + std::to_string(atFifth) +
              ": seq 16783221 breaks the sequence; the load numbers it 6005\n",
          "event.log: the load holds 10 records, sequence 6000 to 6009\n"},
         all},
        {"too many items with a comment", 7, crowded, comment, 1,
         {"event.log: damaged at offset " + std::to_string(atEighth) +
              ": seq 6007 announces 33 items, above 32, and has a comment; the load drops it\n",
          "event.log: the load holds 9 records, sequence 6000 to 6009\n"},
         withoutEighth},
        {"a bad category with its size intact", 5, badCategory, {}, 1,
         {"event.log: damaged at offset " + std::to_string(atFifth) +
              ": category 7 out of range; the load drops this record (" +
              std::to_string(records[5].size()) + " bytes)\n",
          "event.log: the load holds 9 records, sequence 6000 to 6009\n"},
         withoutFifth},
        {"a size larger than the file", 5, resized(65535), {}, 1,
         {"event.log: damaged at offset " + std::to_string(atFifth) + ": record of 65535 bytes runs past the end (" +
              std::to_string(4 * recordSize + recordSize) + " bytes left)" + goesOn,
          "event.log: the load holds 9 records, sequence 6000 to 6009\n"},
         withoutFifth},
        {"a size lowered by 9", 5, resized(static_cast<uint16_t>(recordSize - 9)), {}, 1,
         {"event.log: damaged at offset " + std::to_string(atFifth) + ": record size " +
              std::to_string(recordSize - 9) + " below 40" + goesOn},
         withoutFifth},
        {"a size raised by 3", 5, resized(static_cast<uint16_t>(recordSize + 3)), {}, 1,
         {"event.log: damaged at offset " + std::to_string(atFifth) + ": size " + std::to_string(recordSize + 3) +
              " is not where its items end" + goesOn},
         withoutFifth},
        {"too many items without a comment", 7, crowded, {}, 0,
         {"event.log: good: version 1, 10 records"}, all},
    };
    std::string out;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that damage does not add up.
        std::vector<Bytes> damaged = records;
        damaged[c.index] = c.replacement;
        writeStore("event.log", kqltest::eventLogOf(damaged));
        writeStore("comments.log", c.comments);
        // The check reads the files as just written; the load gets them only afterwards.
        EXPECT_EQ(tool(kKqlStore, {"check"}, out), c.exit) << out;
        for (const std::string &line : c.lines)
            EXPECT_TRUE(contains(out, line)) << line << " in\n" << out;
        EXPECT_EQ(loadedSeqs(), c.held);
    }
}
