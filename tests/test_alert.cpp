// Alert actions: the bitmask from the filter cache, the event filter and the
// PEF global control; the alert gates and the forwarding decision seen on a
// private bus; the syslog line; the GetAlertBitMask method; the filter-cache
// file as the load and the daemon take it.
#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/kqlalert.h"
#include "engine/kqlalertmask.hpp"
#include "platform/cfgclient.h"
#include "platform/cfgclient.hpp"
#include "platform/cfgstore.h"
#include "platform/kqlpaths.h"
#include "platform/sm.h"
#include "records/kqlogrecord.h"
#include "records/kqlogsupt.h"
#include "records/kqlstatus.h"
#include "tests/support/filter_cache.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/service_loop.hpp"
#include "tests/support/test_root.hpp"

namespace {

using namespace std::chrono_literals;

using kqltest::FilterCacheEntry;
using kqltest::filterCacheFile;

// An event in a full-size record buffer.
struct Event {
    // The buffer has the full event size, so a test can add items to the record after it is built.
    // It starts zeroed.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(KQL_EVENT_BUF_SIZE, 0);
    KQLogEventHeader *get() { return reinterpret_cast<KQLogEventHeader *>(buffer.data()); }

    Event(const char *messageID, uint16_t category, uint16_t severity,
          const char *message = "Something happened.")
    {
        EXPECT_EQ(KQLOGSUPTCreateEvent(66, 1, 1, messageID, message, nullptr, nullptr, get(),
                                       KQL_EVENT_BUF_SIZE),
                  0u);
        // Set directly, so that values without a name can be tried as well.
        KQLRecSetCategory(get(), category);
        KQLRecSetSeverity(get(), severity);
    }
};

struct SyslogLine {
    int priority;
    std::string text;
};

// The line is copied into a string, so the writer's pointer is not needed after the call. context
// is the vector that SetUp registers.
void captureLine(int priority, const char *line, void *context)
{
    static_cast<std::vector<SyslogLine> *>(context)->push_back({priority, line});
}

class AlertTest : public kqltest::KqlTest {
protected:
    void SetUp() override
    {
        KqlTest::SetUp();
        // From here on the syslog lines land in lines_, so a test can count and compare them
        // without a system logger.
        KQLSetSyslogWriter(captureLine, &lines_);
    }
    void TearDown() override
    {
        // The writer is taken away before lines_ is destroyed, as it holds a pointer to it.
        KQLSetSyslogWriter(nullptr, nullptr);
        // The filter cache is a global of the engine. It is freed, and its pointer and count are
        // reset together, so that the next test starts with an empty cache.
        SMFreeMem(pgMsgIDEventFiltersCache);
        pgMsgIDEventFiltersCache = nullptr;
        msgIDEventFiltersCount = 0;
        KqlTest::TearDown();
    }

    void loadCache(const std::vector<FilterCacheEntry> &entries)
    {
        kqltest::writeFile(resolve(KQL_MSGID_FILTER_FILE), filterCacheFile(entries));
        // An ASSERT in a helper leaves only the helper; the test that called it goes on with the
        // failure recorded.
        ASSERT_EQ(BuildMsgIDEventFiltersCache(), 0u);
    }
    // An event filter as an operator sets it with kqlcfg set-prop.
    static void setFilter(const std::string &tuple, const std::string &actions,
                          const std::string &eventID = "", const std::string &pefIndex = "")
    {
        const std::string path = std::string(KQL_EVENT_FILTER_ROOT) + tuple;
        ASSERT_EQ(CfgEnumAttribute_set_property(path.c_str(), "FilterActions", actions.c_str()), 0u);
        // An empty argument leaves the property as it is. A value set earlier for the same tuple
        // therefore stays, unless the test deletes it.
        if (!eventID.empty()) {
            ASSERT_EQ(CfgEnumAttribute_set_property(path.c_str(), "EventID", eventID.c_str()), 0u);
        }
        if (!pefIndex.empty()) {
            ASSERT_EQ(CfgEnumAttribute_set_property(path.c_str(), "PEFIndex", pefIndex.c_str()), 0u);
        }
    }
    static void setPefControl(uint8_t control)
    {
        ASSERT_EQ(CfgSetAttributeBin(KQL_PEF_GLOBAL_CONTROL_KEY, &control, 1), 0u);
        // The engine works with a cached copy of the control byte, so writing the store is not
        // enough; the copy is refreshed and then checked.
        CachePefGlobalControl();
        ASSERT_EQ(GetPefGlobalControl(), control);
    }
    static void setAlerts(const char *value)
    {
        ASSERT_EQ(CfgEnumAttribute_set_property(KQL_ALERT_ENABLE_OBJECT, "CurrentValue", value), 0u);
    }
    static void setFeature(const char *key, const char *value)
    {
        ASSERT_EQ(CfgSetAttributeEnum(key, value), 0u);
    }
    // The item's own filterActions stays 0x0001. Expected masks with more bits than that show that
    // the actions come from the event filter, and that the item adds only the permission.
    static MsgIDEventFilterItem item(uint32_t permitted)
    {
        MsgIDEventFilterItem it{};
        kql_put_u32(&it.filterActions, 0x0001);
        kql_put_u32(&it.permittedFilterActions, permitted);
        return it;
    }

    std::vector<SyslogLine> lines_;
};

// --- the alert bitmask and event ID ---

TEST_F(AlertTest, BitmaskFromFilterPefControlAndPermission)
{
    struct Case {
        const char *name;
        uint8_t control;
        const char *pefIndex;  // "" leaves the property out (not a PEF filter)
        const char *actions;
        uint32_t permitted;
        uint32_t expected;
    };
    // With no enables, a PEF filter loses the bits 0x40E4: 0xFFFF becomes 0xBF1B. Each enable
    // gives some back: 0x02 keeps 0x0020, 0x04 keeps 0x0080, 0x08 keeps 0x4000, and 0x01 keeps
    // 0x0004 and 0x4000. An index of 0xFF or none at all leaves the filter untouched. The
    // permission is applied as a plain AND, so 0x0109 with 0x0101 gives 0x0101. The actions "264"
    // are decimal for 0x0108.
    const std::vector<Case> cases = {
        {"all enables off, PEF filter", 0x00, "3", "0xFFFF", 0xFFFF, 0xBF1B},
        {"all enables off, not a PEF filter", 0x00, "0xFF", "0xFFFF", 0xFFFF, 0xFFFF},
        {"index property absent", 0x00, "", "0xFFFF", 0xFFFF, 0xFFFF},
        {"power cycle only keeps bit 14", 0x08, "3", "0x4004", 0xFFFF, 0x4000},
        {"alert only keeps both", 0x01, "3", "0x4004", 0xFFFF, 0x4004},
        {"power down only", 0x02, "0", "0x00E4", 0xFFFF, 0x0020},
        {"reset only", 0x04, "0", "0x00E4", 0xFFFF, 0x0080},
        {"all enables on", 0x0F, "3", "0xFFFF", 0xFFFF, 0xFFFF},
        {"permission masks the filter", 0x0F, "0xFF", "0x0109", 0x0101, 0x0101},
        {"filter without ACTION_LOG is not stored", 0x0F, "0xFF", "264", 0xFFFF, 0x0108},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setPefControl(c.control);
        const std::string path = std::string(KQL_EVENT_FILTER_ROOT) + "USR_4_3";
        // Every case uses the same filter key, and setFilter skips an empty index, so the index of
        // the case before has to be removed here.
        CfgEnumAttribute_delete_property(path.c_str(), "PEFIndex");
        setFilter("USR_4_3", c.actions, "1234", c.pefIndex);
        Event event("USR0030", 4, 3);
        MsgIDEventFilterItem it = item(c.permitted);
        uint32_t eventID = 0;
        EXPECT_EQ(GetAlertBitMaskAndEventID(event.get(), &it, &eventID), c.expected);
        EXPECT_EQ(eventID, 1234u);
    }
}

TEST_F(AlertTest, WithoutAUsableFilterOnlyAPermittedLogBitRemains)
{
    // The only usable filter of the three; the next two fail on their actions and on their index.
    setFilter("USR_4_3", "0xFFFF", "77");
    setFilter("RAC_4_3", "twelve");             // not a number
    setFilter("PSU_4_3", "0xFFFF", "1", "256");  // index out of range
    struct Case {
        const char *messageID;
        uint16_t category;
        uint16_t severity;
        uint32_t permitted;
        uint32_t expected;
    };
    // Without a usable filter the result is the permission ANDed with the log bit 0x0001: a
    // permission of 0xFFFF leaves 0x0001 and 0xFFFE leaves nothing.
    const std::vector<Case> cases = {
        {"USR0030", 4, 2, 0xFFFF, 0x0001},  // another severity: another filter key
        {"USR0030", 5, 3, 0xFFFE, 0x0000},  // no filter, storing not permitted
        {"RAC1287", 4, 3, 0xFFFF, 0x0001},
        {"PSU0001", 4, 3, 0xFFFF, 0x0001},
        {"USR0030", 4, 3, 0x0101, 0x0101},  // the filter applies
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.messageID) + " " + std::to_string(c.category) + " " +
                     std::to_string(c.severity));
        Event event(c.messageID, c.category, c.severity);
        MsgIDEventFilterItem it = item(c.permitted);
        // A value no filter holds, so that an event ID left unwritten can be told from one that
        // was set.
        uint32_t eventID = 0xABCD;
        EXPECT_EQ(GetAlertBitMaskAndEventID(event.get(), &it, &eventID), c.expected);
        EXPECT_EQ(eventID, c.expected == 0x0101 ? 77u : 0xABCDu) << "written only from a filter";
    }
    // A record whose message ID has no prefix cannot have a filter.
    Event event("USR0030", 4, 3);
    KQLRecSetMessageID(event.get(), "9USR", 11);
    MsgIDEventFilterItem it = item(0xFFFF);
    // The event ID pointer may be null when the caller wants only the mask.
    EXPECT_EQ(GetAlertBitMaskAndEventID(event.get(), &it, nullptr), 0x0001u);
}

TEST_F(AlertTest, FilterKeyIsRootPrefixCategoryAndSeverity)
{
    // The two prefixes share their first three letters. Different results for them show that the
    // key takes all the letters before the digits and not a fixed number of them.
    setFilter("SWCX_2_1", "0x0011", "0x10");
    setFilter("SWC_2_1", "0x0003", "0x20");
    MsgIDEventFilterItem it = item(0xFFFF);
    uint32_t eventID = 0;
    Event four("SWCX0001", 2, 1);
    EXPECT_EQ(GetAlertBitMaskAndEventID(four.get(), &it, &eventID), 0x0011u);
    // The event ID was given as "0x10", so hexadecimal text is read as well as the decimal "1234"
    // used above.
    EXPECT_EQ(eventID, 0x10u);
    Event three("SWC0001", 2, 1);
    EXPECT_EQ(GetAlertBitMaskAndEventID(three.get(), &it, &eventID), 0x0003u);
    EXPECT_EQ(eventID, 0x20u);
}

// --- configuration switches ---

TEST_F(AlertTest, AlertEnableIsOffOnlyForAnExactDisabledPrefix)
{
    // 7 is neither on nor off, so a setting that was not written would fail the check.
    uint8_t setting = 7;
    GetCurrentAlertEnableSetting(&setting);
    EXPECT_EQ(setting, 1) << "unreadable means on";
    // The comparison is by prefix and respects case: "Disabled (by policy)" switches alerts off,
    // while "disabled" and a leading blank leave them on.
    for (const auto &[value, expected] : std::vector<std::pair<const char *, uint8_t>>{
             {"Disabled", 0}, {"Disabled (by policy)", 0}, {"disabled", 1}, {"DISABLED", 1},
             {"Enabled", 1}, {" Disabled", 1}}) {
        setAlerts(value);
        setting = 7;
        GetCurrentAlertEnableSetting(&setting);
        EXPECT_EQ(setting, expected) << value;
    }
}

TEST_F(AlertTest, ObjectKeyIsEnabledUnlessDisabledInAnyCaseOrUnreadable)
{
    // A missing key counts as disabled here, the reverse of the alert enable above, which is on
    // when it cannot be read.
    EXPECT_EQ(IsObjKeyEnabled(KQL_REPLICATION_KEY), 0) << "missing";
    EXPECT_EQ(IsObjKeyEnabled(nullptr), 0);
    // Here case does not matter, and the value need only begin with the word: "DISABLEDX" is off.
    // "Disable" is one letter short and so counts as enabled, as does an empty value.
    for (const auto &[value, expected] : std::vector<std::pair<const char *, uint8_t>>{
             {"Disabled", 0}, {"disabled", 0}, {"DISABLEDX", 0}, {"Enabled", 1}, {"", 1},
             {"Disable", 1}}) {
        setFeature(KQL_REPLICATION_KEY, value);
        EXPECT_EQ(IsObjKeyEnabled(KQL_REPLICATION_KEY), expected) << '"' << value << '"';
    }
    // An event filter has fields but no current value.
    setFilter("USR_4_3", "1");
    EXPECT_EQ(IsObjKeyEnabled((std::string(KQL_EVENT_FILTER_ROOT) + "USR_4_3").c_str()), 0);
}

// --- the gates ---

TEST_F(AlertTest, GatesFollowTheAlertEnable)
{
    // Both features are off for the whole table, so the first case shows that they do not clear
    // their bits while alerts are enabled.
    setFeature(KQL_REPLICATION_KEY, "Disabled");
    setFeature(KQL_HOST_SNMP_ALERT_KEY, "Disabled");
    struct Case {
        const char *alerts;
        uint32_t mask;
        uint32_t expected;
        size_t syslogLines;
    };
    // Disabling alerts clears the bits 0x1608, so 0x5FFF becomes 0x49F7 and 0x010A becomes 0x0102.
    // The syslog bit 0x0100 stays in the mask, yet no line is written: the line needs both the bit
    // and the enable.
    const std::vector<Case> cases = {
        {"Enabled", 0x5FFF, 0x5FFF, 1},  // a disabled attribute does not clear OS log or SNMP
        {"Disabled", 0x5FFF, 0x49F7, 0},  // WS, OS log, Redfish and SNMP cleared; syslog kept
        {"Disabled", 0x0108, 0x0100, 0},
        {"Disabled", 0x010A, 0x0102, 0},
        {"Enabled", 0x0001, 0x0001, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.alerts) + " " + std::to_string(c.mask));
        setAlerts(c.alerts);
        lines_.clear();
        Event event("USR0030", 4, 3);
        EXPECT_EQ(ApplyAlertGates(event.get(), c.mask), c.expected);
        EXPECT_EQ(lines_.size(), c.syslogLines);
    }
    setFeature(KQL_REPLICATION_KEY, "Enabled");
    setFeature(KQL_HOST_SNMP_ALERT_KEY, "Enabled");
    setAlerts("Enabled");
    Event event("USR0030", 4, 3);
    // With the features switched on the mask is the same as before; the difference can be seen
    // only in the debug log.
    EXPECT_EQ(ApplyAlertGates(event.get(), ACTION_OS_LOG | ACTION_SNMP_TRAP),
              ACTION_OS_LOG | ACTION_SNMP_TRAP);
    EXPECT_TRUE(logContains("OS log replication enabled"));
    EXPECT_TRUE(logContains("host SNMP alert enabled"));
}

TEST_F(AlertTest, RemoteSupportBitOnlyForItsCategoriesSeveritiesAndWithAutoCollection)
{
    // The empty value stands for a key that was never written, so it has to come first: once a
    // later round has set the key, nothing in the loop removes it.
    for (const char *collection : {"", "Enabled", "Disabled"}) {
        if (*collection != '\0')
            setFeature(KQL_AUTO_COLLECTION_KEY, collection);
        // The ranges reach beyond the categories and severities that qualify, so the refusals on
        // both sides are tried too.
        for (uint16_t category = 0; category <= 6; category++) {
            for (uint16_t severity = 0; severity <= 3; severity++) {
                for (const char *alerts : {"Enabled", "Disabled"}) {
                    setAlerts(alerts);
                    Event event("USR0030", category, severity);
                    // The alert enable is left out on purpose: the bit depends on the collection
                    // setting, the category and the severity, and must come out the same with
                    // alerts on or off.
                    bool wanted = std::string(collection) == "Enabled" &&
                                  (category == 1 || category == 2 || category == 4 || category == 5) &&
                                  (severity == 1 || severity == 2);
                    // The bit is always set on the way in, so the gate's work here is to keep it
                    // or clear it. The log bit must survive either way.
                    EXPECT_EQ(ApplyAlertGates(event.get(), HELVORA_MONITORING | ACTION_LOG),
                              wanted ? HELVORA_MONITORING | ACTION_LOG : ACTION_LOG)
                        << "collection '" << collection << "' category " << category
                        << " severity " << severity << " alerts " << alerts;
                }
            }
        }
    }
}

// --- the syslog line ---

TEST_F(AlertTest, SyslogLineTextAndPriority)
{
    struct Case {
        uint16_t category;
        uint16_t severity;
        const char *message;  // null: no Message item
        const char *line;
        int priority;
    };
    // A known category is written by name with a comma after it, an unknown one as its number
    // without a comma. A severity without a name is also written as a number and gets LOG_ERR, the
    // priority of a critical event. Without a Message item the line ends after the message ID and
    // its comma.
    const std::vector<Case> cases = {
        {4, 3, "User root logged in.",
         "Informational, Category: Audit, MessageID: USR0030, Message: User root logged in.", LOG_INFO},
        {1, 2, "Fan 1 is slow.", "Warning, Category: System Health, MessageID: USR0030, Message: Fan 1 is slow.",
         LOG_WARNING},
        {2, 1, "Disk failed.", "Critical, Category: Storage, MessageID: USR0030, Message: Disk failed.",
         LOG_ERR},
        {0, 3, "x", "Informational, Category: 0 MessageID: USR0030, Message: x", LOG_INFO},
        {9, 0, "x", "0, Category: 9 MessageID: USR0030, Message: x", LOG_ERR},
        {5, 7, "x", "7, Category: Configuration, MessageID: USR0030, Message: x", LOG_ERR},
        {6, 3, nullptr, "Informational, Category: Work Notes, MessageID: USR0030, ", LOG_INFO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        lines_.clear();
        Event event("USR0030", c.category, c.severity, c.message != nullptr ? c.message : "x");
        if (c.message == nullptr) {
            // A record without items.
            KQLRecSetSize(event.get(), KQL_HDR_LEN);
            // The item count must agree with the shortened size, or a reader of the record would
            // look for items that are no longer part of it.
            KQLRecSetTlvCount(event.get(), 0);
        }
        AddToSyslog(event.get());
        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_EQ(lines_[0].text, c.line);
        EXPECT_EQ(lines_[0].priority, c.priority);
        EXPECT_EQ(GetSysLogSeverity(c.severity), c.priority);
    }
}

TEST_F(AlertTest, SyslogLineIsCutAt1023CharactersAndReadsNoFurtherThanItsItem)
{
    Event event("RAC1287", 4, 3);
    // Cuts the record back to its header, so that the item added below is its only Message item.
    KQLRecSetSize(event.get(), KQL_HDR_LEN);
    KQLRecSetTlvCount(event.get(), 0);
    std::string longText(2000, 'm');
    // The terminator is counted in the item's length, which is 2001 here.
    longText += '\0';
    ASSERT_EQ(KQLOGSUPTAddEventTLV(event.get(), KQL_EVENT_BUF_SIZE, TLV_TAG_KQL_Message,
                                   static_cast<uint16_t>(longText.size()), longText.data()),
              0u);
    AddToSyslog(event.get());
    ASSERT_EQ(lines_.size(), 1u);
    const std::string head = "Informational, Category: Audit, MessageID: RAC1287, Message: ";
    EXPECT_EQ(lines_[0].text.size(), 1023u);
    // The head takes 61 characters, which leaves 962 for the message.
    EXPECT_EQ(lines_[0].text, head + std::string(1023 - head.size(), 'm'));

    // The cut splits neither an entity reference nor a UTF-8 character.
    const size_t room = 1023 - head.size();
    // The first unit is five bytes long and the second three bytes in UTF-8, so neither fits into
    // the two bytes that the text below leaves free.
    for (const std::string unit : {"&amp;", "\u20ac"}) {
        SCOPED_TRACE(unit);
        lines_.clear();
        Event split("RAC1287", 4, 3);
        KQLRecSetSize(split.get(), KQL_HDR_LEN);
        KQLRecSetTlvCount(split.get(), 0);
        // 960 letters follow the head, and the unit would begin at character 1021 of 1023. It has
        // to be dropped whole, so the line ends two characters below the limit instead of with a
        // piece of the unit.
        const std::string text = std::string(room - 2, 'm') + unit + std::string(20, 'm') + '\0';
        ASSERT_EQ(KQLOGSUPTAddEventTLV(split.get(), KQL_EVENT_BUF_SIZE, TLV_TAG_KQL_Message,
                                       static_cast<uint16_t>(text.size()), text.data()),
                  0u);
        AddToSyslog(split.get());
        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_EQ(lines_[0].text, head + std::string(room - 2, 'm'));
    }

    // A Message item without its NUL ends at the item, not at the next byte.
    lines_.clear();
    Event unterminated("RAC1287", 4, 3);
    KQLRecSetSize(unterminated.get(), KQL_HDR_LEN);
    KQLRecSetTlvCount(unterminated.get(), 0);
    // The length of 3 leaves out the terminator of "abc".
    ASSERT_EQ(KQLOGSUPTAddEventTLV(unterminated.get(), KQL_EVENT_BUF_SIZE, TLV_TAG_KQL_Message, 3,
                                   "abc"),
              0u);
    // This item lies directly behind the message, so reading past the message's end would bring
    // foreign bytes into the line.
    ASSERT_EQ(KQLOGSUPTAddEventTLV(unterminated.get(), KQL_EVENT_BUF_SIZE, TLV_TAG_KQL_FQDD, 4,
                                   "XYZ"),
              0u);
    AddToSyslog(unterminated.get());
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].text, head + "abc");
}

TEST_F(AlertTest, WithoutAWriterTheLineGoesToTheSystemLog)
{
    // Clearing the writer brings back the default way out, the system log, which the test cannot
    // read back.
    KQLSetSyslogWriter(nullptr, nullptr);
    Event event("TST001", 4, 3, "syslog path check");
    AddToSyslog(event.get());  // to the syslog socket: returns whether a logger listens or not
    EXPECT_TRUE(lines_.empty());
    // The debug log is therefore the evidence for the line and its priority; 6 is the value of
    // LOG_INFO.
    EXPECT_TRUE(logContains("AddToSyslog: priority 6 line Informational, Category: Audit, "
                            "MessageID: TST001, Message: syslog path check"));
}

// --- the filter-cache file at load ---

TEST_F(AlertTest, CacheFileWithCountZeroLoadsAndADamagedOneIsTreatedAsMissing)
{
    EXPECT_EQ(BuildMsgIDEventFiltersCache(), 0u) << "no file: empty cache";
    EXPECT_EQ(msgIDEventFiltersCount, 0u);

    // Four zero bytes are a count of 0 with no items behind it: a valid file, unlike the damaged
    // ones below.
    kqltest::writeFile(resolve(KQL_MSGID_FILTER_FILE), {0, 0, 0, 0});
    EXPECT_EQ(BuildMsgIDEventFiltersCache(), 0u);
    EXPECT_EQ(msgIDEventFiltersCount, 0u);
    MsgIDEventFilterItem found{};
    // An empty cache answers a lookup with a failure, and not with an item that permits nothing.
    EXPECT_EQ(GetMsgIDEventFilter("USR0030", &found), KQL_STATUS_FAILURE);

    loadCache({{"USR0030", 0x3709, 1}, {"LOG007", 0x0001, 1}});
    ASSERT_EQ(msgIDEventFiltersCount, 2u);
    ASSERT_EQ(GetMsgIDEventFilter("USR0030", &found), 0u);
    EXPECT_EQ(kql_get_u32(&found.permittedFilterActions), 0x3709u);

    const auto good = filterCacheFile({{"USR0030", 1, 1}, {"LOG007", 1, 1}, {"RAC1287", 1, 1}});
    auto promising = good;
    // The file holds three items, so the number in the count no longer matches the bytes that
    // follow.
    kql_put_u32(promising.data(), 4);  // promises a fourth item
    auto unsorted = good;
    // The count takes the first 4 bytes and each item 24, so this exchanges the first item (bytes
    // 4 to 27) with the second (28 to 51). The size stays right and only the order of the keys is
    // wrong.
    std::swap_ranges(unsorted.begin() + 4, unsorted.begin() + 28, unsorted.begin() + 28);
    auto hugeCount = good;
    // The largest 32-bit count, which at 24 bytes an item would need about 100 GB; the load has to
    // refuse it from the file's size.
    kql_put_u32(hugeCount.data(), 0xFFFFFFFFu);
    const std::vector<std::pair<const char *, std::vector<uint8_t>>> damaged = {
        {"a promised item missing", promising},
        {"cut inside an item", std::vector<uint8_t>(good.begin(), good.end() - 7)},
        {"no whole count", {1, 0}},
        {"keys out of order", unsorted},
        {"a count no file can hold", hugeCount},
    };
    for (const auto &[name, bytes] : damaged) {
        SCOPED_TRACE(name);
        // A good cache is loaded before each damaged file, so the checks below also show that a
        // failed load drops the old items and does not keep serving them.
        loadCache({{"USR0030", 0x3709, 1}});
        kqltest::writeFile(resolve(KQL_MSGID_FILTER_FILE), bytes);
        EXPECT_EQ(BuildMsgIDEventFiltersCache(), 0u) << "a damaged file is as good as none";
        EXPECT_EQ(msgIDEventFiltersCount, 0u);
        EXPECT_EQ(pgMsgIDEventFiltersCache, nullptr);
        EXPECT_EQ(GetMsgIDEventFilter("USR0030", &found), KQL_STATUS_FAILURE);
        EXPECT_TRUE(logContains("is damaged")) << debugLog();
    }
}

// --- the GetAlertBitMask method ---

TEST_F(AlertTest, AlertBitMaskForAMessageID)
{
    // The second number of an entry is its permission; the method's mask is the filter's actions
    // ANDed with it. For USR0030, 0x0109 & 0x3709 stays 0x0109.
    loadCache({{"USR0030", 0x3709, 0x0001}, {"ABCD123456789", 0xFFFF, 0x0001}});
    setFilter("USR_4_3", "0x0109", "5");
    setFilter("USR_65535_3", "0x0209");
    setFilter("ABCD_1_1", "0x0011");
    setFilter("PSU_4_3", "0x0101");  // a filter but no cache item
    setFilter("TST_4_3", "0xFFFF", "0", "3");
    // All enables are off, which matters only for the TST filter, the one with a PEF index below;
    // the others keep their masks.
    setPefControl(0x00);
    struct Case {
        std::string messageID;
        uint16_t category;
        uint16_t severity;
        int32_t status;
        uint32_t mask;
    };
    // Here a missing filter or cache item is a failure with mask 0. The method does not fall back
    // to the log bit, as the mask for a real event does.
    const std::vector<Case> cases = {
        {"USR0030", 4, 3, 0, 0x0109},
        {"USR0030", 65535, 3, 0, 0x0209},
        {"ABCD123456789", 1, 1, 0, 0x0011},  // no length limit
        {"PSU0001", 4, 3, -1, 0},
        {"USR0030", 4, 2, -1, 0},  // no filter
        {"", 4, 3, -1, 0},
        {"1USR", 4, 3, -1, 0},
        {"USRAB01", 4, 3, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.messageID);
        // Preset so that the failing cases prove that the mask is set to 0 and not just left
        // alone.
        uint32_t mask = 0xDEAD;
        EXPECT_EQ(GetAlertBitMaskForMessageID(c.messageID, c.category, c.severity, mask), c.status);
        EXPECT_EQ(mask, c.mask);
    }
    // The PEF global control applies to a PEF filter, as for events.
    loadCache({{"TST001", 0xFFFF, 0x0001}});
    uint32_t mask = 0;
    EXPECT_EQ(GetAlertBitMaskForMessageID("TST001", 4, 3, mask), 0);
    // 0xFFFF without the 0x40E4 that needs an enable.
    EXPECT_EQ(mask, 0xBF1Bu);
}

// --- on a private bus ---

class AlertBusTest : public AlertTest {
protected:
    void SetUp() override
    {
        AlertTest::SetUp();
        bus_ = std::make_unique<kqltest::PrivateBus>();
        client_ = std::make_unique<kqltest::BusClient>();
        // The subscription is made before the service loop starts, so no signal can be sent before
        // the client listens.
        client_->subscribe(std::string("type='signal',path='") + KQL_MANAGER_PATH +
                           "',member='KQLEntryEventAdded'");
        loop_ = std::make_unique<kqltest::ServiceLoop>();
        ASSERT_TRUE(loop_->waitServing(*bus_));
    }
    void TearDown() override
    {
        // Taken down in the reverse order of set-up: the loop stops while its bus is still there,
        // and the base class, which closes the configuration store and removes the root, comes
        // last.
        loop_.reset();
        client_.reset();
        bus_.reset();
        AlertTest::TearDown();
    }
    // index counts the signals since the client subscribed, from 0. A timeout is recorded as a
    // failure and gives an empty signal, because EXPECT does not leave the method and the element
    // must not be read when it never came.
    kqltest::EventSignal waitSignal(size_t index)
    {
        EXPECT_TRUE(client_->waitFor([&] { return client_->received.size() > index; }));
        if (client_->received.size() <= index)
            return {};
        return kqltest::readEventSignal(client_->received[index].message.get(), true);
    }

    std::unique_ptr<kqltest::PrivateBus> bus_;
    std::unique_ptr<kqltest::BusClient> client_;
    std::unique_ptr<kqltest::ServiceLoop> loop_;
};

// The steps of an event after storage: lookup, the remote-support bit,
// gates, forwarding; the signal carries what the receivers act on.
TEST_F(AlertBusTest, EventSignalCarriesTheMaskAndEventIDThatAreDue)
{
    // With collection on, the remote-support bit depends only on the category and severity of each
    // case.
    setFeature(KQL_AUTO_COLLECTION_KEY, "Enabled");
    struct Case {
        const char *name;
        const char *alerts;
        const char *actions;
        uint16_t category;
        uint16_t severity;
        uint16_t signalMask;
        uint16_t signalEventID;
        size_t syslogLines;
    };
    // The signal carries the mask and event ID only when some bit calls for a receiver; otherwise
    // both are 0. In the first case SNMP is cleared, and syslog with the remote-support bit is not
    // enough. In the second, 0x010A loses 0x0008 and gains 0x2000, which gives 0x2102. In the
    // last, the gates leave bit 4 alone, so it is the forwarding step that holds it back while
    // alerts are disabled.
    const std::vector<Case> cases = {
        {"disabled, SNMP and syslog: nothing due", "Disabled", "0x0108", 1, 2, 0, 0, 0},
        {"disabled, forced: remote-support bit kept", "Disabled", "0x010A", 1, 2, 0x2102, 42, 0},
        {"disabled, forced: remote-support bit cleared", "Disabled", "0x010A", 4, 3, 0x0102, 42, 0},
        {"enabled, SNMP and syslog", "Enabled", "0x0109", 4, 3, 0x0109, 42, 1},
        {"enabled, syslog, log and bit 11 are no triggers", "Enabled", "0x0901", 4, 3, 0, 0, 1},
        {"enabled, remote-support bit is no trigger", "Enabled", "0x0001", 1, 1, 0, 0, 0},
        {"enabled, bit 4", "Enabled", "0x0011", 1, 1, 0x2011, 42, 0},
        {"disabled, bit 4 still needs the enable", "Disabled", "0x0011", 4, 3, 0, 0, 0},
    };
    size_t index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setAlerts(c.alerts);
        setFilter("USR_" + std::to_string(c.category) + "_" + std::to_string(c.severity), c.actions,
                  "42");
        lines_.clear();
        Event event("USR0030", c.category, c.severity);
        MsgIDEventFilterItem it = item(0xFFFF);
        uint32_t eventID = 0;
        // The remote-support bit is added to every event, whatever its filter says, and the gates
        // then clear it where it does not belong. The gates must therefore run after this and
        // before the forwarding.
        uint32_t mask = GetAlertBitMaskAndEventID(event.get(), &it, &eventID) | HELVORA_MONITORING;
        mask = ApplyAlertGates(event.get(), mask);
        CheckEventFilterActions(event.get(), mask, eventID);
        // Each case uses up one index even when nothing is due, since a signal is sent for every
        // event.
        kqltest::EventSignal s = waitSignal(index++);
        EXPECT_EQ(s.filterActions, c.signalMask);
        EXPECT_EQ(s.eventID, c.signalEventID);
        EXPECT_EQ(s.messageID, "USR0030");
        EXPECT_EQ(lines_.size(), c.syslogLines);
    }
    // Takes in whatever is still waiting on the bus, so that a surplus signal would be counted.
    client_->drain();
    EXPECT_EQ(client_->received.size(), cases.size()) << "one signal per event";
}

TEST_F(AlertBusTest, GetAlertBitMaskMethod)
{
    loadCache({{"USR0030", 0x0301, 0x0001}});
    setFilter("USR_4_3", "0x0109");
    setFilter("PSU_4_3", "0x0109");
    auto call = [&](const char *id, uint16_t category, uint16_t severity) {
        auto reply = client_->callManager("GetAlertBitMask", "sqq", id, category, severity);
        EXPECT_GE(reply.result, 0) << reply.errorName;
        // Both start at 7, which no expected answer contains, so a reply that was not read cannot
        // pass for a result.
        int32_t status = 7;
        uint32_t mask = 7;
        if (reply.result >= 0) {
            EXPECT_GE(sd_bus_message_read(reply.message.get(), "iu", &status, &mask), 0);
        }
        return std::make_tuple(status, mask);
    };
    // The filter's 0x0109 ANDed with the permitted 0x0301 leaves 0x0101.
    EXPECT_EQ(call("USR0030", 4, 3), std::make_tuple(0, 0x0101u));
    EXPECT_EQ(call("PSU0001", 4, 3), std::make_tuple(-1, 0u)) << "a filter but no cache item";
    EXPECT_EQ(call("USR0030", 4, 1), std::make_tuple(-1, 0u)) << "a cache item but no filter";
    EXPECT_EQ(call("", 4, 3), std::make_tuple(-1, 0u));
}

// --- the daemon with a damaged cache file ---

TEST_F(AlertTest, DaemonServesWithoutTheCacheWhenTheFileIsDamaged)
{
    auto bytes = filterCacheFile({{"USR0030", 1, 1}});
    // The file holds one item but promises two, one of the kinds of damage tried on the load
    // above.
    kql_put_u32(bytes.data(), 2);
    kqltest::writeFile(resolve(KQL_MSGID_FILTER_FILE), bytes);

    kqltest::PrivateBus bus;
    const std::string log = root().path() + "/kqlmanager.log";
    // The daemon runs as a process of its own with its own log file, so its lines have to be read
    // from that file and not through debugLog().
    kqltest::ChildProcess daemon({kqltest::kqlmanagerPath()},
                                 {"KQL_ROOT=" + root().path(), "KQL_DEBUG_LEVEL=9", "KQL_DEBUG_LOG=" + log,
                                  "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});
    ASSERT_TRUE(bus.waitForName(KQL_SERVICE_NAME));
    kqltest::BusClient client;
    auto readLog = [&] {
        auto b = kqltest::readFile(log);
        return std::string(b.begin(), b.end());
    };
    // The log is read again on each try, because the daemon writes it while the test waits.
    ASSERT_TRUE(kqltest::eventually(
        [&] { return readLog().find("BuildMsgIDEventFiltersCache: ") != std::string::npos &&
                     readLog().find("is damaged") != std::string::npos; }))
        << readLog();

    // The last 1 is the number of pairs in the dictionary, which sd-bus expects before them; the 1
    // ahead of it is the 16-bit argument after the message ID. The time is spelled as uint64_t to
    // fit the 't' in the signature, since a plain literal would be an int.
    auto submit = client.callManager("SubmitKQLog", "qqquqqtsqa{ss}", 0, 0, 4, 0, 66, 3,
                                     uint64_t{1700000000}, "USR0030", 1, 1, "Message", "hello");
    ASSERT_GE(submit.result, 0) << submit.errorName;
    int32_t status = -1;
    ASSERT_GE(sd_bus_message_read(submit.message.get(), "i", &status), 0);
    EXPECT_EQ(status, 0) << readLog();
    // An event.log without records is just its four-byte version word, so a larger file means that
    // a record was written. The test polls for it, because the reply does not have to wait for the
    // write.
    EXPECT_TRUE(kqltest::eventually(
        [&] { return kqltest::fileSize(resolve("/flash/data1/KQL/event.log")) > 4; }))
        << "the event is stored\n" << readLog();
    EXPECT_EQ(readLog().find("IKQLLoad returned"), std::string::npos) << readLog();

    daemon.signal(SIGTERM);
    // The daemon has to end on SIGTERM by itself with status 0.
    EXPECT_EQ(daemon.wait(30s), 0);
}

}  // namespace
