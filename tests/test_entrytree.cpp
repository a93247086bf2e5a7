// The entry tree: entries made from records, read back, replaced, walked by
// sequence range, written to a file, and removed in chunks through the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "dbus/kqlentryinterface.hpp"
#include "dbus/kqlentrytree.h"
#include "platform/datacache.hpp"
#include "platform/onewaychannel.hpp"
#include "records/kqlstatus.h"
#include "tests/support/service_loop.hpp"
#include "tests/support/store_fixture.hpp"

using namespace kqltest;

namespace {

// Fixture for tests that share one entry cache. The functions under test are free functions that
// take no cache handle, so entries from one test would be seen by the next test in the process
// unless teardown empties the cache.
class EntryTree : public KqlTest {
protected:
    void TearDown() override
    {
        datacache_kqlentry_destroy();
        KqlTest::TearDown();
    }

    // An entry of the given size made straight in the cache.
    void makeEntry(uint32_t seq, uint16_t size, const std::string &comment = "")
    {
        // Goes through AddKQLEntry directly, so no binary record is involved and the size is just
        // the number passed in. The range tests depend on that to get round sums.
        KQLEntry_gen entry;
        entry.seqNumber(seq);
        entry.size(size);
        entry.severity(3);
        entry.category(4);
        entry.agentID(66);
        entry.messageID("TST001");
        KQLEntry_gen::AdditionalData data = {{"Message", "m" + std::to_string(seq)}};
        if (!comment.empty())
            data["Comment"] = comment;
        entry.additionalData(data);
        // A failed ASSERT in a void helper leaves only the helper. The calling test carries on and
        // fails later on its own counts.
        ASSERT_EQ(kqldbusmodel::KQLEntryInterface::AddKQLEntry(kqldbusmodel::kKQLEntryTreePath,
                                                               std::move(entry)),
                  0);
    }
};

}  // namespace

TEST_F(EntryTree, RecordsBecomeEntriesAndComeBack)
{
    Bytes record = eventRecord(42, "RAC1287", "fan failed", 1, 1, "Fan.Embedded.1");
    // The entry is then looked up by its object path, whose last part is the sequence number
    // padded with zeros to ten digits, so 42 becomes 0000000042.
    ASSERT_EQ(KQL_add_kql_entry(reinterpret_cast<KQLogEventHeader *>(record.data())), 0u);
    KQLEntry_gen entry;
    ASSERT_EQ(datacache_kqlentry_get_object(
                  "/com/zarvane/tamrel/kqlmanager/kqlentry/0000000042", entry),
              0);
    EXPECT_EQ(entry.additionalData().at("FQDD"), "Fan.Embedded.1");

    Bytes back(KQL_EVENT_BUF_SIZE);
    auto *out = reinterpret_cast<KQLogEventHeader *>(back.data());
    // One byte less than KQL_EVENT_BUF_SIZE must be refused and exactly that size accepted, so
    // callers have to offer a full event buffer.
    EXPECT_EQ(getKQLEntry(42, out, KQL_EVENT_BUF_SIZE - 1), KQL_STATUS_FAILURE);
    ASSERT_EQ(getKQLEntry(42, out, KQL_EVENT_BUF_SIZE), 0u);
    EXPECT_EQ(KQLRecSeqNumber(back.data()), 42u);
    EXPECT_EQ(KQLRecSize(back.data()), record.size());
    EXPECT_NE(getKQLEntry(43, out, KQL_EVENT_BUF_SIZE), 0u);

    Bytes shortRecord = record;
    // Only the size field in the header changes; the bytes behind it stay. A claimed size of 20 is
    // enough to make building the new entry fail, and by then the old one is already gone.
    KQLRecSetSize(shortRecord.data(), 20);
    EXPECT_EQ(setKQLEntry(42, reinterpret_cast<KQLogEventHeader *>(shortRecord.data())),
              KQL_STATUS_FAILURE);
    EXPECT_NE(datacache_kqlentry_get_object("/com/zarvane/tamrel/kqlmanager/kqlentry/0000000042", entry), 0)
        << "the old entry stays removed";
    EXPECT_TRUE(logContains("setKQLEntry: BuildKQLEntryInterface failed"));
}

TEST_F(EntryTree, RangeWalksCountAndSizeInSequenceOrder)
{
    // Entries go in from 13 down to 9, so the walk can't lean on insertion order. Entries 9 to 12
    // have size 100 and 13 has 400: the range 10 to 12 gives 300, while taking in 9 by mistake
    // would give 400 and taking in 13 would give 700.
    for (uint32_t seq = 13; seq >= 9; seq--)
        makeEntry(seq, seq == 9 ? 100 : (seq <= 12 ? 100 : 400));
    EXPECT_EQ(getAllKQLEntryTotalSize(10, 12), 300u);
    EXPECT_EQ(getAllKQLEntryTotalSize(100, 200), 0u);

    datacache_kqlentry_destroy();
    for (uint32_t seq = 10; seq <= 13; seq++)
        makeEntry(seq, 400);
    // The entry that reaches the limit is counted too: 400 + 400 = 800 is below 1000, and the
    // third brings 1200, hence 3. With 5000 all four fit at 1600, and with a limit of 1 the first
    // entry already ends the count.
    EXPECT_EQ(getEventCountBySize(10, 20, 1000), 3u);
    EXPECT_EQ(getEventCountBySize(10, 20, 5000), 4u);
    EXPECT_EQ(getEventCountBySize(11, 20, 1), 1u);
}

TEST_F(EntryTree, TheFileRewriteIsInOrderAndFailsOnAnUnconvertibleEntry)
{
    for (uint32_t seq : {3u, 1u, 2u})
        makeEntry(seq, 60);
    const std::string path = root().path() + "/rewrite";
    FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // The range ends at 4 although no such entry exists yet. A missing number is skipped and is
    // not a failure.
    EXPECT_EQ(rewriteAllKQLEntriesToFile(1, 4, file), 0u);
    std::fclose(file);
    Bytes written = readFile(path);
    std::vector<uint32_t> seqs;
    // Records lie back to back, so each record's own size leads to the next one. A size of zero
    // would keep this loop from ending.
    for (size_t offset = 0; offset < written.size(); offset += KQLRecSize(written.data() + offset))
        seqs.push_back(KQLRecSeqNumber(written.data() + offset));
    EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 2, 3}));

    // An entry that cannot be converted is never left out silently.
    makeEntry(4, 60, "not json");
    file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(rewriteAllKQLEntriesToFile(1, 4, file), KQL_STATUS_FAILURE);
    std::fclose(file);
    EXPECT_TRUE(logContains("rewriteAllKQLEntriesToFile: BuildEventHeaderFromEntry failed seq=4"));
}

TEST_F(EntryTree, RangeUpdatesAreDroppedWithoutALoop)
{
    // No ServiceLoop is created in this test. The Enter line proves that the call ran, which gives
    // the missing failure line below its meaning.
    setStartSequenceNumber(5);
    EXPECT_TRUE(logContains("setStartSequenceNumber Enter 5"));
    EXPECT_FALSE(logContains("OneWayChannel_Execute failed")) << "nothing is even posted";
}

TEST_F(EntryTree, BulkRemovalGoesFiftyPerLoopTurn)
{
    PrivateBus bus;
    ServiceLoop loop;
    ASSERT_TRUE(loop.waitServing(bus));
    // Makes 131 entries, 95 to 225. Removing 120 from 100 on takes 100 to 219 and leaves 95 to 99
    // and 220 to 225, which is 11.
    for (uint32_t seq = 95; seq <= 225; seq++)
        makeEntry(seq, 50);
    bulkRemoveKQLEntries(5, 0);
    EXPECT_FALSE(logContains("posting async removal of 0"));
    // The second argument is a count, not a last sequence number.
    bulkRemoveKQLEntries(100, 120);
    // The loop logs each chunk after removing it: wait for the last line too.
    ASSERT_TRUE(eventually([this] {
        return datacache_kqlentry_count() == 11 &&
               logContains("removing 20 entries at seq 200 (remaining after chunk: 0)");
    }));
    for (const char *chunk : {"removing 50 entries at seq 100 (remaining after chunk: 70)",
                              "removing 50 entries at seq 150 (remaining after chunk: 20)",
                              "removing 20 entries at seq 200 (remaining after chunk: 0)"})
        EXPECT_TRUE(logContains(chunk)) << chunk;
    KQLEntry_gen entry;
    // The neighbours on both sides of the removed range must survive: 99 just before it and 220
    // just after.
    EXPECT_EQ(datacache_kqlentry_get_object(BuildKQLEntryPath(99), entry), 0);
    EXPECT_EQ(datacache_kqlentry_get_object(BuildKQLEntryPath(220), entry), 0);
    EXPECT_NE(datacache_kqlentry_get_object(BuildKQLEntryPath(219), entry), 0);
}

namespace {

// Entries 1 .. n made straight in the cache.
void makeEntries(uint32_t first, uint32_t last)
{
    // Both ends are included. This is a free function because clearAndStoreAgain, a plain callback
    // without a fixture, needs it as well.
    for (uint32_t seq = first; seq <= last; seq++) {
        KQLEntry_gen entry;
        entry.seqNumber(seq);
        entry.size(40);
        entry.messageID("TST001");
        kqldbusmodel::KQLEntryInterface::AddKQLEntry(kqldbusmodel::kKQLEntryTreePath, std::move(entry));
    }
}

// Runs on the loop between two turns of a bulk removal: a clear, then the
// events stored after it, which reuse the sequence numbers.
int clearAndStoreAgain(void *, void *, uint32_t)
{
    clearKQLEntries();
    makeEntries(1, 120);
    return 0;
}

int markDone(void *, void *data, uint32_t)
{
    static_cast<std::atomic<bool> *>(data)->store(true);
    return 0;
}

// Waits until every callback posted so far, and those they post in turn up
// to `turns` deep, have run on the loop.
bool drainLoop(int turns)
{
    // Each round posts one marker and waits for it. A callback that posts its successor puts it
    // behind the current marker, so a chain needs one round per link.
    for (int i = 0; i < turns; i++) {
        std::atomic<bool> done{false};
        if (OneWayChannel_Execute(markDone, &done, sizeof done, 0) != 0)
            return false;
        if (!eventually([&] { return done.load(); }))
            return false;
    }
    return true;
}

}  // namespace

TEST_F(EntryTree, AClearCancelsTheRemovalsStillPending)
{
    PrivateBus bus;
    ServiceLoop loop;
    ASSERT_TRUE(loop.waitServing(bus));
    makeEntries(1, 300);
    // 300 entries at fifty a turn make six chunks, so the clear posted next runs while later
    // chunks are still due. The eight rounds of drainLoop cover them all.
    bulkRemoveKQLEntries(1, 300);
    ASSERT_EQ(OneWayChannel_Execute(clearAndStoreAgain, nullptr, 0, 0), 0);
    ASSERT_TRUE(drainLoop(8));
    // The new entries 1 to 120 lie inside the old range 1 to 300, so any chunk that outlived the
    // clear would delete some of them and lower this count.
    EXPECT_EQ(datacache_kqlentry_count(), 120u) << "the events stored after the clear stay";
    KQLEntry_gen entry;
    EXPECT_EQ(datacache_kqlentry_get_object(BuildKQLEntryPath(100), entry), 0);
}

TEST_F(EntryTree, ARemovalWithoutALoopStillRemovesTheEntries)
{
    // During the load no loop is registered yet; the archived entries must
    // not stay in the tree to be published later.
    makeEntries(1, 100);
    // Nothing is waited for here: with no loop to hand the work to, the removal must be complete
    // when the call returns.
    bulkRemoveKQLEntries(1, 60);
    EXPECT_EQ(datacache_kqlentry_count(), 40u);
    KQLEntry_gen entry;
    EXPECT_NE(datacache_kqlentry_get_object(BuildKQLEntryPath(60), entry), 0);
    EXPECT_EQ(datacache_kqlentry_get_object(BuildKQLEntryPath(61), entry), 0);
}

TEST_F(EntryTree, ARemovalNeverHoldsTheLoopBehindAReaderOfTheCache)
{
    PrivateBus bus;
    ServiceLoop loop;
    ASSERT_TRUE(loop.waitServing(bus));
    makeEntries(1, 100);
    // A reader walking the whole cache (as an export copying it does) holds
    // its lock until told to let go.
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread reader([&] {
        // The visitor blocks inside its first call. Once release is set, the remaining entries
        // pass without waiting.
        datacache_kqlentry_visit(kqldbusmodel::kKQLEntryTreePath, [&](const std::string &, const KQLEntry_gen &) {
            held.store(true);
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    bulkRemoveKQLEntries(1, 60);
    // A chunk that waited for the cache lock on the loop would keep the markers from running. This
    // is an EXPECT so that a failure still reaches the release and the join; destroying a joinable
    // thread ends the program.
    EXPECT_TRUE(drainLoop(4)) << "the loop goes on serving while the reader holds the cache";
    EXPECT_EQ(datacache_kqlentry_count(), 100u) << "nothing removed under the reader";
    release.store(true);
    reader.join();
    // The removal finishes on the loop some time after the reader lets go, so the count is polled.
    EXPECT_TRUE(eventually([] { return datacache_kqlentry_count() == 40; }))
        << "the removal is done once the cache is free";
    KQLEntry_gen entry;
    EXPECT_NE(datacache_kqlentry_get_object(BuildKQLEntryPath(60), entry), 0);
    EXPECT_EQ(datacache_kqlentry_get_object(BuildKQLEntryPath(61), entry), 0);
}
