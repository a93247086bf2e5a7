// The Redfish documents of the log: a table of stored events rendered as
// LogEntry documents and checked member by member, pages of the entry
// collection with and without a next link, the LogService and the message
// registry; then every document of the table checked against DMTF's
// published schemas with a standard JSON-schema validator (Ajv), so that a
// Redfish client takes them as they are.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/kqlredfish.h"
#include "engine/ikqlglobals.h"
#include "records/kqlogsupt.h"
#include "records/kqlstatus.h"
#include "tests/support/private_bus.hpp"
#include "tests/support/test_root.hpp"

namespace {

using Json = nlohmann::json;

// The collection used when no service path is given. The link of an entry is this path, a slash
// and the entry's Id.
constexpr const char *kEntries = "/redfish/v1/Managers/1/LogServices/KQL/Entries";
// A zone with summer time, given as a rule so that no zone file is needed.
constexpr const char *kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// A stored event: built by the record builder as a producer builds it, then
// with the items the pipeline and the comment merge add, or raw items of a
// damaged or foreign store.
class Event {
public:
    // Time and log number are set after the build, because the builder stamps the current time and
    // leaves the number at 0. The fixed values come back in the documents: agent 4 as AgentID, 7
    // as LogSequenceNumber, and the default time as 2026-03-05T14:07:09+01:00.
    Event(uint16_t category, uint16_t severity, const char *messageID, const char *message,
          const char *fqdd = nullptr, int64_t time = 1772716029)
    {
        EXPECT_EQ(KQLOGSUPTCreateEvent(4, category, severity, messageID, message, fqdd, nullptr, get(),
                                       KQL_EVENT_BUF_SIZE),
                  0u);
        KQLRecSetTimestamp(get(), time);
        KQLRecSetSeqNumber(get(), 7);
    }
    // Appends behind the items already there and returns the event, so calls can be chained and
    // their order is the order of the items in the record.
    Event &item(uint16_t tag, const std::string &bytes)
    {
        EXPECT_EQ(KQLOGSUPTAddEventTLV(get(), KQL_EVENT_BUF_SIZE, tag, static_cast<uint16_t>(bytes.size()),
                                       bytes.data()),
                  0u);
        return *this;
    }
    // The NUL is part of the stored length, as it is for the texts the record builder writes.
    Event &text(uint16_t tag, const std::string &value) { return item(tag, value + std::string(1, '\0')); }
    // Stores the number as four raw bytes, not as text. It becomes the Id of the entry, so
    // sequence(42) gives "42" and a link that ends in "/42".
    Event &sequence(uint32_t value)
    {
        uint8_t bytes[4];
        kql_put_u32(bytes, value);
        return item(TLV_TAG_KQL_EventSeqNumber, std::string(reinterpret_cast<char *>(bytes), 4));
    }
    // Packs like the record library, each argument with its NUL and one more NUL at the end:
    // {"41"} becomes '4', '1', 0, 0. Nothing is escaped here, so a row can store an argument
    // either escaped or raw.
    Event &arguments(const std::vector<std::string> &args)
    {
        std::string packed;
        for (const std::string &a : args)
            packed += a + std::string(1, '\0');
        return item(TLV_TAG_KQL_MessageArgs, packed + std::string(1, '\0'));
    }
    // Builds the value by hand: eight bytes of time, the user with its NUL, the text with its NUL.
    // The texts go in as given, so a row has to write the escaped form itself.
    Event &comment(int64_t seconds, const std::string &user, const std::string &text)
    {
        uint8_t time[8];
        kql_put_u64(time, static_cast<uint64_t>(seconds));
        return item(TLV_TAG_KQL_Comment, std::string(reinterpret_cast<char *>(time), 8) + user +
                                             std::string(1, '\0') + text + std::string(1, '\0'));
    }
    // Points into this event's own buffer, one byte in, so it may be used only while the event
    // lives.
    KQLogEventHeader *get() { return reinterpret_cast<KQLogEventHeader *>(buffer_.data() + 1); }

private:
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(KQL_EVENT_BUF_SIZE + 1, 0);  // unaligned records
};

// A rendered document, parsed back; the parse fails for anything but valid
// JSON in valid UTF-8.
Json parsed(uint32_t status, char *text)
{
    // Takes ownership at once, so the text is freed on every way out, the failed parse included.
    // It is still alive when the failure message prints it.
    std::unique_ptr<char, void (*)(char *)> hold(text, KQLRedfishFree);
    EXPECT_EQ(status, 0u);
    if (text == nullptr)
        return Json();
    try {
        return Json::parse(text);
    } catch (const std::exception &e) {
        // Turns the parser's exception into a test failure that shows the text. The caller then
        // gets a null document, and its own checks fail on that.
        ADD_FAILURE() << "not JSON: " << e.what() << "\n" << text;
        return Json();
    }
}

Json entryOf(Event &event, const char *service = nullptr)
{
    char *text = nullptr;
    // A null service selects the default path, the one in kEntries.
    const uint32_t status = KQLRedfishRenderEntry(event.get(), service, &text);
    return parsed(status, text);
}

// One row of the table: an event, the members its LogEntry must have (equal
// as given, Oem members inside the service's namespace), and those it must not.
struct Case {
    const char *name;
    // A function and not a finished event, so each test gets a fresh record that it may change,
    // and the checks inside the builder run within a test.
    std::function<Event()> make;
    Json expected;
    std::vector<std::string> absent;
};

// Built once, on first use, and shared by the tests. The expected times hold only in the zone that
// the Redfish fixture sets. There -3600 is midnight on 1 January 1970, and 253402297200, which is
// 23:00 UTC on the last day of 9999, already falls in the year 10000, so the entry has no Created.
const std::vector<Case> &eventTable()
{
    // Severity 3 is rendered as "OK", 2 as "Warning" and 1 as "Critical", and 0 gives no Severity
    // at all. A category is rendered by its name, and 0, which has none, as the digit. The rows
    // return through std::move because the chained calls yield a reference, which would otherwise
    // be copied.
    static const std::vector<Case> table = {
        {"informational, audit, with arguments",
         [] { return std::move(Event(4, 3, "LOG203", "The events up to 41 were archived.").sequence(42).arguments({"41"})); },
         {{"@odata.id", std::string(kEntries) + "/42"}, {"@odata.type", "#LogEntry.v1_21_0.LogEntry"},
          {"Id", "42"}, {"EventId", "42"}, {"EntryType", "Event"}, {"Severity", "OK"},
          {"Created", "2026-03-05T14:07:09+01:00"}, {"Message", "The events up to 41 were archived."},
          {"MessageId", "KQLog.1.0.LOG203"}, {"MessageArgs", {"41"}},
          {"Resolution", "No response action is required."},
          {"Oem", {{"KQLog", {{"Category", "Audit"}, {"AgentID", 4}, {"LogSequenceNumber", 7}}}}}},
         {"Username", "OriginAddress"}},
        {"warning, a time past 2038 in summer time, an FQDD",
         [] { return std::move(Event(2, 2, "PSU0001", "PSU 2 lost input", "PSU.Slot.2", 2224749600).sequence(3000000000u)); },
         {{"Id", "3000000000"}, {"Severity", "Warning"}, {"Created", "2040-07-01T12:00:00+02:00"},
          {"Oem", {{"KQLog", {{"Category", "Storage"}, {"FQDD", "PSU.Slot.2"}}}}}},
         {"MessageArgs"}},
        {"critical, system health, a user and an address with its scheme",
         [] {
             // An address with its scheme appears twice, as OriginAddress and under Oem. The next
             // row stores a bare address, which must appear under Oem only.
             return std::move(Event(1, 1, "USR0030", "Login failed").sequence(5)
                                  .text(TLV_TAG_KQL_UserName, "root").text(TLV_TAG_KQL_Ipaddress, "https://192.0.2.7"));
         },
         {{"Severity", "Critical"}, {"Username", "root"}, {"OriginAddress", "https://192.0.2.7"},
          {"Oem", {{"KQLog", {{"Category", "System Health"}, {"IPAddress", "https://192.0.2.7"}}}}}},
         {}},
        {"a bare address stays under Oem; a job ID",
         [] {
             return std::move(Event(3, 3, "JCP027", "Job done").sequence(6)
                                  .text(TLV_TAG_KQL_Ipaddress, "192.0.2.8").text(TLV_TAG_KQL_Jobid, "JID_123456789012"));
         },
         {{"Oem", {{"KQLog", {{"Category", "Updates"}, {"IPAddress", "192.0.2.8"}, {"JobID", "JID_123456789012"}}}}}},
         {"OriginAddress"}},
        {"configuration and work notes: a comment, texts as submitted",
         [] {
             // The message goes in plain and is escaped by the record builder, while the arguments
             // and the comment are stored as written here. All of them must come out plain:
             // "x&amp;y" as "x&y", "&lt;1&gt;" as "<1>", and the raw "<z>" unchanged.
             return std::move(Event(5, 3, "CFG9001", "a&b<c>\"d\" 'e' \\f", "Fan.Embedded.1&2").sequence(8)
                                  .arguments({"x&amp;y", "<z>"}).comment(1772716029, "admin", "disk &lt;1&gt; replaced"));
         },
         {{"Message", "a&b<c>\"d\" 'e' \\f"}, {"MessageArgs", {"x&y", "<z>"}},
          {"Oem", {{"KQLog", {{"Category", "Configuration"}, {"FQDD", "Fan.Embedded.1&2"},
                              {"Comment", {{"Created", "2026-03-05T14:07:09+01:00"}, {"Username", "admin"},
                                           {"Text", "disk <1> replaced"}}}}}}}},
         {}},
        {"hostile raw bytes: controls, quotes, not UTF-8, other scripts",
         [] {
             // The message is null for the builder and added as a raw item, so that bytes the
             // builder might alter reach the renderer untouched. The bytes FF and FE are not UTF-8
             // and become one replacement character each, while the valid two-byte and three-byte
             // characters beside them stay.
             return std::move(Event(6, 3, "TST002", nullptr).sequence(9)
                                  .text(TLV_TAG_KQL_Message, std::string("tab\there\x01 \"q\" \xC3\xA9\xE2\x82\xAC \xFF\xFE end"))
                                  .arguments({"\x1B[31mred", "</script>"}));
         },
         {{"Message", "tab\there\x01 \"q\" \xC3\xA9\xE2\x82\xAC \xEF\xBF\xBD\xEF\xBF\xBD end"},
          {"MessageArgs", {"\x1B[31mred", "</script>"}}, {"Oem", {{"KQLog", {{"Category", "Work Notes"}}}}}},
         {}},
        {"no text of its own: the registry's, with the arguments filled in",
         [] { return std::move(Event(4, 3, "LOG007", nullptr).sequence(10).arguments({"3"})); },
         {{"Message", "The previous log entry was repeated 3 times."}, {"MessageId", "KQLog.1.0.LOG007"}},
         {}},
        {"submitted past the queue: no EventSeqNumber, the log's number marked",
         [] { return Event(4, 3, "TST001", "bypass"); },
         {{"Id", "L7"}, {"EventId", "L7"}, {"@odata.id", std::string(kEntries) + "/L7"}},
         {}},
        {"severity and category 0, a time before 1970",
         [] { return std::move(Event(0, 0, "TST001", "zero", nullptr, -3600).sequence(11)); },
         {{"Created", "1970-01-01T00:00:00+01:00"}, {"Oem", {{"KQLog", {{"Category", "0"}}}}}},
         {"Severity"}},
        {"a time past the year 9999: no Created",
         [] { return std::move(Event(4, 3, "TST001", "far", nullptr, 253402297200).sequence(12)); },
         {{"Id", "12"}},
         {"Created"}},
    };
    return table;
}

// Every expected member equals; Oem members are compared inside the namespace.
void expectMembers(const Json &entry, const Case &c)
{
    // Goes through the expected members only, so an entry may have others without failing.
    for (const auto &[key, value] : c.expected.items()) {
        if (key != "Oem") {
            // A missing member reads as null here, which differs from the expected value, so it
            // fails as a comparison with the whole entry printed.
            EXPECT_EQ(entry.value(key, Json()), value) << key << " in " << entry.dump();
            continue;
        }
        const Json oem = entry["Oem"]["KQLog"];
        // Compares name by name and not the Oem object as a whole, so a row lists only the members
        // it is about.
        for (const auto &[name, member] : value["KQLog"].items())
            EXPECT_EQ(oem.value(name, Json()), member) << "Oem " << name << " in " << entry.dump();
    }
    // Looks at the top level only. A name listed as absent may still occur under Oem, and the bare
    // address row depends on that kind of difference.
    for (const std::string &key : c.absent)
        EXPECT_FALSE(entry.contains(key)) << key << " in " << entry.dump();
}

class Redfish : public kqltest::KqlTest {
protected:
    void SetUp() override
    {
        KqlTest::SetUp();
        // The value is copied into a string, because the pointer from getenv may no longer be
        // valid once setenv has replaced the variable.
        const char *tz = std::getenv("TZ");
        savedZone_ = tz != nullptr ? tz : "";
        hadZone_ = tz != nullptr;
        ::setenv("TZ", kZone, 1);
        ::tzset();
    }
    void TearDown() override
    {
        // A variable that was not set is removed again and not set to an empty value, since the C
        // library treats the two differently. The tzset call after it makes the restored zone take
        // effect for the tests that follow.
        if (hadZone_)
            ::setenv("TZ", savedZone_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        KqlTest::TearDown();
    }

    // The table's records, kept for pages.
    std::vector<Event> events()
    {
        // Keeps the order of the table, so index i is row i, and pages can be compared with single
        // entries by index.
        std::vector<Event> out;
        for (const Case &c : eventTable())
            out.push_back(c.make());
        return out;
    }

private:
    std::string savedZone_;
    bool hadZone_ = false;
};

// Stands in for a log that holds exactly these events: their number is passed as the total and
// "from" as the skipped count. The range from + count must lie within the vector. The pointers go
// into the events, which have to stay in place until the page is rendered.
Json pageOf(std::vector<Event> &events, uint32_t from, uint32_t count, uint32_t top, const char *service = nullptr)
{
    std::vector<const KQLogEventHeader *> records;
    for (uint32_t i = from; i < from + count; i++)
        records.push_back(events[i].get());
    char *text = nullptr;
    const uint32_t status = KQLRedfishRenderEntryPage(records.data(), count, static_cast<uint32_t>(events.size()),
                                                      from, top, service, &text);
    return parsed(status, text);
}

}  // namespace

TEST_F(Redfish, EachEventRendersAsALogEntryByTheMapping)
{
    for (const Case &c : eventTable()) {
        SCOPED_TRACE(c.name);
        // Needs a name, because entryOf takes a reference that can be changed and a temporary does
        // not bind to it.
        Event event = c.make();
        expectMembers(entryOf(event), c);
    }
}

TEST_F(Redfish, PagesCountTheLogAndLinkToTheNextPageWhileEventsFollow)
{
    std::vector<Event> all = events();
    const uint32_t total = static_cast<uint32_t>(all.size());
    struct Row {
        uint32_t skip, count, top;
        const char *next;  // nullptr: no next link
    };
    // A link follows when skip plus count is below the total, and it starts there: 4 + 4 gives
    // "$skip=8". The second row therefore needs a table of more than eight events. The third ends
    // exactly at the total and has no link.
    const Row rows[] = {
        {0, 4, 4, "?$skip=4&$top=4"},
        {4, 4, 4, "?$skip=8&$top=4"},
        {total - 3, 3, 4, nullptr},  // the last page, short
        {0, total, 50, nullptr},     // everything on one page
        {total, 0, 4, nullptr},      // skipped past the end
        {0, 0, 0, nullptr},          // $top=0: no members, and no link that would repeat the page
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("skip " + std::to_string(r.skip) + " count " + std::to_string(r.count));
        const Json page = pageOf(all, r.skip, r.count, r.top);
        EXPECT_EQ(page["@odata.id"], kEntries);
        EXPECT_EQ(page["@odata.type"], "#LogEntryCollection.LogEntryCollection");
        EXPECT_EQ(page["Members@odata.count"], total);
        // Stops the test on a wrong number, since the next check reads the first member.
        ASSERT_EQ(page["Members"].size(), r.count);
        if (r.count > 0) {
            EXPECT_EQ(page["Members"][0], entryOf(all[r.skip])) << "members are whole entries";
        }
        // The empty default turns a missing link into an ordinary failed comparison.
        if (r.next != nullptr)
            EXPECT_EQ(page.value("Members@odata.nextLink", ""), std::string(kEntries) + r.next);
        else
            EXPECT_FALSE(page.contains("Members@odata.nextLink")) << page.dump();
    }
}

TEST_F(Redfish, TheLogServiceNamesItsLimitTimeAndEntries)
{
    char *text = nullptr;
    // A time in July, so the offset must be that of summer time. The call below passes one in
    // March before the change and must give +01:00 in the same zone, so the offset follows the
    // time passed in.
    uint32_t status = KQLRedfishRenderLogService(2224749600, nullptr, &text);
    const Json summer = parsed(status, text);
    EXPECT_EQ(summer["@odata.id"], "/redfish/v1/Managers/1/LogServices/KQL");
    EXPECT_EQ(summer["@odata.type"], "#LogService.v1_9_0.LogService");
    EXPECT_EQ(summer["Id"], "KQL");
    EXPECT_EQ(summer["MaxNumberOfRecords"], gMaxNumEventsCached);
    EXPECT_EQ(summer["OverWritePolicy"], "WrapsWhenFull");
    EXPECT_EQ(summer["DateTime"], "2040-07-01T12:00:00+02:00");
    EXPECT_EQ(summer["DateTimeLocalOffset"], "+02:00");
    EXPECT_EQ(summer["Entries"]["@odata.id"], kEntries);
    // The path ends in a slash, which must not be doubled in the link to the entries. The Id is
    // the last segment of the path, "Events", and not the default "KQL".
    status = KQLRedfishRenderLogService(1772716029, "/redfish/v1/Systems/s1/LogServices/Events/", &text);
    const Json winter = parsed(status, text);
    EXPECT_EQ(winter["DateTimeLocalOffset"], "+01:00");
    EXPECT_EQ(winter["Id"], "Events");
    EXPECT_EQ(winter["Entries"]["@odata.id"], "/redfish/v1/Systems/s1/LogServices/Events/Entries");
}

TEST_F(Redfish, TheRegistryHoldsEveryMessageWithItsSlotsAndResolvesTheEntries)
{
    char *text = nullptr;
    const uint32_t status = KQLRedfishRenderMessageRegistry(&text);
    const Json registry = parsed(status, text);
    EXPECT_EQ(registry["@odata.type"], "#MessageRegistry.v1_7_0.MessageRegistry");
    EXPECT_EQ(registry["Id"], "KQLog.1.0.0");
    EXPECT_EQ(registry["RegistryPrefix"], "KQLog");
    // The registry is compared with the data file in the source tree, so a message added there
    // needs no change here. The number of messages must agree, and LOG203 is then compared member
    // by member.
    const Json shipped = Json::parse(kqltest::readFile(std::string(KQL_SOURCE_DIR) + "/data/msgregistry.json"));
    ASSERT_EQ(registry["Messages"].size(), shipped["Messages"].size());
    const Json &log203 = registry["Messages"]["LOG203"];
    EXPECT_EQ(log203["Message"], shipped["Messages"]["LOG203"]["Message"]) << "the slots stay open";
    EXPECT_EQ(log203["NumberOfArgs"], 1);
    EXPECT_EQ(log203["ParamTypes"], Json({"string"}));
    EXPECT_EQ(log203["MessageSeverity"], "OK");
    EXPECT_EQ(log203["Resolution"], shipped["Messages"]["LOG203"]["Resolution"]);
    // The two sides use different names: Description in the registry is DetailedDescription in the
    // data file.
    EXPECT_EQ(log203["Description"], shipped["Messages"]["LOG203"]["DetailedDescription"]);
    EXPECT_EQ(registry["Messages"]["LOG204"]["MessageSeverity"], "Warning");

    // A LogEntry's MessageId names a message of this registry, version
    // included, and carries as many arguments as the message has slots.
    for (const Case &c : eventTable()) {
        Event event = c.make();
        const Json entry = entryOf(event);
        const std::string id = entry["MessageId"];
        // The registry's Id has three version parts, "KQLog.1.0.0", while a MessageId carries only
        // the first two, as in "KQLog.1.0.LOG203".
        const std::string prefix = registry["RegistryPrefix"].get<std::string>() + ".1.0.";
        ASSERT_EQ(id.rfind(prefix, 0), 0u) << id;
        const std::string key = id.substr(prefix.size());
        // Some rows use IDs chosen for the test or store no arguments. There is nothing to count
        // for those, but their prefix has been checked above.
        if (!registry["Messages"].contains(key) || !entry.contains("MessageArgs"))
            continue;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(entry["MessageArgs"].size(), registry["Messages"][key]["NumberOfArgs"]);
    }
}

TEST_F(Redfish, AnotherServicePathNamesEveryLinkAndABadOneIsRefused)
{
    Event event = eventTable()[0].make();
    EXPECT_EQ(entryOf(event, "/redfish/v1/Systems/s1/LogServices/Events")["@odata.id"],
              "/redfish/v1/Systems/s1/LogServices/Events/Entries/42");
    EXPECT_EQ(entryOf(event, "")["@odata.id"], std::string(kEntries) + "/42");

    // Paths that would not stay one URI path, or change what it names.
    for (const char *bad : {"relative/path", "/with space", "/q?$top=1", "/quote\"", "/percent%2e", "/tab\t"}) {
        SCOPED_TRACE(bad);
        // Preset to a pointer that is not null, so the check below proves that the refused call
        // cleared it. It is set again before the second call for the same reason and is never
        // freed.
        char *text = reinterpret_cast<char *>(1);
        EXPECT_EQ(KQLRedfishRenderEntry(event.get(), bad, &text), KQL_STATUS_OUT_OF_RANGE);
        EXPECT_EQ(text, nullptr);
        text = reinterpret_cast<char *>(1);
        EXPECT_EQ(KQLRedfishRenderLogService(0, bad, &text), KQL_STATUS_OUT_OF_RANGE);
        EXPECT_EQ(text, nullptr);
    }
    char *text = nullptr;
    // A missing event, a missing place for the result and a missing list of records with a count
    // of 1 are all refused with the same status.
    EXPECT_EQ(KQLRedfishRenderEntry(nullptr, nullptr, &text), KQL_STATUS_NULL_OR_INVALID);
    EXPECT_EQ(KQLRedfishRenderEntry(event.get(), nullptr, nullptr), KQL_STATUS_NULL_OR_INVALID);
    EXPECT_EQ(KQLRedfishRenderEntryPage(nullptr, 1, 1, 0, 1, nullptr, &text), KQL_STATUS_NULL_OR_INVALID);
    // One byte less than a header, a size no whole record can have. This comes last because it
    // spoils the event for any further use.
    KQLRecSetSize(event.get(), KQL_HDR_LEN - 1);
    EXPECT_EQ(KQLRedfishRenderEntry(event.get(), nullptr, &text), KQL_STATUS_FAILURE);
    EXPECT_EQ(text, nullptr);
}

// The validator: Debian's node-ajv (scripts/install-deps.sh installs it).
// The schemas: DMTF's bundle in ../shared/redfish-schemas beside the source
// tree, or the folder KQL_REDFISH_SCHEMAS names.
TEST_F(Redfish, EveryRenderedDocumentValidatesAgainstDmtfSchemas)
{
    // A variable that is set but empty counts as not set, and the folder beside the source tree is
    // used.
    const char *setting = std::getenv("KQL_REDFISH_SCHEMAS");
    const std::string schemas = setting != nullptr && *setting != '\0'
                                    ? std::string(setting)
                                    : std::string(KQL_SOURCE_DIR) + "/../shared/redfish-schemas";
    // One file stands for the whole bundle. Without it the test is skipped, but once the schemas
    // are there, a missing node or validator is a failure.
    if (!kqltest::fileExists(schemas + "/LogEntry.v1_21_0.json"))
        GTEST_SKIP() << "SKIPPED: DMTF's Redfish schemas are not in " << schemas
                     << " (the README says where to get the bundle); no document was validated";
    ASSERT_EQ(::access("/usr/bin/node", X_OK), 0) << "node is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(kqltest::fileExists("/usr/share/nodejs/ajv/package.json"))
        << "node-ajv is not installed (scripts/install-deps.sh installs it)";

    const std::string dir = root().path() + "/redfish";
    std::filesystem::create_directories(dir);
    // Three fixed arguments come first, and each document adds one of the form schema=path. The
    // count at the end of the test relies on exactly these three.
    std::vector<std::string> args = {"/usr/bin/node", std::string(KQL_SOURCE_DIR) + "/tests/support/redfish_validate.js",
                                     schemas};
    auto add = [&](const std::string &schema, const std::string &name, const std::string &document) {
        const std::string path = dir + "/" + name + ".json";
        kqltest::writeText(path, document);
        args.push_back(schema + "=" + path);
    };
    auto addRendered = [&](const std::string &schema, const std::string &name,
                           const std::function<uint32_t(char **)> &render) {
        // The ASSERT leaves only this lambda, so the test goes on with the other documents. The
        // text is freed after add has written it to its file.
        char *text = nullptr;
        ASSERT_EQ(render(&text), 0u) << name;
        add(schema, name, text);
        KQLRedfishFree(text);
    };
    std::vector<Event> all = events();
    for (size_t i = 0; i < all.size(); i++)
        addRendered("LogEntry.v1_21_0.json", "entry" + std::to_string(i),
                    [&](char **text) { return KQLRedfishRenderEntry(all[i].get(), nullptr, text); });
    // The first page has events after it and so carries a next link, while the last three events
    // make a page without one. Both forms are validated.
    for (uint32_t from : {0u, static_cast<uint32_t>(all.size()) - 3}) {
        std::vector<const KQLogEventHeader *> records;
        for (uint32_t i = from; i < from + 3; i++)
            records.push_back(all[i].get());
        addRendered("LogEntryCollection.json", "page" + std::to_string(from), [&](char **text) {
            return KQLRedfishRenderEntryPage(records.data(), 3, static_cast<uint32_t>(all.size()), from, 3, nullptr, text);
        });
    }
    addRendered("LogService.v1_9_0.json", "service",
                [](char **text) { return KQLRedfishRenderLogService(2224749600, nullptr, text); });
    addRendered("MessageRegistry.v1_7_0.json", "registry", KQLRedfishRenderMessageRegistry);
    // A control: an entry the schema refuses (a severity name of the log's
    // own, a time without its offset) must be reported, or the run proves nothing.
    add("LogEntry.v1_21_0.json", "control",
        R"({"@odata.id":"/e/1","@odata.type":"#LogEntry.v1_21_0.LogEntry","Id":"1","Name":"n",)"
        R"("EntryType":"Event","Severity":"Informational","Created":"2026-03-05 14:07:09"})");

    std::string output;
    // NODE_PATH lets the script find the modules of the system's node packages, which are outside
    // the source tree.
    const int status = kqltest::runCommand(args, output, {"NODE_PATH=/usr/share/nodejs"});
    const std::string control = "invalid " + dir + "/control.json";
    EXPECT_NE(output.find(control), std::string::npos) << "the validator let the control pass:\n" << output;
    size_t valid = 0;
    std::istringstream lines(output);
    // Counts only lines that begin with "valid ". A line that begins with "invalid " has the word
    // further in and does not match at position 0.
    for (std::string line; std::getline(lines, line);)
        valid += line.rfind("valid ", 0) == 0 ? 1 : 0;
    // Status 1 is the wanted result, since the control has to be refused. A 0 would mean that
    // nothing was found invalid.
    EXPECT_EQ(status, 1) << output;
    EXPECT_EQ(output.find("invalid " + dir + "/entry"), std::string::npos) << output;
    EXPECT_EQ(output.find("invalid " + dir + "/page"), std::string::npos) << output;
    EXPECT_EQ(output.find("invalid " + dir + "/service"), std::string::npos) << output;
    EXPECT_EQ(output.find("invalid " + dir + "/registry"), std::string::npos) << output;
    // Takes off the three fixed arguments and the control. With the ten rows of the table these
    // are 10 entries, 2 pages, the service and the registry, so 18 arguments and 14 valid
    // documents. This also catches a document the validator said nothing about.
    EXPECT_EQ(valid, args.size() - 4) << "every document but the control is valid:\n" << output;
}
