// Time stamps over the whole signed 64-bit range the log can hold: before
// 1970, on both sides of 2^31 seconds (2038-01-19T03:14:07Z), past 2^32 and
// far beyond. Each time goes through the record, the entry and its "Comment"
// text, the XML writer, the debug-log JSON, the duplicate window and the
// database rows. The zone is UTC, so the texts read the same on every target.
#include <gtest/gtest.h>
#include <json/json.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>
#include <sqlite3.h>
#include <zlib.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/kqlarchive.h"
#include "archive/kqleventxml.hpp"
#include "archive/kqlexport.h"
#include "dbus/kqlentryinterface.hpp"
#include "engine/kqlaggregation.h"
#include "engine/kqlduplicate.h"
#include "engine/kqlpipeline.h"
#include "platform/kqlxmlhold.hpp"
#include "records/kqlitems.hpp"
#include "records/kqlogsupt.h"
#include "records/kqlstatus.h"
#include "side/kqldebuglog.h"
#include "side/kqleventdb.h"
#include "store/kqlappend.h"
#include "store/kqlfiles.h"
#include "tests/support/pipeline_fixture.hpp"

namespace {

using kqldbusmodel::KQLEntryInterface;

// A time and its text in UTC. `roundTrip`: the text reads back to the same
// seconds (the text form is read with four-digit years at most).
struct Moment {
    // Labels failed checks. Several tests also store it as the event's message, so it has to work
    // as message text as well.
    const char *name;
    int64_t seconds;
    // The empty string means that the time has no text at all. Tests branch on it: the XML comment
    // then has no time attribute, and the previous-sequence line takes its placeholder.
    const char *text;
    bool roundTrip;
};

// Several tests store these rows in order and compare the results by index, so the order here is
// also the expected order of records, signals and XML events. The values come in neighbours around
// the edges at -2^31, 2^31, 2^32 and the year 10000, so that a cut to 32 bits or a fifth year
// digit shows up on one side only.
const Moment kMoments[] = {
    {"year 1", -62135596800, "1-01-01T00:00:00+0000", true},
    {"year 1900", -2208988800, "1900-01-01T00:00:00+0000", true},
    {"below -2^31", -2147483649, "1901-12-13T20:45:51+0000", true},
    {"-2^31", -2147483648, "1901-12-13T20:45:52+0000", true},
    {"a second before 1970", -1, "1969-12-31T23:59:59+0000", true},
    {"1970", 0, "1970-01-01T00:00:00+0000", true},
    {"2^31 - 2", 2147483646, "2038-01-19T03:14:06+0000", true},
    {"2^31 - 1", 2147483647, "2038-01-19T03:14:07+0000", true},
    {"2^31", 2147483648, "2038-01-19T03:14:08+0000", true},
    {"year 2100", 4102444800, "2100-01-01T00:00:00+0000", true},
    {"2^32 - 1", 4294967295, "2106-02-07T06:28:15+0000", true},
    {"2^32", 4294967296, "2106-02-07T06:28:16+0000", true},
    {"year 2262", 9223372036, "2262-04-11T23:47:16+0000", true},
    {"the end of year 9999", 253402300799, "9999-12-31T23:59:59+0000", true},
    {"a five-digit year", 253402300800, "10000-01-01T00:00:00+0000", false},
    {"the last six-digit year", 31494784780799, "999999-12-31T23:59:59+0000", false},
    // Beyond 26 characters, or beyond the broken-down time's year: no text.
    {"a seven-digit year", 31494784780800, "", false},
    {"the largest time", INT64_MAX, "", false},
    {"the smallest time", INT64_MIN, "", false},
};

// Gives the eight little-endian bytes in which a record holds a time. It serves both as the
// expected header bytes and as the start of a Comment item. The cast keeps the bit pattern of
// negative times: -1 becomes eight 0xFF bytes, and 2147483648 becomes 00 00 00 80 followed by four
// zero bytes.
std::string u64(int64_t v)
{
    std::string b(8, '\0');
    kql_put_u64(b.data(), static_cast<uint64_t>(v));
    return b;
}

// A copy of a record at an odd address, so that no aligned access is assumed.
struct OddRecord {
    // One byte more than the record is allocated. The vector's own memory is aligned, so a record
    // that starts at index 1 lies at an odd address.
    explicit OddRecord(const std::vector<uint8_t> &bytes) : storage(bytes.size() + 1)
    {
        std::copy(bytes.begin(), bytes.end(), storage.begin() + 1);
    }
    // The pointer leads into `storage` and is good only as long as this object lives. A temporary
    // OddRecord may therefore be used within a single call expression, but its pointer must not be
    // kept.
    const KQLogEventHeader *get() const
    {
        return reinterpret_cast<const KQLogEventHeader *>(storage.data() + 1);
    }
    // Index 0 is padding, and the record's bytes follow it.
    std::vector<uint8_t> storage;
};

// An event at `seconds` with a Comment item written at the same time.
kqltest::Event commentedEvent(int64_t seconds)
{
    kqltest::Event e("TST001", "disk failed");
    e.timestamp(seconds);
    // The value is the time, the user and the text, both strings ended by a NUL. The length 19 is
    // 4 + 1 for "root" and 13 + 1 for "disk replaced". Without it the string would stop at the
    // first NUL and lose the text. With the eight time bytes the item has 27 bytes.
    const std::string comment = u64(seconds) + std::string("root\0disk replaced\0", 19);
    // EXPECT and not ASSERT, because a fatal check can only be used in a function that returns
    // void.
    EXPECT_EQ(KQLOGSUPTAddEventTLV(e.get(), KQL_EVENT_BUF_SIZE, TLV_TAG_KQL_Comment,
                                   static_cast<uint16_t>(comment.size()), comment.data()),
              0u);
    return e;
}

// The compact JSON array expected in the entry's "Comment" text, and also what the bus test
// submits. A time without text gives an empty first element, so the array still has three. The
// comparison is on the exact string, so a space after a comma would fail it.
std::string commentJson(const Moment &m)
{
    return std::string("[\"") + m.text + "\",\"root\",\"disk replaced\"]";
}

// The entry written by the XML writer and parsed back.
struct ParsedEvent {
    // The start value tells a missing attribute from an empty one. It also stays in place when the
    // XML can't be parsed, so the caller's comparisons fail too.
    std::string timestamp = "(absent)";
    std::string commentTimestamp = "(absent)";
    std::string commentText;
};

// Returns "" for an attribute that is present but empty and "(absent)" for one that is missing.
// The tests rely on this difference. xmlGetProp returns a string that the caller owns, so it is
// held in `value` while the copy is made.
std::string attribute(xmlNodePtr node, const char *name)
{
    kql::XmlChars value(xmlGetProp(node, reinterpret_cast<const xmlChar *>(name)));
    return value ? std::string(reinterpret_cast<const char *>(value.get())) : "(absent)";
}

bool isElement(xmlNodePtr node, const char *name)
{
    // The type is checked first because the child list also holds text nodes, such as white space
    // between elements.
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

kql::XmlDoc parse(const std::string &xml, const char *name)
{
    // `name` only labels the document in parser messages, no file of that name is opened. The
    // result is null when the text is not well formed, which the callers check before they ask for
    // the root.
    return kql::XmlDoc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), name, nullptr, XML_PARSE_NONET));
}

// Takes an entry through the writer and back through a parser, so the tests compare values as a
// reader of the XML gets them, with entities resolved, and not the raw text.
ParsedEvent writeAndParse(const KQLEntry_gen &entry)
{
    ParsedEvent parsed;
    kql::XmlText out;
    EXPECT_TRUE(out.ok());
    EXPECT_EQ(IKQLAddEventNodeToWriterDbus(&entry, out.writer()), 0);
    const std::string xml = out.text();

    kql::XmlDoc doc = parse(xml, "event.xml");
    EXPECT_TRUE(doc) << xml;
    if (!doc)
        return parsed;
    xmlNodePtr event = xmlDocGetRootElement(doc.get());
    parsed.timestamp = attribute(event, "Timestamp");
    for (xmlNodePtr child = event->children; child != nullptr; child = child->next) {
        if (!isElement(child, "Comment"))
            continue;
        parsed.commentTimestamp = attribute(child, "Timestamp");
        kql::XmlChars content(xmlNodeGetContent(child));
        // xmlNodeGetContent joins the text below the element. Here a missing content counts as
        // empty text, unlike a missing attribute.
        parsed.commentText = content ? reinterpret_cast<const char *>(content.get()) : "";
    }
    return parsed;
}

// Every member of a gzip file, decompressed and joined.
std::string gunzip(const std::vector<uint8_t> &file)
{
    // inflate stops at the end of one gzip member, so the outer loop starts a new stream for the
    // next one at `offset`.
    std::string out;
    size_t offset = 0;
    while (offset < file.size()) {
        z_stream stream{};
        // 31 is the largest window, 15 bits, plus 16, which makes zlib expect a gzip header and
        // trailer instead of its own format.
        if (inflateInit2(&stream, 31) != Z_OK)
            break;
        stream.next_in = const_cast<Bytef *>(file.data() + offset);
        stream.avail_in = static_cast<uInt>(file.size() - offset);
        int status = Z_OK;
        // Z_OK means that more is to come. The loop ends with Z_STREAM_END at the member's end, or
        // with an error code for damaged or cut-off input.
        while (status == Z_OK) {
            char chunk[4096];
            stream.next_out = reinterpret_cast<Bytef *>(chunk);
            stream.avail_out = sizeof chunk;
            status = inflate(&stream, Z_NO_FLUSH);
            // Appended after the last call as well, since the call that returns Z_STREAM_END can
            // still deliver bytes.
            out.append(chunk, sizeof chunk - stream.avail_out);
        }
        // The input that inflate left over belongs to the next member. With 1000 bytes from
        // `offset` on and 700 left over, this member took 300, and the next one starts 300 further
        // on.
        const size_t used = file.size() - offset - stream.avail_in;
        inflateEnd(&stream);
        // A broken member ends the work with the text decoded so far. The caller notices it when
        // the XML doesn't parse or events are missing.
        if (status != Z_STREAM_END)
            break;
        offset += used;
    }
    return out;
}

class TimeRange : public kqltest::PipelineTest {
protected:
    // tzset makes the C library take up the new TZ. A test that changes the zone has to set UTC
    // again before it relies on the table's texts.
    void SetUp() override
    {
        kqltest::PipelineTest::SetUp();
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }

    // One integer from a query on a database file of the root; nothing when
    // the query gives no row.
    std::optional<int64_t> query(const std::string &fixedPath, const std::string &sql)
    {
        // Reads the database file itself and not through the library's own functions, so a stored
        // value is checked apart from the code that reads it back.
        return kqltest::sqliteInteger(resolve(fixedPath), sql);
    }
};

}  // namespace

TEST_F(TimeRange, TheTextOfEveryTimeIsWholeOrEmpty)
{
    // The longest text in the table, "999999-12-31T23:59:59+0000", has 26 characters. One second
    // later the year needs a seventh digit, and the result has to be empty rather than cut short.
    for (const Moment &m : kMoments)
        EXPECT_EQ(KQLLocalTimeText(m.seconds), m.text) << m.name;
}

// The text carries its zone's offset: read back in any zone, it gives the
// time it was written for.
TEST_F(TimeRange, TheTextReadsBackToItsTimeInEveryZone)
{
    // POSIX zones count westwards, so "IST-5:30" is five and a half hours ahead of UTC and "HST10"
    // ten hours behind it. The last one has summer time, so its offset depends on the date.
    for (const char *written : {"UTC", "IST-5:30", "HST10", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
        for (const Moment &m : kMoments) {
            ::setenv("TZ", written, 1);
            ::tzset();
            // Both texts are formed before the loop body runs, so they carry the zone in `written`
            // although the body then switches to another one.
            for (const std::string &text : {KQLLocalTimeText(m.seconds), KQLRfc3339Text(m.seconds)}) {
                ::setenv("TZ", "NPT-5:45", 1);
                ::tzset();
                int64_t seconds = 0;
                // Whether a text exists depends on the zone, so the text itself is asked and not
                // the table: 31494784780799 is still year 999999 in UTC but already 1000000 in
                // "IST-5:30". `roundTrip` plays no part, since this function has to read
                // five-digit and six-digit years too.
                EXPECT_EQ(KQLParseTimeText(text, seconds), !text.empty()) << written << ", " << m.name << ": " << text;
                if (!text.empty()) {
                    // A parser that used the reading zone's offset would fail here: 0 written in
                    // "IST-5:30" is 05:30 at +0530, and taken as local time at +5:45 it would give
                    // -900.
                    EXPECT_EQ(seconds, m.seconds) << written << ", " << m.name << ": " << text;
                }
                ::setenv("TZ", written, 1);
                ::tzset();
            }
        }
    }
    int64_t seconds = 0;
    // In order: no offset, a space in place of the "T", month 13, an offset cut short, and a
    // character after the end.
    for (const char *bad : {"", "2026-03-05T14:07:09", "2026-03-05 14:07:09+0100", "2026-13-05T14:07:09+0100",
                            "2026-03-05T14:07:09+01:0", "2026-03-05T14:07:09+0100x"})
        EXPECT_FALSE(KQLParseTimeText(bad, seconds)) << bad;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

TEST_F(TimeRange, TheRecordKeepsEverySigned64BitTime)
{
    for (const Moment &m : kMoments) {
        kqltest::Event e = commentedEvent(m.seconds);
        const std::vector<uint8_t> bytes = e.bytes();
        // Little-endian at offset 12, whatever the target.
        EXPECT_EQ(std::string(bytes.begin() + KQL_HDR_OFF_TIMESTAMP, bytes.begin() + KQL_HDR_OFF_TIMESTAMP + 8),
                  u64(m.seconds))
            << m.name;
        OddRecord odd(bytes);
        EXPECT_EQ(KQLRecTimestamp(odd.get()), m.seconds) << m.name;

        // The result is an offset from the start of the record. The header lies at 0, so 0 can
        // mean that the item was not found.
        const uint32_t at = KQLFindItem(odd.get(), TLV_TAG_KQL_Comment);
        ASSERT_NE(at, 0u) << m.name;
        // A value that isn't in the table, so a call that reports success without setting the time
        // is noticed.
        int64_t when = 12345;
        const char *user = nullptr;
        const char *text = nullptr;
        ASSERT_EQ(KQLOGSUPTGetValuesFromCommentTLV(
                      reinterpret_cast<const TLV *>(reinterpret_cast<const uint8_t *>(odd.get()) + at), &when,
                      &user, &text),
                  0u)
            << m.name;
        EXPECT_EQ(when, m.seconds) << m.name;
        EXPECT_STREQ(user, "root") << m.name;
    }
}

TEST_F(TimeRange, TheEntryCarriesTheTimeAndItsCommentTextBothWays)
{
    for (const Moment &m : kMoments) {
        kqltest::Event e = commentedEvent(m.seconds);
        KQLEntry_gen entry;
        // The temporary copy lives until the call has returned, which is long enough because the
        // entry is filled within it.
        ASSERT_EQ(KQLEntryInterface::BuildKQLEntryInterface(OddRecord(e.bytes()).get(), entry), 0) << m.name;
        // The entry's time is unsigned and carries the same 64 bits: -1 appears as
        // 18446744073709551615.
        EXPECT_EQ(entry.timestamp(), static_cast<uint64_t>(m.seconds)) << m.name;
        EXPECT_EQ(entry.additionalData().at("Comment"), commentJson(m)) << m.name;

        // One spare byte, so that the rebuilt record is also written at an odd address while the
        // full KQL_EVENT_BUF_SIZE stays available to it.
        std::vector<uint8_t> back(KQL_EVENT_BUF_SIZE + 1);
        auto *out = reinterpret_cast<KQLogEventHeader *>(back.data() + 1);
        ASSERT_EQ(BuildEventHeaderFromEntry(entry, out, KQL_EVENT_BUF_SIZE), 0u) << m.name;
        EXPECT_EQ(KQLRecTimestamp(out), m.seconds) << m.name;
        const uint32_t at = KQLFindItem(out, TLV_TAG_KQL_Comment);
        ASSERT_NE(at, 0u) << m.name;
        const int64_t commentTime =
            static_cast<int64_t>(kql_get_u64(KQLTlvValue(reinterpret_cast<const uint8_t *>(out) + at)));
        // A text the conversion could not write, or one with more than four
        // year digits, reads back as 0.
        EXPECT_EQ(commentTime, m.roundTrip ? m.seconds : 0) << m.name;
    }
}

// What a client submits over the bus: the header's 64 bits as they are, and
// the "Comment" text read back to seconds.
TEST_F(TimeRange, ASubmittedEventKeepsItsTimeAndItsCommentTime)
{
    startBus();
    for (const Moment &m : kMoments) {
        const std::string comment = commentJson(m);
        // The arguments have to match the signature in number and width, as the call can't check
        // them. The cast gives "t" its 64 bits. Of the two 2s, the first is the last "q" and the
        // second the number of pairs in a{ss}.
        auto reply = client_->callManager("SubmitKQLog", "qqquqqtsqa{ss}", 0, 0, 4, 0, 66, 3,
                                          static_cast<uint64_t>(m.seconds), "TST001", 2, 2, "Message", m.name,
                                          "Comment", comment.c_str());
        ASSERT_GE(reply.result, 0) << reply.errorName;
        // Not 0, so that a status which was never read can't pass for success.
        int32_t status = -9;
        ASSERT_GE(sd_bus_message_read(reply.message.get(), "i", &status), 0);
        EXPECT_EQ(status, 0) << m.name;
    }
    const auto records = takeRecords();
    // Fatal, because the loop below uses the record's index in kMoments.
    ASSERT_EQ(records.size(), std::size(kMoments));
    for (size_t i = 0; i < records.size(); i++) {
        const Moment &m = kMoments[i];
        OddRecord record(records[i]);
        EXPECT_EQ(KQLRecTimestamp(record.get()), m.seconds) << m.name;
        const uint32_t at = KQLFindItem(record.get(), TLV_TAG_KQL_Comment);
        ASSERT_NE(at, 0u) << m.name;
        const int64_t commentTime = static_cast<int64_t>(
            kql_get_u64(KQLTlvValue(reinterpret_cast<const uint8_t *>(record.get()) + at)));
        EXPECT_EQ(commentTime, m.roundTrip ? m.seconds : 0) << m.name;
    }
}

TEST_F(TimeRange, TheXmlWriterWritesTheEventAndCommentTimes)
{
    for (const Moment &m : kMoments) {
        kqltest::Event e = commentedEvent(m.seconds);
        KQLEntry_gen entry;
        ASSERT_EQ(KQLEntryInterface::BuildKQLEntryInterface(e.get(), entry), 0) << m.name;
        const ParsedEvent parsed = writeAndParse(entry);
        // For a time without text the event still has the attribute, with an empty value. The
        // expected string is then "" and not "(absent)".
        EXPECT_EQ(parsed.timestamp, m.text) << m.name;
        // The comment's time attribute is left out when it has no text.
        EXPECT_EQ(parsed.commentTimestamp, *m.text != '\0' ? m.text : "(absent)") << m.name;
        EXPECT_EQ(parsed.commentText, "disk replaced") << m.name;
    }
}

// The full export: the oldest events from an archive file, the rest from
// the held log, every one with its time and its comment's time.
TEST_F(TimeRange, TheExportCarriesEveryTime)
{
    for (const Moment &m : kMoments) {
        kqltest::Event e = commentedEvent(m.seconds);
        ASSERT_EQ(AddKQLogEvent(e.get()), 0u) << m.name;
    }
    ASSERT_EQ(ArchiveKQLog(1), 0u);
    ASSERT_TRUE(kqltest::fileExists(archivePath("archive1.xml.gz")));
    std::vector<char> name(KQL_PATH_MAX, '\0');
    // The export writes the path of the file it made into `name`, and the next step reads that
    // file.
    ASSERT_EQ(IKQLExportLog(name.data(), 0, 0), 0u);
    // If the export consists of several gzip members, gunzip joins them, so the parser sees one
    // document.
    const std::string xml = gunzip(kqltest::readFile(name.data()));

    kql::XmlDoc doc = parse(xml, "export.xml");
    ASSERT_TRUE(doc) << xml.substr(0, 400);
    std::vector<std::pair<std::string, std::string>> times;
    for (xmlNodePtr event = xmlDocGetRootElement(doc.get())->children; event != nullptr; event = event->next) {
        if (!isElement(event, "Event"))
            continue;
        std::string commentTime = "(absent)";
        for (xmlNodePtr child = event->children; child != nullptr; child = child->next)
            if (isElement(child, "Comment"))
                commentTime = attribute(child, "Timestamp");
        times.emplace_back(attribute(event, "Timestamp"), commentTime);
    }
    // Checks that no event was lost or exported twice where the archived part meets the held one.
    // The index loop below then also proves the order across that point.
    ASSERT_EQ(times.size(), std::size(kMoments));
    for (size_t i = 0; i < times.size(); i++) {
        const Moment &m = kMoments[i];
        EXPECT_EQ(times[i].first, m.text) << m.name;
        EXPECT_EQ(times[i].second, *m.text != '\0' ? m.text : "(absent)") << m.name;
    }
}

TEST_F(TimeRange, TheDebugLogWritesEveryTimeAsText)
{
    for (const Moment &m : kMoments) {
        kqltest::Event e("DBG001", "debug text");
        e.timestamp(m.seconds);
        ASSERT_EQ(SerializeDebugLogs(e.get(), "do this", "what happened"), 0u) << m.name;
    }
    std::ifstream in(archivePath("debuglog-1.json"));
    Json::Value root;
    Json::CharReaderBuilder reader;
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(reader, in, &root, &errors)) << errors;
    const Json::Value &messages = root["Messages"];
    // All the entries have to be in this first debug-log file, in the order in which they were
    // written.
    ASSERT_EQ(messages.size(), std::size(kMoments));
    for (Json::ArrayIndex i = 0; i < messages.size(); i++)
        EXPECT_EQ(messages[i]["Timestamp"].asString(), kMoments[i].text) << kMoments[i].name;
}

// Lines of the previous-sequence file: the same text, or the fixed
// placeholder where there is none.
TEST_F(TimeRange, PreviousSequenceLinesBeginWithTheTime)
{
    // A line already pending: the lines are appended and no aggregate is sent.
    const std::string path = storePath(KQL_PREVSEQ_FILE);
    kqltest::writeText(path, "pending");
    std::string expected = "pending";
    for (const Moment &m : kMoments) {
        kqltest::Event e("USR0030", m.name);
        e.timestamp(m.seconds);
        ASSERT_EQ(SerializePreviousSequenceLogs(e.get()), 0u) << m.name;
        // The newline comes before a line and not after it, so the file ends without one. The time
        // 0 gives "1970-01-01T00:00:00+0000 USR0030 1970", the last word being the message.
        expected += std::string("\n") + (*m.text != '\0' ? m.text : KQL_PREVSEQ_NO_TIME) + " USR0030 " + m.name;
    }
    const kqltest::Bytes bytes = kqltest::readFile(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
}

TEST_F(TimeRange, TheDuplicateWindowHoldsAcross2038AndTheEnds)
{
    // `latest` is stored first, then `incoming` is only checked and never stored, so it can't
    // affect later cases.
    struct Case {
        const char *name;
        int64_t latest;
        int64_t incoming;
        bool duplicate;
    };
    const int64_t day = 86400;
    // The window includes its edge: 86400 seconds apart is a duplicate, 86401 is not. An incoming
    // time before the latest one counts as a duplicate at any distance. The rows with both ends
    // catch a plain signed subtraction: INT64_MAX - INT64_MIN doesn't fit, and wrapped to -1 it
    // would look like an older event.
    const Case cases[] = {
        {"into 2038, a day", 2147483647 - day + 1, 2147483648, true},
        {"into 2038, a day and a second", 2147483647 - day, 2147483648, false},
        {"after 2038, a day", 2147483648, 2147483648 + day, true},
        {"after 2038, a day and a second", 2147483648, 2147483648 + day + 1, false},
        {"across 2^32, a day", 4294967295 - day + 1, 4294967296, true},
        {"across 2^32, a day and a second", 4294967295 - day, 4294967296, false},
        {"across 1970, a day", -day, 0, true},
        {"across 1970, a day and a second", -day - 1, 0, false},
        {"older than the latest", 2147483648, -2147483649, true},
        {"from the smallest to the largest time", INT64_MIN, INT64_MAX, false},
        {"the largest time, a day", INT64_MAX - day, INT64_MAX, true},
        {"the smallest time, a day and a second", INT64_MIN, INT64_MIN + day + 1, false},
        {"from the largest to the smallest time", INT64_MAX, INT64_MIN, true},
    };
    for (const Case &c : cases) {
        // The events of earlier cases stay in the log, so the check has to use the one stored last
        // and not the one with the highest time. The second case shows it: its latest time is a
        // second lower than that of the first.
        kqltest::Event latest("TST001");
        latest.timestamp(c.latest);
        ASSERT_EQ(AddKQLogEvent(latest.get()), 0u) << c.name;
        kqltest::Event incoming("TST001");
        incoming.timestamp(c.incoming);
        // 0 means that the event is a duplicate, KQL_STATUS_FAILURE that it is not.
        EXPECT_EQ(CheckDuplicateKQLogEvent(incoming.get()), c.duplicate ? 0u : KQL_STATUS_FAILURE) << c.name;
    }
}

// The pipeline stores the event with its time, announces it and publishes its
// entry with the same 64 bits, and writes the remote-support row with the low
// 32 bits, which the table and the bus reply give back as unsigned seconds.
TEST_F(TimeRange, ThePipelineSignalAndRemoteSupportRowKeepTheTime)
{
    startBus();
    size_t processed = 0;
    for (const Moment &m : kMoments) {
        kqltest::Event e("SRV900", "");
        e.timestamp(m.seconds);
        // A job ID of its own for each event, so that the lookups by job find exactly one row.
        const std::string job = "JID_" + std::to_string(processed++);
        e.add(TLV_TAG_KQL_Jobid, job).add(TLV_TAG_KQL_Message, m.name);
        ASSERT_EQ(ProcessKQLogEvent(e.get()), 0u) << m.name;

        // Read at once: the next row may prune this one by its age.
        const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(m.seconds));
        std::vector<uint8_t> buffer(KQL_HELVORA_LIST_BUFFER, 0);
        auto *list = reinterpret_cast<HelvoraKQLList *>(buffer.data());
        list->NoOfHelvoraKQLogEvent = 1;
        ASSERT_EQ(GetHelvoraKQLByJobid(job.c_str(), list), 0u) << m.name;
        EXPECT_EQ(list->events[0].timeStamp, low) << m.name;
        EXPECT_EQ(query(KQL_HELVORA_DB_PATH, "SELECT TimeStamp FROM HelvoraKQLTable WHERE JobId='" + job + "'"),
                  static_cast<int64_t>(low))
            << m.name;

        auto reply = client_->callManager("GetHelvoraKQLFromJobId", "s", job.c_str());
        ASSERT_GE(reply.result, 0) << reply.errorName;
        int32_t replyStatus = -9;
        uint32_t count = 0;
        // The fields have to be read in the order of the reply: status and count first, then the
        // array is entered.
        ASSERT_GE(sd_bus_message_read(reply.message.get(), "iu", &replyStatus, &count), 0);
        ASSERT_EQ(replyStatus, 0) << m.name;
        ASSERT_EQ(count, 1u) << m.name;
        ASSERT_GE(sd_bus_message_enter_container(reply.message.get(), 'a', "(ttsss)"), 0);
        uint64_t time = 0, seq = 0;
        const char *jobID = nullptr, *id = nullptr, *message = nullptr;
        // Greater than 0, because sd-bus returns 0 at the end of an array. The strings point into
        // the message, so `reply` has to outlive them.
        ASSERT_GT(sd_bus_message_read(reply.message.get(), "(ttsss)", &time, &seq, &jobID, &id, &message), 0);
        EXPECT_EQ(time, static_cast<uint64_t>(low)) << m.name;
        EXPECT_EQ(seq, list->events[0].sequenceNumber) << m.name;
    }
    const auto records = storedRecords();
    ASSERT_EQ(records.size(), processed);
    const auto added = waitSignals("KQLEntryEventAdded", processed);
    ASSERT_EQ(added.size(), processed);
    for (size_t i = 0; i < processed; i++) {
        const Moment &m = kMoments[i];
        EXPECT_EQ(KQLRecTimestamp(records[i].data()), m.seconds) << m.name;
        EXPECT_EQ(added[i].timestamp, static_cast<uint64_t>(m.seconds)) << m.name;
        // The entry object's property.
        const std::string path = BuildKQLEntryPath(KQLRecSeqNumber(records[i].data()));
        uint64_t published = 0;
        // The entry's object may appear on the bus some time after the event was processed, so the
        // property is asked for until it can be read.
        EXPECT_TRUE(client_->waitFor([&] {
            auto reply = client_->call(path.c_str(), "org.freedesktop.DBus.Properties", "Get", "ss",
                                       KQL_ENTRY_INTERFACE, "Timestamp");
            return reply.result >= 0 && sd_bus_message_read(reply.message.get(), "v", "t", &published) >= 0;
        })) << m.name;
        EXPECT_EQ(published, static_cast<uint64_t>(m.seconds)) << m.name;
    }
}

// Rows are pruned a year before the newest by their unsigned seconds, so rows
// after 2038 are kept like any other.
TEST_F(TimeRange, RemoteSupportRowsArePrunedByTheirUnsignedTime)
{
    // 365 days of 86400 seconds.
    const uint32_t year = 31536000;
    auto add = [](uint32_t time, uint32_t seq) {
        HelvoraKQLEvent r{};
        r.timeStamp = time;
        r.sequenceNumber = seq;
        std::snprintf(r.jobID, sizeof r.jobID, "JID_%u", seq);
        std::snprintf(r.messageID, sizeof r.messageID, "SRV001");
        std::snprintf(r.message, sizeof r.message, "step");
        // The sequence number also forms the job ID, so the rows differ in both.
        return ADD_Helvora_KQL_Into_DB(KQL_HELVORA_DB_PATH, r);
    };
    const std::string count = "SELECT COUNT(*) FROM HelvoraKQLTable";
    ASSERT_EQ(add(2147483000u, 1), 0u);
    ASSERT_EQ(add(2147483648u, 2), 0u);
    ASSERT_EQ(add(2147483648u + 86400, 3), 0u);
    ASSERT_EQ(add(2147483648u + 2 * 86400, 4), 0u);
    EXPECT_EQ(query(KQL_HELVORA_DB_PATH, count), 4) << "no row after 2038 is older than a year";
    // The cut-off is now 2147483649. Rows 1 (2147483000) and 2 (2147483648) lie below it and go,
    // while rows 3 and 4 stay beside the new one, which leaves three with 3 as the lowest number.
    ASSERT_EQ(add(2147483648u + year + 1, 5), 0u);
    EXPECT_EQ(query(KQL_HELVORA_DB_PATH, count), 3) << "only the rows more than a year older went";
    EXPECT_EQ(query(KQL_HELVORA_DB_PATH, "SELECT MIN(Sequencenumber) FROM HelvoraKQLTable"), 3);
    // The cut-off moves to 4294967295 - 31536000 = 4263431295, above all the earlier rows, so only
    // the new one is left.
    ASSERT_EQ(add(4294967295u, 6), 0u);
    EXPECT_EQ(query(KQL_HELVORA_DB_PATH, count), 1) << "the last second of the row's range";
    // The cut-off is taken from the row being added: 100 is far more than a year older than row 6,
    // yet both stay. A year before 100 is below zero, and a subtraction that wrapped round would
    // give 4263431396 and remove the new row itself.
    ASSERT_EQ(add(100, 7), 0u);
    EXPECT_EQ(query(KQL_HELVORA_DB_PATH, count), 2) << "a row older than the others deletes nothing";
}

// The volatile event table holds the record's whole time.
TEST_F(TimeRange, TheEventTableHoldsTheWholeTime)
{
    ASSERT_EQ(Create_KQL_DB(), 0u);
    uint32_t seq = 0;
    for (const Moment &m : kMoments) {
        kqltest::Event e("SRV001", m.name);
        e.timestamp(m.seconds);
        // The sequence number is set by hand, since the event doesn't pass through the log here.
        // It becomes the InstanceID by which the row is found below.
        KQLRecSetSeqNumber(e.get(), ++seq);
        ASSERT_EQ(ADD_KQL_Into_DB(e.get()), 0u) << m.name;
    }
    // Counts again from the start, so that the same moment meets the same number as when it was
    // stored.
    seq = 0;
    for (const Moment &m : kMoments)
        EXPECT_EQ(query(KQL_EVENT_TABLE_DB_PATH,
                        "SELECT TimeStamp FROM KQLTable WHERE InstanceID=" + std::to_string(++seq)),
                  m.seconds)
            << m.name;
    // Closed only after the queries, so the rows have to be readable from the file while the
    // library still has the database open.
    EXPECT_EQ(KQLDBClose(), 0u);
}
