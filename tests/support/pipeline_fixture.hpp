// Helpers for tests of event processing: events built by the real builder in
// full-size buffers, the records of event.log read back, the filter-cache
// file and event filters as an operator sets them, and the manager's signals
// seen on a private bus while the test thread plays the worker.
#ifndef KQL_TESTS_SUPPORT_PIPELINE_FIXTURE_HPP
#define KQL_TESTS_SUPPORT_PIPELINE_FIXTURE_HPP

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/ikqlglobals.h"
#include "engine/kqlalert.h"
#include "engine/kqlpipeline.h"
#include "platform/cfgstore.h"
#include "platform/kqlpaths.h"
#include "platform/sm.h"
#include "records/kqlogsupt.h"
#include "store/kqlfiles.h"
#include "tests/support/service_loop.hpp"
#include "tests/support/filter_cache.hpp"
#include "tests/support/store_fixture.hpp"

namespace kqltest {

// An event record in a 32768-byte buffer, as producers inside the service build them.
struct Event {
    // Zero-filled to the full size, so add() has room to append items in place after the record
    // was built.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(KQL_EVENT_BUF_SIZE, 0);

    // Builds the record in one go: message arguments are first packed into an item of the list,
    // then the list is handed to the builder with the other fields. An empty message or fqdd is
    // passed as null, meaning the text is absent and not merely empty. Failures are reported
    // through EXPECT, since a constructor cannot use ASSERT.
    explicit Event(const std::string &messageID, const std::string &message = "hello",
                   uint16_t agentID = 66, uint16_t category = 4, uint16_t severity = 3,
                   const std::string &fqdd = "", const std::vector<std::string> &args = {})
    {
        TLVList *list = nullptr;
        EXPECT_EQ(KQLOGSUPTCreateTLVList(&list), 0u);
        if (!args.empty()) {
            // Holds pointers into the strings of `args`, which outlive the packing call.
            std::vector<const char *> texts;
            for (const auto &a : args)
                texts.push_back(a.c_str());
            uint8_t packed[1024];
            // Goes in as the room in `packed` and comes back as the number of bytes used, which is
            // the item's length below.
            uint32_t size = sizeof packed;
            EXPECT_EQ(KQLOGSUPTBuildMsgArgsBuffer(texts.data(), static_cast<uint32_t>(texts.size()),
                                                  packed, &size),
                      0u);
            EXPECT_EQ(KQLOGSUPTAddTLVToList(TLV_TAG_KQL_MessageArgs, static_cast<uint16_t>(size),
                                            packed, list),
                      0u);
        }
        EXPECT_EQ(KQLOGSUPTCreateEvent(agentID, category, severity, messageID.c_str(),
                                       message.empty() ? nullptr : message.c_str(),
                                       fqdd.empty() ? nullptr : fqdd.c_str(), list, get(),
                                       KQL_EVENT_BUF_SIZE),
                  0u);
        KQLOGSUPTFreeTLVList(list);
    }
    KQLogEventHeader *get() { return reinterpret_cast<KQLogEventHeader *>(buffer.data()); }
    // Appends one item and returns the event, so calls can be chained. With withNul the terminator
    // is counted: "ab" is stored as 3 bytes, without it as 2, which lets a test build an item
    // whose text has no end mark.
    Event &add(uint16_t tag, const std::string &text, bool withNul = true)
    {
        EXPECT_EQ(KQLOGSUPTAddEventTLV(get(), KQL_EVENT_BUF_SIZE, tag,
                                       static_cast<uint16_t>(text.size() + (withNul ? 1 : 0)),
                                       text.c_str()),
                  0u);
        return *this;
    }
    Event &timestamp(int64_t t)
    {
        KQLRecSetTimestamp(get(), t);
        return *this;
    }
    std::vector<uint8_t> bytes() const
    {
        // The record's own size field says where it ends; the rest of the buffer is unused room
        // and is left out.
        return std::vector<uint8_t>(buffer.begin(), buffer.begin() + KQLRecSize(buffer.data()));
    }
};

// The value of the first item with the tag, or nothing.
inline std::optional<std::vector<uint8_t>> itemValue(const std::vector<uint8_t> &record, uint16_t tag)
{
    // The iterator gives each item's offset from the start of the record. The value is copied out,
    // so the result does not depend on the record's lifetime.
    KQLItemIter it;
    KQLItemIterInit(&it, record.data());
    uint32_t offset = 0;
    while (KQLItemIterNext(&it, &offset)) {
        if (KQLTlvTag(record.data() + offset) != tag)
            continue;
        const uint8_t *value = KQLTlvValue(record.data() + offset);
        return std::vector<uint8_t>(value, value + KQLTlvLength(record.data() + offset));
    }
    return std::nullopt;
}

inline std::string itemText(const std::vector<uint8_t> &record, uint16_t tag)
{
    auto value = itemValue(record, tag);
    if (!value)
        return "<none>";
    return std::string(reinterpret_cast<const char *>(value->data()),
                       strnlen(reinterpret_cast<const char *>(value->data()), value->size()));
}

inline std::optional<uint32_t> eventSeqNumber(const std::vector<uint8_t> &record)
{
    auto value = itemValue(record, TLV_TAG_KQL_EventSeqNumber);
    // An item of any length other than 4 bytes counts as no number, so kql_get_u32 never reads
    // beyond the value.
    if (!value || value->size() != 4)
        return std::nullopt;
    return kql_get_u32(value->data());
}

inline std::string messageIDOf(const std::vector<uint8_t> &record)
{
    // One byte more than the field, because an ID that fills the whole field still needs its NUL.
    char id[KQL_MSGID_FIELD_LEN + 1];
    KQLRecCopyMessageID(record.data(), id);
    return id;
}

// The engine keeps its counter, filter cache and switches in globals that outlive a test. SetUp
// therefore gives the counter and the aggregation switch known values, and TearDown releases what
// a test loaded, so that the order of tests does not matter.
class PipelineTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // As the load does: event.log with its version word, and comments.log.
        CheckEventLogFile();
        geventseqnumber = 1;
        gIsLoggingAggregationEnable = 0;
    }
    void TearDown() override
    {
        // The loop goes first because it serves on the bus; the client follows, and the bus daemon
        // last, so nobody loses its connection while still running.
        loop_.reset();
        client_.reset();
        bus_.reset();
        // Without the file the suppression table is emptied again.
        std::remove(resolve(KQL_SUPPRESSION_FILE).c_str());
        CreateEventSuppressionList();
        SMFreeMem(pgMsgIDEventFiltersCache);
        // The pointer and the count are cleared together: a later lookup must not walk freed
        // memory or trust an old count.
        pgMsgIDEventFiltersCache = nullptr;
        msgIDEventFiltersCount = 0;
        gIsLoggingAggregationEnable = 0;
        StoreTest::TearDown();
    }

    // "1": duplicates wanted, the filter is off.
    static void setDuplicateSwitch(const char *value)
    {
        ASSERT_EQ(CfgSetAttribute("Tamrel.Embedded.1#Logging.1#KQDuplicateEventEnable", value), 0u);
    }
    void loadFilterCache(const std::vector<FilterCacheEntry> &entries)
    {
        // The cache is built from the file, so the file has to be written first. Entries may be
        // given in any order, as filterCacheFile sorts them.
        writeFile(resolve(KQL_MSGID_FILTER_FILE), filterCacheFile(entries));
        ASSERT_EQ(BuildMsgIDEventFiltersCache(), 0u);
    }
    // An event filter as an operator sets it (prefix_category_severity).
    static void setEventFilter(const std::string &tuple, const std::string &actions,
                               const std::string &eventID = "")
    {
        // The tuple is appended directly to the root key. EventID is written only when given, so
        // otherwise the property is left as it was.
        const std::string path = std::string(KQL_EVENT_FILTER_ROOT) + tuple;
        ASSERT_EQ(CfgEnumAttribute_set_property(path.c_str(), "FilterActions", actions.c_str()), 0u);
        if (!eventID.empty()) {
            ASSERT_EQ(CfgEnumAttribute_set_property(path.c_str(), "EventID", eventID.c_str()), 0u);
        }
    }

    // The records of event.log, oldest first.
    std::vector<std::vector<uint8_t>> storedRecords() const
    {
        Bytes file = readStore("event.log");
        std::vector<std::vector<uint8_t>> records;
        // Starts behind the 4-byte version word and steps by each record's size: records of 300
        // and 200 bytes begin at 4 and 304, and the loop ends at 504.
        for (size_t offset = 4; offset + KQL_HDR_LEN <= file.size();) {
            uint16_t size = KQLRecSize(file.data() + offset);
            // A size below the header's would stall or misplace the walk, and one past the end
            // means a torn record. Either ends the list, so the caller gets the records before it.
            if (size < KQL_HDR_LEN || offset + size > file.size())
                break;
            records.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(offset),
                                 file.begin() + static_cast<std::ptrdiff_t>(offset + size));
            offset += size;
        }
        return records;
    }
    std::vector<std::string> storedIDs() const
    {
        std::vector<std::string> ids;
        for (const auto &r : storedRecords())
            ids.push_back(messageIDOf(r));
        return ids;
    }
    static int32_t counterAttribute()
    {
        // Preset to -1, so a failed read does not look like a real counter value.
        int32_t value = -1;
        EXPECT_EQ(CfgGetAttributeInt(KQL_EVENT_SEQUENCE_NUMBER_KEY, &value), 0u);
        return value;
    }

    // A private bus with the service loop serving it, and a client that
    // keeps the manager's signals.
    void startBus()
    {
        // The bus must come first, as its constructor publishes the address in the environment.
        // The client subscribes before the service loop starts, so that no early signal is missed.
        bus_ = std::make_unique<PrivateBus>();
        client_ = std::make_unique<BusClient>();
        client_->subscribe(std::string("type='signal',path='") + KQL_MANAGER_PATH + "'");
        loop_ = std::make_unique<ServiceLoop>();
        ASSERT_TRUE(loop_->waitServing(*bus_));
    }
    // Waits until the client holds `count` signals of that member.
    std::vector<EventSignal> waitSignals(const std::string &member, size_t count)
    {
        // EXPECT and not ASSERT, because this function returns a value: after a timeout the test
        // is marked failed but still gets the signals that did arrive.
        EXPECT_TRUE(client_->waitFor([&] { return client_->named(member).size() >= count; }))
            << member << ": " << client_->named(member).size() << " of " << count;
        return signals(member);
    }
    // Checks no count, so it also suits a test which expects that no signal was sent.
    std::vector<EventSignal> signals(const std::string &member)
    {
        client_->drain();
        std::vector<EventSignal> out;
        for (auto &r : client_->named(member))
            out.push_back(readEventSignal(r.message.get(), true));
        return out;
    }

    // Destroyed in reverse order of declaration, which is the same order TearDown uses: loop,
    // client, bus.
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<BusClient> client_;
    std::unique_ptr<ServiceLoop> loop_;
};

}  // namespace kqltest

#endif
