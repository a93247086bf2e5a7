// Archiving: the count and size rules, the archive files and their history,
// the space budget and its warnings, the clean-up, and the fallback.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "archive/kqlarchive.h"
#include "archive/kqlzip.h"
#include "dbus/kqlentryinterface.hpp"
#include "engine/ikqlglobals.h"
#include "platform/datacache.hpp"
#include "platform/smfault.h"
#include "records/kqlstatus.h"
#include "store/kqlappend.h"
#include "store/kqlfiles.h"
#include "store/kqlload.h"
#include "tests/support/store_fixture.hpp"

using namespace kqltest;

namespace {

// Fixture for tests that check both the engine's view (start and end numbers, notices) and the
// files on disk. The helpers read history.log, the gzip files and event.log directly, so a test
// can catch an event that the engine's range hides but a later load would find again.
class Archive : public StoredLogTest {
protected:
    Bytes history() { return readFile(archivePath("history.log")); }

    // Each entry is four bytes, archive number then event count, both 16 bits with the low byte
    // first, so {7, 100} becomes 7, 0, 100, 0. Callers pass the newest archive first, the order
    // ArchiveKQLog itself keeps.
    void writeHistory(const std::vector<std::pair<uint16_t, uint16_t>> &entries)
    {
        Bytes bytes;
        for (auto [number, count] : entries) {
            uint8_t e[4];
            kql_put_u16(e, number);
            kql_put_u16(e + 2, count);
            bytes.insert(bytes.end(), e, e + 4);
        }
        writeFile(archivePath("history.log"), bytes);
    }

    // The text of a gzip file's first member.
    std::string gunzip(const std::string &path)
    {
        const std::string out = root().path() + "/gunzipped";
        // The output path is the same for each call, so the previous text goes first; otherwise a
        // failed inflate would hand back the last archive's events as this one's.
        std::remove(out.c_str());
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_EQ(zipinflate(path.c_str(), out.c_str()), 0);
        Bytes bytes = readFile(out);
        return std::string(bytes.begin(), bytes.end());
    }

    // How often each sequence number is held: in the archive files the
    // history names, and in event.log.
    std::map<uint32_t, int> heldEverywhere()
    {
        std::map<uint32_t, int> held;
        Bytes h = history();
        // Steps by whole four-byte entries; a cut-off tail is not read.
        for (size_t at = 0; at + 4 <= h.size(); at += 4) {
            const std::string xml =
                gunzip(archivePath("archive" + std::to_string(kql_get_u16(h.data() + at)) + ".xml.gz"));
            // The search text is 10 characters long, so pos + 10 is the first digit, and stoul
            // stops at the closing quote.
            for (size_t pos = xml.find("Sequence=\""); pos != std::string::npos;
                 pos = xml.find("Sequence=\"", pos + 1))
                held[static_cast<uint32_t>(std::stoul(xml.substr(pos + 10)))]++;
        }
        Bytes log = readStore("event.log");
        // Records start after the 4 bytes at the head of event.log, and each record's own size
        // leads to the next. The bound makes sure a full header is there before its size and
        // number are read.
        for (size_t at = 4; at + KQL_HDR_LEN <= log.size(); at += KQLRecSize(log.data() + at))
            held[KQLRecSeqNumber(log.data() + at)]++;
        return held;
    }

    // Each of 1 .. last held exactly once.
    void expectEachOnce(uint32_t last)
    {
        std::map<uint32_t, int> held = heldEverywhere();
        // Indexing the map adds a zero entry for a missing number, so the loop reports each gap.
        // Afterwards the map has all of 1 .. last, and the size check can fail only if some number
        // outside that range is held.
        for (uint32_t seq = 1; seq <= last; seq++)
            EXPECT_EQ(held[seq], 1) << "sequence number " << seq;
        EXPECT_EQ(held.size(), last);
    }

    // A new start: the engine's range and the entry tree are empty again.
    void reload()
    {
        // Both the tree and the range must be cleared before the load, or what was in memory would
        // mix with what the files say. The assertion inside returns from this helper, not from the
        // test that called it.
        datacache_kqlentry_destroy();
        IKQLSetStartSeqNum(0);
        IKQLSetEndSeqNum(0);
        ASSERT_EQ(DeSerializeKQLog(), 0u);
    }
};

size_t countOf(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

}  // namespace

TEST_F(Archive, TheCountAndSizeRules)
{
    IKQLSetStartSeqNum(1);
    IKQLSetEndSeqNum(6120);
    writeStore("event.log", Bytes(500000, 0));
    writeStore("comments.log", {});
    // Here the count decides: a tenth of 6120, 612 events, stays and 5508 go.
    EXPECT_EQ(GetEventCountToArchive(), 6120u - 612u);

    // Above the threshold the bytes to move decide; when they cover every
    // held event, a tenth stays.
    datacache_kqlentry_destroy();
    IKQLSetStartSeqNum(1);
    IKQLSetEndSeqNum(100);
    for (uint32_t seq = 1; seq <= 100; seq++) {
        KQLEntry_gen e;
        e.seqNumber(seq);
        e.size(100);
        kqldbusmodel::KQLEntryInterface::AddKQLEntry(kqldbusmodel::kKQLEntryTreePath, std::move(e));
    }
    writeStore("event.log", Bytes(1000000, 0));
    // All entries together come to 100 * 100 = 10000 bytes, far less than must go from a log of
    // 1000000, so the size rule would take everything; keeping a tenth leaves 10 of the 100.
    EXPECT_EQ(GetEventCountToArchive(), 90u);

    // 943718 bytes of log, 104856 to keep: the oldest entries that reach
    // 838862 bytes go, 14 of 60000 bytes each.
    for (uint32_t seq = 1; seq <= 100; seq++)
        datacache_kqlentry_set_property(BuildKQLEntryPath(seq), "Size", uint16_t{60000});
    writeStore("event.log", Bytes(943717, 0));
    writeStore("comments.log", Bytes(1, 0));
    // Thirteen entries give 780000 bytes, still short of 838862; the fourteenth brings the sum to
    // 840000. The single byte in comments.log is part of the total, so both files count towards
    // the size.
    EXPECT_EQ(GetEventCountToArchive(), 14u);
}

TEST_F(Archive, ArchivesTheOldestEventsIntoTheFirstFile)
{
    addEvents(20);
    // The comment belongs to event 20, one of the two that stay, so it must survive the archive.
    // The temporary record lives until the end of the full expression, so its pointer is valid
    // during the call.
    ASSERT_EQ(AddKQLogComment(reinterpret_cast<KQLogEventHeader *>(commentRecord(20, "keep me").data())), 0u);
    ASSERT_EQ(ArchiveKQLog(1), 0u);

    EXPECT_EQ(IKQLGetStartSeqNum(), 19u);
    EXPECT_EQ(IKQLGetEndSeqNum(), 20u);
    // Archive number 1 with 18 events: of 20 held, a tenth (2) stays.
    EXPECT_EQ(history(), (Bytes{1, 0, 18, 0}));
    const std::string xml = gunzip(archivePath("archive1.xml.gz"));
    EXPECT_EQ(countOf(xml, "<Event "), 18u);
    EXPECT_NE(xml.find("Sequence=\"1\""), std::string::npos);
    EXPECT_NE(xml.find("Sequence=\"18\""), std::string::npos);
    EXPECT_EQ(xml.find("Sequence=\"19\""), std::string::npos);

    // The store holds the two newest, the comment now inside event.log.
    Bytes eventLog = readStore("event.log");
    EXPECT_EQ(KQLRecSeqNumber(eventLog.data() + 4), 19u);
    EXPECT_EQ(fileSize(storePath("comments.log")), 0);
    EXPECT_EQ(IKQLGetPopStatus(), KQL_POP_STATUS_READY);

    auto notices = takeNotices();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().messageID, "LOG203");
    EXPECT_EQ(notices.back().firstArgument, "18");
    EXPECT_FALSE(fileExists(runtimePath("archive.xml")));
    EXPECT_FALSE(fileExists(runtimePath("archive.xml.gz")));

    // The next archive takes the next number and goes first in the history.
    addEvents(10);
    ASSERT_EQ(ArchiveKQLog(1), 0u);
    // Events 19 .. 30 make 12 held; 12 / 10 keeps 1, so 11 go into archive 2.
    EXPECT_EQ(history(), (Bytes{2, 0, 11, 0, 1, 0, 18, 0}));
}

TEST_F(Archive, AFullStoreArchivesBeforeTheNextEvent)
{
    gMaxNumEventsCached = 30;
    addEvents(30);
    addEvents(1);
    // The 31st event finds the store at its limit of 30. The archive runs first and takes 27,
    // leaving 28 .. 30, and then the new event is added as 31.
    EXPECT_EQ(history(), (Bytes{1, 0, 27, 0}));
    EXPECT_EQ(IKQLGetStartSeqNum(), 28u);
    EXPECT_EQ(IKQLGetEndSeqNum(), 31u);
}

TEST_F(Archive, ACopyThatFindsNoRoomIsTriedThreeTimes)
{
    addEvents(10);
    std::vector<std::pair<uint16_t, uint16_t>> nine;
    for (uint16_t n = 9; n >= 1; n--) {
        nine.push_back({n, 5});
        writeFile(archivePath("archive" + std::to_string(n) + ".xml.gz"), {1});
    }
    writeHistory(nine);
    // The arguments are the fault, how many copies pass before it strikes, and how many then fail:
    // none pass and three fail. A zero from SMFaultHit afterwards means that no armed failure is
    // left over.
    SMFaultArm(SM_FAULT_NO_SPACE, 0, 3);
    EXPECT_EQ(ArchiveKQLog(1), KQL_STATUS_FAILURE);
    EXPECT_EQ(SMFaultHit(SM_FAULT_NO_SPACE), 0) << "all three copies were tried";
    EXPECT_TRUE(fileExists(archivePath("archive1.xml.gz"))) << "fewer than ten files: nothing deleted";
    EXPECT_EQ(history().size(), 36u);
    EXPECT_EQ(IKQLGetStartSeqNum(), 1u) << "the store is untouched";
    EXPECT_FALSE(fileExists(runtimePath("archive.xml.gz")));
}

TEST_F(Archive, AFullDirectoryLosesItsOldestTenth)
{
    std::vector<std::pair<uint16_t, uint16_t>> files;
    for (uint16_t n = 25; n >= 1; n--) {
        files.push_back({n, 5});
        writeFile(archivePath("archive" + std::to_string(n) + ".xml.gz"), {1});
    }
    writeHistory(files);
    // The filler makes the directory full by itself, so the one-byte archives hardly matter to the
    // space count. The clean-up then goes by number of files: 25 / 10 removes 2, the oldest ones,
    // and the new archive becomes 26.
    writeFile(archivePath("filler"), Bytes(10485760, 0));
    addEvents(10);
    ASSERT_EQ(ArchiveKQLog(1), 0u);
    EXPECT_FALSE(fileExists(archivePath("archive1.xml.gz")));
    EXPECT_FALSE(fileExists(archivePath("archive2.xml.gz")));
    EXPECT_TRUE(fileExists(archivePath("archive3.xml.gz")));
    Bytes h = history();
    ASSERT_EQ(h.size(), 24u * 4) << "23 kept and the new one";
    EXPECT_EQ(kql_get_u16(h.data()), 26u);
    EXPECT_EQ(kql_get_u16(h.data() + h.size() - 4), 3u);
}

TEST_F(Archive, SpaceWarningsFollowTheFreeSpace)
{
    writeFile(archivePath("filler"), Bytes(10485760 - 3500000, 0));
    // With 3500000 bytes free, 300000 more would leave 3200000 and gives no notice, while 600000
    // would leave 2900000 and gives one. The return value is 1 in both cases, so the warning shows
    // only in the notices.
    EXPECT_EQ(VerifyPostArchiveSize(300000), 1);
    EXPECT_TRUE(takeNotices().empty());
    EXPECT_EQ(VerifyPostArchiveSize(600000), 1);
    auto notices = takeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].messageID, "RAC1287");
    EXPECT_EQ(notices[0].severity, 2);

    writeFile(archivePath("filler"), Bytes(10485760 - 2500000, 0));
    EXPECT_EQ(VerifyPostArchiveSize(600000), 1);
    notices = takeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].messageID, "RAC1287");
}

TEST_F(Archive, TheFallbackDropsATenth)
{
    addEvents(20);
    ASSERT_EQ(RearrangeCacheOnArchiveFailure(), 0u);
    // Two of the 20 events, 1 and 2, are dropped without being archived, which makes room when no
    // archive can be written.
    EXPECT_EQ(IKQLGetStartSeqNum(), 3u);
    auto notices = takeNotices();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().messageID, "LOG204");
    EXPECT_EQ(notices.back().firstArgument, "KQ Log archive failed.");
    Bytes eventLog = readStore("event.log");
    EXPECT_EQ(KQLRecSeqNumber(eventLog.data() + 4), 3u);
}

TEST_F(Archive, ExportRangesComeFromTheHistory)
{
    // The starting value 9 shows that both outputs are set to 0 when there is no history, not just
    // left alone.
    uint32_t start = 9, end = 9;
    EXPECT_EQ(GetStartEndArchiveFileNumbersForExport(&start, &end), 0u);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 0u);
    writeHistory({{7, 100}, {6, 200}, {5, 300}});
    EXPECT_EQ(GetStartEndArchiveFileNumbersForExport(&start, &end), 0u);
    EXPECT_EQ(start, 5u);
    EXPECT_EQ(end, 7u);
    // The limit is counted in events from the newest archive back: 100 + 200 = 300 fits in 350,
    // but adding archive 5 would make 600, so the range is 6 .. 7.
    EXPECT_EQ(GetArchiveNumbersForExport(350, &start, &end), 0u);
    EXPECT_EQ(start, 6u);
    EXPECT_EQ(end, 7u);
    EXPECT_EQ(GetArchiveNumbersForExport(50, &start, &end), 0u);
    EXPECT_EQ(start, 0u) << "not even the newest fits";
    // Two bytes can't be a whole four-byte entry, so the range query fails, while the clean-up
    // still succeeds by removing the file.
    writeFile(archivePath("history.log"), {1, 2});
    EXPECT_EQ(GetStartEndArchiveFileNumbersForExport(&start, &end), KQL_STATUS_FAILURE);
    EXPECT_EQ(CleanUpArchive(), 0u);
    EXPECT_FALSE(fileExists(archivePath("history.log"))) << "a corrupt history is deleted";
}

TEST_F(Archive, ALoadAfterAKillBeforeTheRewriteDoesNotArchiveTheEventsAgain)
{
    // An archive placed (file and history) without the rewrite of event.log
    // is what a kill between the two leaves.
    addEvents(20);
    ASSERT_EQ(ArchiveKQLog(0), 0u);
    ASSERT_EQ(history(), (Bytes{1, 0, 18, 0}));
    ASSERT_EQ(KQLRecSeqNumber(readStore("event.log").data() + 4), 1u) << "event.log not rewritten";

    reload();
    EXPECT_EQ(IKQLGetStartSeqNum(), 19u) << "the archived events are not held again";
    EXPECT_EQ(IKQLGetEndSeqNum(), 20u);
    // This reads the files, so the load must have taken 1 .. 18 out of event.log as well as out of
    // memory; otherwise they would be counted twice.
    expectEachOnce(20);

    // The next archive holds only what it took from the store.
    addEvents(30);
    ASSERT_EQ(ArchiveKQLog(1), 0u);
    expectEachOnce(50);
}

// A power cut between placing an archive and rewriting event.log, while the
// latest appends had not reached storage (KQL_DURABLE=0, or a pass whose sync
// had not run): event.log on storage ends before the archive's last event.
// What it holds of the archived events is still recognised, in the newest
// archive or an older one; the events appended after them are lost, not
// doubled, and numbering goes on after the archived events.
TEST_F(Archive, ArchivedEventsAreRecognisedWhenEventLogEndsBeforeTheArchivesLast)
{
    struct Case {
        const char *what;
        int archives;    // 1: archive1 holds 1 .. 18; 2: archive2 also 19 .. 20
        uint32_t kept;   // the records event.log still holds on storage: 1 .. kept
    };
    const Case cases[] = {
        {"the archive's first event only", 1, 1},
        {"most of the archive", 1, 17},
        {"up to the archive's last event", 1, 18},
        {"past the archive's last event", 1, 19},
        {"within the older archive", 2, 10},
        {"up to the older archive's last", 2, 18},
        {"within the newest archive", 2, 19},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(IKQLClearKQLog(), 0u);
        addEvents(20);
        for (int i = 0; i < c.archives; i++)
            ASSERT_EQ(ArchiveKQLog(0), 0u);
        const uint32_t archivedUpTo = IKQLGetStartSeqNum() - 1;
        ASSERT_EQ(archivedUpTo, c.archives == 1 ? 18u : 20u);
        Bytes log = readStore("event.log");
        size_t end = 4;
        for (uint32_t i = 0; i < c.kept; i++)
            end += KQLRecSize(log.data() + end);
        log.resize(end);
        writeStore("event.log", log);

        reload();
        const uint32_t held = std::max(archivedUpTo, c.kept);
        expectEachOnce(held);
        EXPECT_EQ(IKQLGetStartSeqNum(), archivedUpTo + 1) << "the archived events are not held again";
        EXPECT_EQ(IKQLGetEndSeqNum(), held);
        addEvents(1);
        EXPECT_EQ(IKQLGetEndSeqNum(), held + 1) << "the next event follows every number held";
        expectEachOnce(held + 1);
    }
}

// The archive writes local time; the events it holds are still recognised
// after the zone changed between the kill and the restart.
TEST_F(Archive, ArchivedEventsAreRecognisedWhateverTheTimeZone)
{
    const char *saved = std::getenv("TZ");
    const std::string before = saved != nullptr ? saved : "";
    struct Zones {
        const char *atArchive;
        const char *atLoad;
    };
    const Zones cases[] = {{"UTC0", "IST-5:30"}, {"HST10", "NZST-12"}, {"CET-1CEST,M3.5.0,M10.5.0/3", "UTC0"}};
    uint32_t events = 0;
    for (const Zones &zones : cases) {
        SCOPED_TRACE(std::string(zones.atArchive) + " to " + zones.atLoad);
        ::setenv("TZ", zones.atArchive, 1);
        ::tzset();
        addEvents(20);
        events += 20;
        ASSERT_EQ(ArchiveKQLog(0), 0u);
        const uint32_t archivedUpTo = IKQLGetStartSeqNum() - 1;
        ::setenv("TZ", zones.atLoad, 1);
        ::tzset();
        reload();
        EXPECT_EQ(IKQLGetStartSeqNum(), archivedUpTo + 1) << "the archived events are not held again";
        expectEachOnce(events);
    }
    if (saved != nullptr)
        ::setenv("TZ", before.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST_F(Archive, AStoreThatOnlyHeldArchivedEventsGoesOnAfterThem)
{
    // The counts fit a divisor, not a percentage: 20 / 10 keeps 2 events, and 20 / 100 rounds down
    // to 0.
    gPercentageEventsToRetain = 100;  // with 20 held, every event is archived
    addEvents(20);
    ASSERT_EQ(ArchiveKQLog(0), 0u);
    ASSERT_EQ(history(), (Bytes{1, 0, 20, 0}));
    reload();
    addEvents(3);
    // With nothing left to load, the numbering has to go on from the archive's last event, 20, and
    // not start again at 1.
    EXPECT_EQ(IKQLGetStartSeqNum(), 21u) << "new events never reuse archived numbers";
    expectEachOnce(23);
    reload();
    EXPECT_EQ(IKQLGetEndSeqNum(), 23u);
    gPercentageEventsToRetain = 10;
}

TEST_F(Archive, NumbersThatOnlyMatchByChanceAreNotTakenForArchived)
{
    // event.log started again from 1 (a lost file, say) while the archive
    // holds 1 .. 18 of other events: they are not the same events.
    addEvents(20);
    ASSERT_EQ(ArchiveKQLog(1), 0u);
    Bytes other;
    for (uint32_t seq = 1; seq <= 25; seq++) {
        Bytes record = eventRecord(seq, "TST002", "other");
        // The numbers 1 .. 18 overlap the archive, but message and timestamp differ. A load that
        // compared numbers alone would drop these events and start at 19.
        KQLRecSetTimestamp(record.data(), 1000 + seq);
        other.insert(other.end(), record.begin(), record.end());
    }
    writeStore("event.log", eventLogOf({other}));
    reload();
    EXPECT_EQ(IKQLGetStartSeqNum(), 1u);
    EXPECT_EQ(IKQLGetEndSeqNum(), 25u);
}

TEST_F(Archive, ARewriteThatFailsAfterThePlacedArchiveDropsNothingElse)
{
    // One failure leaves room for a retry to succeed; a hundred outlast the retries, so the
    // rewrite fails for good. Numbers run on from the first round to the second, which is why the
    // end is read from the engine and not fixed.
    for (uint32_t failures : {1u, 100u}) {
        SCOPED_TRACE("rewrite copies failing: " + std::to_string(failures));
        addEvents(20);
        // The archive file goes in; the copies of the event.log rewrite after
        // it find no room.
        SMFaultArm(SM_FAULT_NO_SPACE, 1, failures);
        if (ArchiveKQLog(1) != 0u)
            RearrangeCacheOnArchiveFailure();  // what every caller does
        // Failures may still be armed after the hundred-failure round and would hit the reload and
        // the archive below.
        SMFaultDisarm();
        const uint32_t end = IKQLGetEndSeqNum();
        EXPECT_EQ(IKQLGetStartSeqNum(), end - 1) << "only the archived events left the store";
        EXPECT_FALSE(logContains("eventCountToCleanUp"));
        reload();
        EXPECT_EQ(IKQLGetStartSeqNum(), end - 1);
        EXPECT_EQ(IKQLGetEndSeqNum(), end);
        expectEachOnce(end);
        ASSERT_EQ(ArchiveKQLog(1), 0u) << "and the next archive starts from a clean store";
        expectEachOnce(end);
    }
}

TEST_F(Archive, TheHistoryWorkFileFollowsNoPlantedLink)
{
    const std::string victim = root().path() + "/victim";
    // The mkdir result is not checked because the folder may already exist; if it is missing, the
    // symlink assertion fails. Opening a work file by this fixed name would follow the link and
    // overwrite the victim's 100 bytes.
    writeFile(victim, Bytes(100, 7));
    ::mkdir(resolve("/tmp").c_str(), 0777);
    ASSERT_EQ(::symlink(victim.c_str(), resolve("/tmp/history.log").c_str()), 0);
    addEvents(20);
    ASSERT_EQ(ArchiveKQLog(1), 0u);
    EXPECT_EQ(readFile(victim), Bytes(100, 7)) << "the linked file is untouched";
    EXPECT_EQ(history(), (Bytes{1, 0, 18, 0}));
    ASSERT_EQ(CleanUpArchive(), 0u);
    EXPECT_EQ(readFile(victim), Bytes(100, 7));
}

// Work files, and archive files when there is no history at all (a kill
// after a clear removed the history, before their files were gone), only
// take room: the next archive removes them. While a history exists, every
// archive file stays.
TEST_F(Archive, WorkFilesThatAKillLeftAreRemovedByTheNextArchive)
{
    const std::vector<std::string> stale = {"history.log.a1B2c3", "archive4.xml.gz.cpX9y8Z7", "archive7.xml.gz",
                                            "archive3.xml.gz"};
    const std::vector<std::string> kept = {"history.log.old", "notes.cp123456", "archive07.xml.gz",
                                           "archive99999.xml.gz"};
    for (const auto &name : stale)
        writeFile(archivePath(name), {1, 2, 3});
    for (const auto &name : kept)
        writeFile(archivePath(name), {1, 2, 3});
    addEvents(20);
    ASSERT_EQ(ArchiveKQLog(1), 0u);
    EXPECT_EQ(history(), (Bytes{1, 0, 18, 0}));
    for (const auto &name : stale)
        EXPECT_FALSE(fileExists(archivePath(name))) << name;
    for (const auto &name : kept)
        EXPECT_TRUE(fileExists(archivePath(name))) << name;
    EXPECT_TRUE(fileExists(archivePath("archive1.xml.gz")));

    // A history that does not name an archive file (a damaged entry) keeps it.
    writeFile(archivePath("archive8.xml.gz"), {1, 2, 3});
    addEvents(20);
    ASSERT_EQ(ArchiveKQLog(1), 0u);
    EXPECT_TRUE(fileExists(archivePath("archive8.xml.gz")));
}

// The archive's XML goes to its work file as it is written: when the runtime
// folder has no room for it, the archive fails, leaves no work file behind
// and keeps the store as it was; with room again the next one succeeds.
TEST_F(Archive, AnArchiveWhoseXmlFindsNoRoomChangesNothing)
{
    addEvents(300);
    const Bytes eventLog = readStore("event.log");
    const std::string dir = runtimePath("");
    // A mount needs an existing folder. The small file system takes the place of the runtime
    // folder only, so the archive folder and the store still have room, and the failure comes from
    // writing the XML.
    std::filesystem::create_directories(dir);
    const std::string why = mountPrivateTmpfs(dir, 16 * 1024);
    if (!why.empty())
        GTEST_SKIP() << "no small tmpfs over the runtime folder (" << why << ")";

    EXPECT_EQ(ArchiveKQLog(1), KQL_STATUS_FAILURE);
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "no work file is left";
    EXPECT_EQ(IKQLGetStartSeqNum(), 1u);
    EXPECT_EQ(readStore("event.log"), eventLog);
    EXPECT_FALSE(fileExists(archivePath("archive1.xml.gz")));
    EXPECT_FALSE(fileExists(archivePath("history.log")));
    EXPECT_EQ(IKQLGetPopStatus(), KQL_POP_STATUS_READY);

    // MNT_DETACH takes the mount away at once even if something still has it open, so the next
    // archive writes to the real folder again. It then moves 270 of the 300 events and keeps 30.
    ASSERT_EQ(::umount2(dir.c_str(), MNT_DETACH), 0);
    ASSERT_EQ(ArchiveKQLog(1), 0u);
    EXPECT_EQ(IKQLGetStartSeqNum(), 271u);
    expectEachOnce(300);
}

