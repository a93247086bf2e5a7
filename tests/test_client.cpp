// Client submission: the in-process call that queues directly, the fixed
// notices, and the bus call through the real service loop and manager.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dbus/kqlserviceloop.h"
#include "engine/ikqlglobals.h"
#include "engine/ikqlthreads.h"
#include "records/kqlclient.h"
#include "records/kqlogsupt.h"
#include "tests/support/private_bus.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/test_root.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// The value keeps the payload byte for byte, embedded and trailing zeros included, so comparing
// two items also catches a missing or surplus terminator.
struct Item {
    uint16_t tag;
    std::string value;
    bool operator==(const Item &) const = default;
};

// The iterator gets a pointer and no buffer length, so the caller must know that a whole record
// lies there. Offsets count from the start of the record, not from its first item.
std::vector<Item> itemsOf(const uint8_t *record)
{
    std::vector<Item> items;
    KQLItemIter it;
    KQLItemIterInit(&it, record);
    uint32_t offset = 0;
    while (KQLItemIterNext(&it, &offset))
        items.push_back({KQLTlvTag(record + offset),
                         std::string(reinterpret_cast<const char *>(KQLTlvValue(record + offset)),
                                     KQLTlvLength(record + offset))});
    return items;
}

// An engine whose queue accepts commands but has no worker draining it, so
// that tests can take out exactly what was queued.
class QueueProbe : public kqltest::StoreTest {
protected:
    // The oldest queued command, removed from the queue; empty when none.
    Bytes takeCommand()
    {
        // Anything else in the returned batch is dropped with this vector, so a test that queues
        // two commands has to take the first before it submits the second.
        auto commands = takeCommands();
        return commands.empty() ? Bytes() : commands.front();
    }
};

// Packs values the way a MessageArgs item stores them: each value ends in a zero and one more zero
// closes the list. For {"a", "b"} that is a, 0, b, 0, 0, five bytes in all.
Item args(const std::vector<std::string> &values)
{
    std::string packed;
    for (const auto &v : values)
        packed += v + '\0';
    return {TLV_TAG_KQL_MessageArgs, packed + '\0'};
}

}  // namespace

TEST_F(QueueProbe, InProcessSubmissionQueuesTheRecord)
{
    ASSERT_EQ(KQLOGSubmitEvent(66, 4, 3, "LOG008", "", "x", nullptr), 0u);
    Bytes command = takeCommand();
    // Guards the raw header reads below, which would run off the end of a short or empty command.
    ASSERT_GE(command.size(), 4u + KQL_HDR_LEN);
    EXPECT_EQ(kql_get_u32(command.data()), KQ_LOG_EVENT_INSERT_EVENT);
    const uint8_t *record = command.data() + 4;
    // The five bytes beyond the record are the 4-byte command code in front and one zero byte
    // behind; the record's own size field counts neither.
    EXPECT_EQ(command.size(), KQLRecSize(record) + 5u);
    EXPECT_EQ(KQLRecAgentID(record), 66);
    EXPECT_EQ(KQLRecCategory(record), 4);
    EXPECT_EQ(KQLRecSeverity(record), 3);
    EXPECT_EQ(KQLRecSeqNumber(record), 0u);
    EXPECT_STREQ(KQLRecMessageIDPtr(record), "LOG008");
    EXPECT_EQ(itemsOf(record), (std::vector<Item>{args({"x"})}));

    // With neither strings nor a list, no argument item is made and the record is a bare header.
    // The 12-letter message ID is cut to 11 letters so that the field still ends in a zero.
    ASSERT_EQ(KQLOGSubmitEvent(66, 4, 3, "ABCDEFGHIJKL", nullptr, nullptr, nullptr), 0u);
    command = takeCommand();
    record = command.data() + 4;
    EXPECT_EQ(KQLRecSize(record), KQL_HDR_LEN);
    EXPECT_EQ(KQLRecTlvCount(record), 0u);
    // Both strings are built with an explicit length of 12 so that the closing zero takes part in
    // the comparison.
    EXPECT_EQ(std::string(KQLRecMessageIDPtr(record), 12), std::string("ABCDEFGHIJK\0", 12));

    EXPECT_EQ(KQLOGSubmitEvent(66, 4, 3, nullptr, nullptr, nullptr, nullptr),
              KQL_STATUS_NULL_OR_INVALID);
}

// The producer clears only the header it fills: over a heap whose fresh
// blocks hold garbage, the queued command must still be exactly the header,
// the items and one zero byte.
TEST_F(QueueProbe, QueuedCommandHoldsNoLeftoverHeapBytes)
{
    // With this glibc setting malloc fills fresh blocks with the complement of the value, 0xA5, so
    // a byte the producer forgets to write shows up as nonzero. It is switched off before the
    // first assertion, so a failed check can't leave it on for later tests.
    mallopt(M_PERTURB, 0x5A);
    uint32_t status = KQLOGSubmitEvent(66, 4, 3, "LOG008", "a", "b", nullptr);
    mallopt(M_PERTURB, 0);
    ASSERT_EQ(status, 0u);
    Bytes command = takeCommand();
    ASSERT_GE(command.size(), 4u + KQL_HDR_LEN + 1);
    const uint8_t *record = command.data() + 4;

    // Starts as all zeros, so header fields not set below are required to be zero in the queued
    // command too.
    Bytes expected(4 + KQL_HDR_LEN, 0);
    kql_put_u32(expected.data(), KQ_LOG_EVENT_INSERT_EVENT);
    uint8_t *header = expected.data() + 4;
    const Item packed = args({"a", "b"});
    // The size covers the header, the 4-byte tag and length prefix and the 5 value bytes, so
    // KQL_HDR_LEN + 9 here.
    KQLRecSetSize(header, static_cast<uint16_t>(KQL_HDR_LEN + 4 + packed.value.size()));
    KQLRecSetCategory(header, 4);
    KQLRecSetAgentID(header, 66);
    KQLRecSetSeverity(header, 3);
    // The time can't be predicted, so it is copied from the queued record; this test therefore
    // doesn't check it.
    KQLRecSetTimestamp(header, KQLRecTimestamp(record));
    KQLRecSetMessageID(header, "LOG008", 11);
    KQLRecSetTlvCount(header, 1);
    uint8_t tlv[4];
    kql_put_u16(tlv, packed.tag);
    kql_put_u16(tlv + 2, static_cast<uint16_t>(packed.value.size()));
    expected.insert(expected.end(), tlv, tlv + 4);
    expected.insert(expected.end(), packed.value.begin(), packed.value.end());
    expected.push_back(0);
    EXPECT_EQ(command, expected);
}

TEST_F(QueueProbe, CallerItemsFollowTheArguments)
{
    TLVList *list = nullptr;
    ASSERT_EQ(KQLOGSUPTCreateTLVList(&list), 0u);
    ASSERT_EQ(KQLOGSUPTAddTLVToList(TLV_TAG_KQL_Jobid, 5, "JID1", list), 0u);
    ASSERT_EQ(KQLOGSUPTAddTLVToList(TLV_TAG_KQL_FQDD, 3, "fq", list), 0u);
    ASSERT_EQ(KQLOGSubmitEvent(66, 4, 3, "SRV001", "a", "b", list), 0u);
    // The list remains the caller's to free. It goes before the command is read, so the queued
    // bytes must be a copy of their own.
    KQLOGSUPTFreeTLVList(list);
    Bytes command = takeCommand();
    // The tags are written as plain numbers, 15 for the job ID and 3 for the FQDD, which pins the
    // stored values as well as the order. The lengths 5 and 3 include the terminators.
    EXPECT_EQ(itemsOf(command.data() + 4),
              (std::vector<Item>{args({"a", "b"}), {15, std::string("JID1\0", 5)},
                                 {3, std::string("fq\0", 3)}}));
}

TEST_F(QueueProbe, FixedNoticesCarryTheirItems)
{
    IKQLSubmitKqlog("abc");
    Bytes command = takeCommand();
    ASSERT_FALSE(command.empty());
    EXPECT_STREQ(KQLRecMessageIDPtr(command.data() + 4), "RAC0312");
    EXPECT_EQ(KQLRecAgentID(command.data() + 4), 66);
    // The text appears twice, in two separate argument items: once wrapped in a sentence and once
    // as given.
    EXPECT_EQ(itemsOf(command.data() + 4),
              (std::vector<Item>{args({"this is test argument for msgid(abc)"}), args({"abc"})}));

    const std::string lines = "2024-01-01T00:00:00+0000 USR0030 login\n2024-01-01T00:01:00+0000 USR0032 out";
    // The length passed counts the terminator, which is why the expected item is the text plus
    // exactly one zero.
    IKQLSubmitAggregationKqlog(lines.c_str(), static_cast<uint32_t>(lines.size() + 1));
    command = takeCommand();
    const uint8_t *record = command.data() + 4;
    EXPECT_STREQ(KQLRecMessageIDPtr(record), "USR0036");
    EXPECT_EQ(KQLRecAgentID(record), 65);
    EXPECT_EQ(KQLRecCategory(record), 4);
    EXPECT_EQ(KQLRecSeverity(record), 3);
    EXPECT_EQ(itemsOf(record),
              (std::vector<Item>{args({"Tamrel.Embedded.1"}),
                                 {TLV_TAG_KQL_PreviousSequenceOfLogs, lines + '\0'}}));
}

TEST(ClientCalls, RefuseBeforeTouchingTheBus)
{
    // No bus is reachable here: refusals must come before any bus step.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/socket", 1);
    // Severity 4 gets its own status, while the same call with severity 3 gets as far as the bus
    // and fails with the general one. The difference shows that the severity check comes first.
    EXPECT_EQ(KQLOGCMNSubmitEvent(66, 4, 4, "TST001", "m", nullptr, nullptr), KQL_STATUS_BAD_SEVERITY);
    EXPECT_EQ(KQLOGCMNSubmitEvent(66, 4, 3, "TST001", "m", nullptr, nullptr), KQL_STATUS_FAILURE);
    EXPECT_EQ(AddEventsToKQLVAWithMsgArg("TST001", "m", nullptr, "arg", nullptr), KQL_STATUS_FAILURE);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");

    uint32_t oid = 0;
    EXPECT_EQ(KQLOGCMNGetKQLObjOID(&oid), 0);
    EXPECT_EQ(oid, 0x240u);
    EXPECT_EQ(KQLOGCMNGetKQLObjOID(nullptr), -1);
    EXPECT_EQ(IKQLIsManagedComponentPresent(), 1);
    EXPECT_EQ(IKQLCreateKQLogObj(), 0);
}

// The bus call against the real service loop and manager object, with the
// queue probed for what arrived.
class BusSubmission : public QueueProbe {
protected:
    // The loop runs in its own thread and takes the service name some time after the start, so a
    // test may submit only once the name is visible on the bus.
    void SetUp() override
    {
        QueueProbe::SetUp();
        bus_ = std::make_unique<kqltest::PrivateBus>();
        loop_ = std::thread([] { KQL_dbus_main_loop(); });
        ASSERT_TRUE(bus_->waitForName(KQL_SERVICE_NAME));
    }
    // Undoes the setup in reverse: the loop must be stopped and joined before the bus and the
    // store go away under it. The joinable check covers a setup that failed before the thread was
    // started.
    void TearDown() override
    {
        KQL_stop_dbus_loop();
        if (loop_.joinable())
            loop_.join();
        bus_.reset();
        QueueProbe::TearDown();
    }

    std::unique_ptr<kqltest::PrivateBus> bus_;
    std::thread loop_;
};

TEST_F(BusSubmission, TheQueuedRecordIsTheOneTheBuilderMakes)
{
    TLVList *list = nullptr;
    ASSERT_EQ(KQLOGSUPTCreateTLVList(&list), 0u);
    // Two arguments, one with quotes and one ending in a backslash, in the same packed form that
    // args() builds; they must arrive unchanged.
    const uint8_t argBytes[] = {'s', 'a', 'y', ' ', '"', 'h', 'i', '"', 0, 'b', '\\', 0, 0};
    ASSERT_EQ(KQLOGSUPTAddTLVToList(TLV_TAG_KQL_MessageArgs, sizeof argBytes, argBytes, list), 0u);
    ASSERT_EQ(KQLOGSUPTAddTLVToList(TLV_TAG_KQL_Jobid, 7, "JID_42", list), 0u);
    const uint8_t seq[] = {7, 0, 0, 0};
    ASSERT_EQ(KQLOGSUPTAddTLVToList(TLV_TAG_KQL_EventSeqNumber, 4, seq, list), 0u);
    ASSERT_EQ(KQLOGCMNSubmitEvent(66, 2, 1, "PSU0001", "Power & more", "PSU.Slot.1", list), 0u);

    Bytes expected(KQL_EVENT_BUF_SIZE);
    ASSERT_EQ(KQLOGSUPTCreateEvent(66, 2, 1, "PSU0001", "Power & more", "PSU.Slot.1", list,
                                   reinterpret_cast<KQLogEventHeader *>(expected.data()),
                                   KQL_EVENT_BUF_SIZE),
              0u);
    KQLOGSUPTFreeTLVList(list);

    Bytes command = takeCommand();
    ASSERT_FALSE(command.empty());
    const uint8_t *record = command.data() + 4;
    EXPECT_EQ(kql_get_u32(command.data()), KQ_LOG_EVENT_INSERT_EVENT);
    // Unlike the in-process call, this path adds no zero byte after the record, so the excess is 4
    // and not 5.
    EXPECT_EQ(command.size(), 4u + KQLRecSize(record)) << "only the record is queued";
    // The headers can't match as a whole, because the builder's record also holds the
    // sequence-number item, which changes its size and item count. These ten bytes are compared
    // raw, and other fields are checked one by one.
    EXPECT_EQ(Bytes(record + 2, record + 12), Bytes(expected.data() + 2, expected.data() + 12));
    EXPECT_NEAR(static_cast<double>(KQLRecTimestamp(record)),
                static_cast<double>(KQLRecTimestamp(expected.data())), 2.0);
    EXPECT_EQ(std::string(KQLRecMessageIDPtr(record)), "PSU0001");

    // The rebuilt record orders its items by key and leaves out what the
    // client does not send (the sequence-number item).
    auto got = itemsOf(record);
    auto want = itemsOf(expected.data());
    want.erase(std::remove_if(want.begin(), want.end(),
                              [](const Item &i) { return i.tag == TLV_TAG_KQL_EventSeqNumber; }),
               want.end());
    // The sort isn't stable, so this comparison relies on each tag occurring once per record.
    auto byTag = [](const Item &a, const Item &b) { return a.tag < b.tag; };
    std::sort(got.begin(), got.end(), byTag);
    std::sort(want.begin(), want.end(), byTag);
    EXPECT_EQ(got, want);
    // The two strings of the call become one item each, next to the arguments and the job ID from
    // the list.
    EXPECT_EQ(KQLRecTlvCount(record), 4u);
}

TEST_F(BusSubmission, ABareCommentIsRefusedByTheService)
{
    uint8_t buffer[KQL_EVENT_BUF_SIZE];
    auto *comment = reinterpret_cast<KQLogEventHeader *>(buffer);
    ASSERT_EQ(KQLOGSUPTCreateEventWithComment(1, "note", "root", comment, sizeof buffer), 0u);
    TLVList *list = nullptr;
    ASSERT_EQ(KQLOGSUPTCreateTLVList(&list), 0u);
    // The comment event is built only to obtain an encoded comment payload: its first item starts
    // at byte 36, and the value is copied from there into the list.
    ASSERT_EQ(KQLOGSUPTAddTLVToList(TLV_TAG_KQL_Comment, KQLTlvLength(buffer + 36),
                                    KQLTlvValue(buffer + 36), list),
              0u);
    EXPECT_EQ(KQLOGCMNSubmitEvent(66, 6, 3, "CMT001", nullptr, nullptr, list), KQL_STATUS_FAILURE);
    KQLOGSUPTFreeTLVList(list);
    // The refusal has to come before queuing, so a failed status with a command left behind would
    // still fail the test.
    EXPECT_TRUE(takeCommand().empty());
}

TEST_F(BusSubmission, VariadicArgumentsBecomeOneItem)
{
    TLVList *list = nullptr;
    ASSERT_EQ(KQLOGSUPTCreateTLVList(&list), 0u);
    // The null pointer ends the variadic arguments and must always be passed.
    ASSERT_EQ(AddEventsToKQLVAWithMsgArg("CFG001", "changed", list, "one", "two", nullptr), 0u);
    KQLOGSUPTFreeTLVList(list);
    Bytes command = takeCommand();
    ASSERT_FALSE(command.empty());
    const uint8_t *record = command.data() + 4;
    // The caller passes no agent, category or severity; the helper fills in 4, 5 and 3 itself.
    EXPECT_EQ(KQLRecAgentID(record), 4);
    EXPECT_EQ(KQLRecCategory(record), 5);
    EXPECT_EQ(KQLRecSeverity(record), 3);
    auto items = itemsOf(record);
    // Searches for single items because the record holds others too and their order isn't the
    // caller's.
    EXPECT_NE(std::find(items.begin(), items.end(), args({"one", "two"})), items.end());
    // No FQDD was given, yet the record carries tag 3 with "N/A" and its terminator, four bytes.
    EXPECT_NE(std::find(items.begin(), items.end(), Item{3, std::string("N/A\0", 4)}), items.end());
}
