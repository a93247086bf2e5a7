// Entry cache: creation, lookup in path order, property updates, removal of
// one entry or a subtree, and the publisher's notifications.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/datacache.hpp"

namespace {

// The final slash is part of the prefix: it keeps ".../kqlentryX/1" out of the tree.
const std::string kTree = "/com/zarvane/tamrel/kqlmanager/kqlentry/";

// The exact integer types matter, because the cache checks the type of each property as well as
// its value. RefusesBadProperties changes one entry of this map to show it.
KQLEntryPropertyMap properties(uint32_t seq, const std::string &id = "TST001")
{
    return {
        {"Size", uint16_t{36}},          {"Category", uint16_t{4}},
        {"SeqNumber", seq},              {"AgentID", uint16_t{66}},
        {"Severity", uint16_t{3}},       {"TlvCount", uint16_t{0}},
        {"MessageID", id},               {"Timestamp", uint64_t{1700000000}},
        {"AdditionalData", std::map<std::string, std::string>{{"Message", "hi"}}},
    };
}

// The padding to ten digits makes text order equal number order: 0000000007 sorts before
// 0000000042, where "42" would sort before "7". The buffer holds the ten digits and the
// terminating zero.
std::string pathOf(uint32_t seq)
{
    char digits[11];
    std::snprintf(digits, sizeof digits, "%010u", seq);
    return kTree + digits;
}

// Turns each notification into one line of text, so a test can compare the whole sequence with a
// list. A removal records only how many paths it covered, which shows whether a subtree went in
// one call or in several.
struct RecordingPublisher : KQLEntryPublisher {
    std::mutex mutex;
    std::vector<std::string> log;
    void entryAdded(const std::string &path) override { add("added " + path); }
    void entriesRemoved(const std::vector<std::string> &paths) override
    {
        add("removed " + std::to_string(paths.size()));
    }
    void entryChanged(const std::string &path, const std::string &property) override
    {
        add("changed " + path + " " + property);
    }
    // All three callbacks end here, and the lock allows them to come from different threads. The
    // tests read log directly, once their calls have returned.
    void add(std::string line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(std::move(line));
    }
};

class EntryCache : public ::testing::Test {
protected:
    // The cache and its publisher are reached through free functions and outlive a test object, so
    // both are reset here. Otherwise one test's entries would change the next one's counts.
    void TearDown() override
    {
        datacache_kqlentry_set_publisher(nullptr);
        datacache_kqlentry_destroy();
    }
};

}  // namespace

TEST_F(EntryCache, StoresEntriesAndListsThemInPathOrder)
{
    // Created out of order on purpose, so that the sorted result below cannot come from the order
    // of insertion.
    for (uint32_t seq : {42u, 7u, 1000u})
        datacache_kqlentry_create(pathOf(seq), properties(seq));
    // Shares the tree's text up to the slash. It must be missing from the listing under kTree but
    // counted under the empty prefix, which gives 3 and 4 entries.
    datacache_kqlentry_create("/com/zarvane/tamrel/kqlmanager/kqlentryX/1", properties(1));

    KQLEntry_gen entry;
    ASSERT_EQ(datacache_kqlentry_get_object(pathOf(42), entry), DATACACHE_OK);
    EXPECT_EQ(entry.seqNumber(), 42u);
    EXPECT_EQ(entry.messageID(), "TST001");
    EXPECT_EQ(entry.timestamp(), 1700000000u);
    EXPECT_EQ(entry.additionalData().at("Message"), "hi");
    EXPECT_EQ(datacache_kqlentry_get_object(pathOf(43), entry), DATACACHE_NOT_FOUND);

    std::map<std::string, KQLEntry_gen> below;
    datacache_kqlentry_get_map({}, below, kTree);
    std::vector<uint32_t> order;
    for (const auto &[path, e] : below)
        order.push_back(e.seqNumber());
    EXPECT_EQ(order, (std::vector<uint32_t>{7, 42, 1000}));

    std::map<std::string, KQLEntry_gen> all;
    datacache_kqlentry_get_map({}, all, "");
    EXPECT_EQ(all.size(), 4u);
}

TEST_F(EntryCache, RefusesBadProperties)
{
    auto wrongType = properties(1);
    // The value is still 36 and only the width differs, so it is the type that is refused.
    wrongType["Size"] = uint32_t{36};
    EXPECT_THROW(datacache_kqlentry_create(pathOf(1), wrongType), std::invalid_argument);
    auto unknown = properties(1);
    unknown["Colour"] = std::string("red");
    EXPECT_THROW(datacache_kqlentry_create(pathOf(1), unknown), std::invalid_argument);
    EXPECT_THROW(datacache_kqlentry_create("", properties(1)), std::invalid_argument);
    // A refused creation must leave nothing behind, not even an entry with some of its properties
    // set.
    EXPECT_EQ(datacache_kqlentry_count(), 0u);

    datacache_kqlentry_create(pathOf(1), properties(1));
    EXPECT_EQ(datacache_kqlentry_set_property(pathOf(1), "Severity", uint16_t{1}), DATACACHE_OK);
    // Changing a property reports a bad type by its return value, where creation throws. The
    // severity read back below is still 1, so the refused call changed nothing.
    EXPECT_EQ(datacache_kqlentry_set_property(pathOf(1), "Severity", std::string("1")),
              DATACACHE_BAD_PROPERTY);
    EXPECT_EQ(datacache_kqlentry_set_property(pathOf(2), "Severity", uint16_t{1}),
              DATACACHE_NOT_FOUND);
    KQLEntry_gen entry;
    datacache_kqlentry_get_object(pathOf(1), entry);
    EXPECT_EQ(entry.severity(), 1);
}

TEST_F(EntryCache, RemovesOneEntryOrTheTreeAndTellsThePublisher)
{
    auto publisher = std::make_shared<RecordingPublisher>();
    datacache_kqlentry_set_publisher(publisher);
    for (uint32_t seq = 1; seq <= 3; seq++)
        datacache_kqlentry_create(pathOf(seq), properties(seq));
    datacache_kqlentry_create("/com/zarvane/tamrel/kqlmanager/KQL", properties(0));
    datacache_kqlentry_set_property(pathOf(2), "AdditionalData",
                                    std::map<std::string, std::string>{{"Comment", "x"}});
    // The second removal finds nothing and must not notify either: the expected list has a single
    // "removed 1".
    EXPECT_EQ(datacache_kqlentry_remove(pathOf(1)), DATACACHE_OK);
    EXPECT_EQ(datacache_kqlentry_remove(pathOf(1)), DATACACHE_NOT_FOUND);
    // Here the path is the tree's prefix, not an entry. Entries 2 and 3 go together and are
    // announced once, as "removed 2", while .../KQL lies outside and stays.
    EXPECT_EQ(datacache_kqlentry_remove(kTree), DATACACHE_OK);
    EXPECT_EQ(datacache_kqlentry_count(), 1u) << "only the tree below the prefix goes";

    const std::vector<std::string> expected = {
        "added " + pathOf(1),
        "added " + pathOf(2),
        "added " + pathOf(3),
        "added /com/zarvane/tamrel/kqlmanager/KQL",
        "changed " + pathOf(2) + " AdditionalData",
        "removed 1",
        "removed 2",
    };
    // Compared right after the calls, with no wait, so each notification must have been delivered
    // by the time the call that caused it returns.
    EXPECT_EQ(publisher->log, expected);

    datacache_kqlentry_destroy();
    EXPECT_EQ(datacache_kqlentry_count(), 0u);
    EXPECT_EQ(publisher->log.size(), expected.size()) << "destroy tells nobody";
}

TEST_F(EntryCache, AcceptsCallsFromSeveralThreads)
{
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            for (uint32_t i = 0; i < 500; i++) {
                // Each thread works in its own range, thread 2 for instance from 2000 to 2499. No
                // two threads touch the same path, so the final count is predictable while the
                // cache itself is contended.
                uint32_t seq = t * 1000 + i;
                datacache_kqlentry_create(pathOf(seq), properties(seq));
                datacache_kqlentry_set_property(pathOf(seq), "Category", uint16_t{2});
                std::map<std::string, KQLEntry_gen> snapshot;
                // Whole-tree snapshots are taken now and then, while other threads add and remove
                // entries.
                if (i % 100 == 0)
                    datacache_kqlentry_get_map({}, snapshot, kTree);
                if (i % 2 == 0)
                    datacache_kqlentry_remove(pathOf(seq));
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    // Four threads create 500 entries each and remove the even ones, which leaves 4 times 250.
    EXPECT_EQ(datacache_kqlentry_count(), 1000u);
}

// The cache holds each entry's texts packed; what comes back must be the
// texts as given, whatever bytes they hold, and every copy must stand alone.
TEST_F(EntryCache, EntriesComeBackWithTheirTextsWhateverTheyHold)
{
    // The cases are no texts at all, an empty key with an empty value, zero bytes, a long text,
    // and bytes that are not UTF-8. The explicit length 4 is needed because a string built from
    // the literal alone would end at its first zero.
    const std::vector<std::map<std::string, std::string>> cases = {
        {},
        {{"", ""}},
        {{"Message", ""}, {"RawEventData", std::string("a\0b\0", 4)}},
        {{"PreviousSequenceOfLogs", std::string(3, '\0')}, {"Comment", std::string(5000, 'c')}},
        {{"Message", "\xff\xfe not UTF-8"}, {"MessageArguments", "[\"x\",\"y\"]"}, {"EvtSeqNum", "7"}},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        auto props = properties(static_cast<uint32_t>(i + 1));
        props["AdditionalData"] = cases[i];
        datacache_kqlentry_create(pathOf(static_cast<uint32_t>(i + 1)), props);
    }
    std::map<std::string, KQLEntry_gen> all;
    datacache_kqlentry_get_map({}, all, kTree);
    ASSERT_EQ(all.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        KQLEntry_gen one;
        ASSERT_EQ(datacache_kqlentry_get_object(pathOf(static_cast<uint32_t>(i + 1)), one), DATACACHE_OK);
        EXPECT_EQ(one.additionalData(), cases[i]) << "case " << i;
        // The same entry is checked by both ways out of the cache, the single lookup and the map,
        // and the two copies must also compare equal.
        EXPECT_EQ(all.at(pathOf(static_cast<uint32_t>(i + 1))).additionalData(), cases[i]) << "case " << i;
        EXPECT_EQ(one, all.at(pathOf(static_cast<uint32_t>(i + 1))));

        // A change to one copy reaches neither the cache nor other copies.
        KQLEntry_gen changed = one;
        auto data = changed.additionalData();
        data["Added"] = "z";
        changed.additionalData(data);
        EXPECT_FALSE(changed == one);
        KQLEntry_gen again;
        datacache_kqlentry_get_object(pathOf(static_cast<uint32_t>(i + 1)), again);
        EXPECT_EQ(again.additionalData(), cases[i]) << "case " << i;
        // A move has to carry the changed texts along, the added one included.
        KQLEntry_gen moved = std::move(changed);
        EXPECT_EQ(moved.additionalData().at("Added"), "z");
    }

    // A property change keeps the texts; a new AdditionalData replaces them.
    ASSERT_EQ(datacache_kqlentry_set_property(pathOf(5), "Severity", uint16_t{1}), DATACACHE_OK);
    KQLEntry_gen entry;
    datacache_kqlentry_get_object(pathOf(5), entry);
    EXPECT_EQ(entry.additionalData(), cases[4]);
    // Case 2 has no MessageArguments or EvtSeqNum, which entry 5 held until now, so equality shows
    // that the old map is replaced and not merged.
    ASSERT_EQ(datacache_kqlentry_set_property(pathOf(5), "AdditionalData", cases[2]), DATACACHE_OK);
    datacache_kqlentry_get_object(pathOf(5), entry);
    EXPECT_EQ(entry.additionalData(), cases[2]);
}

TEST_F(EntryCache, OneCopyReadFromSeveralThreadsAtOnce)
{
    auto props = properties(1);
    const std::map<std::string, std::string> data = {{"Message", std::string(200, 'm')}, {"FQDD", "Fan.1"}};
    props["AdditionalData"] = data;
    datacache_kqlentry_create(pathOf(1), props);
    for (int round = 0; round < 50; round++) {
        // A new copy in every round, so that the first call of additionalData on it is raced by
        // the four readers again and again.
        KQLEntry_gen shared;
        ASSERT_EQ(datacache_kqlentry_get_object(pathOf(1), shared), DATACACHE_OK);
        std::vector<std::thread> readers;
        // Sized in advance with one slot per thread, so the readers write to separate elements and
        // need no lock.
        std::vector<const void *> seen(4);
        for (int t = 0; t < 4; t++)
            readers.emplace_back([&, t] {
                // Keeps the address of the returned map, not its contents: equal contents could
                // still come from several maps, equal addresses cannot.
                seen[t] = &shared.additionalData();
                EXPECT_EQ(shared.additionalData(), data);
            });
        for (auto &reader : readers)
            reader.join();
        for (const void *address : seen)
            EXPECT_EQ(address, seen[0]) << "every reader sees the one map the copy built";
    }
}

// Paths of the entry tree and any other paths, listed and removed together
// in one path order, whatever the prefix.
TEST_F(EntryCache, TreeAndOtherPathsShareOnePathOrder)
{
    // Mixes padded 32-bit numbers, names that only resemble them and paths outside the tree, in no
    // sorted order. 4294967295 is the largest number that pathOf can produce.
    const std::vector<std::string> paths = {
        pathOf(7),
        pathOf(4294967295u),
        kTree + "0000000007x",          // sorts right after entry 7
        kTree + "9999999999",           // ten digits above 32 bits
        kTree + "abc",
        "/com/zarvane/tamrel/kqlmanager/KQL",
        "/com/zarvane/tamrel/kqlmanager/kqlentryX/1",
        pathOf(0),
        pathOf(42),
    };
    for (uint32_t i = 0; i < paths.size(); i++)
        datacache_kqlentry_create(paths[i], properties(i));
    // The prefixes need not end at a slash. kTree + "00000000" selects the entries 0, 7, 7x and
    // 42, and ".../kqlentr" takes in the tree and kqlentryX/1.
    for (const std::string &prefix : {std::string(), kTree, kTree + "00000000", kTree + "0000000007",
                                      std::string("/com/zarvane/tamrel/kqlmanager/kqlentr"), kTree + "9"}) {
        // The expected list comes from a plain filter and sort over the paths, independent of how
        // the cache stores them.
        std::vector<std::string> expected;
        for (const std::string &path : paths)
            if (path.compare(0, prefix.size(), prefix) == 0)
                expected.push_back(path);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(datacache_kqlentry_list_paths(prefix), expected) << "prefix " << prefix;
        std::map<std::string, KQLEntry_gen> below;
        datacache_kqlentry_get_map({}, below, prefix);
        std::vector<std::string> keys;
        for (const auto &[path, entry] : below)
            keys.push_back(path);
        EXPECT_EQ(keys, expected) << "prefix " << prefix;
    }
    for (uint32_t i = 0; i < paths.size(); i++) {
        KQLEntry_gen entry;
        ASSERT_EQ(datacache_kqlentry_get_object(paths[i], entry), DATACACHE_OK) << paths[i];
        // Entry i was created with sequence number i whatever its path says, so .../0000000007
        // holds 0. The number must come from the properties and not be derived from the path.
        EXPECT_EQ(entry.seqNumber(), i) << paths[i];
    }
    // Nine digits instead of ten. The path must not be read as the number 7 and remove that entry.
    EXPECT_EQ(datacache_kqlentry_remove(kTree + "000000007"), DATACACHE_NOT_FOUND) << "no entry at that path";
    EXPECT_EQ(datacache_kqlentry_remove(kTree), DATACACHE_OK);
    // Capital letters sort before small ones in byte order, which puts KQL ahead of kqlentryX.
    EXPECT_EQ(datacache_kqlentry_list_paths(""),
              (std::vector<std::string>{"/com/zarvane/tamrel/kqlmanager/KQL",
                                        "/com/zarvane/tamrel/kqlmanager/kqlentryX/1"}));
}
