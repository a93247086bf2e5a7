// Conversion between event records and entries: the item-to-key table, the
// value encodings both ways, malformed input, round trips and random input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dbus/kqlentryinterface.hpp"
#include "platform/dlog.h"
#include "platform/smfault.h"
#include "records/kqlogrecord.h"
#include "records/kqlogsupt.h"
#include "tests/support/test_root.hpp"

namespace {

using kqldbusmodel::KQLEntryInterface;
using Bytes = std::string;
using Dict = KQLEntry_gen::AdditionalData;
using Item = std::pair<uint16_t, Bytes>;

// Central Europe with its daylight-saving rule, so that both winter and summer
// times are converted.
constexpr const char *kZone = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr int64_t kWinterTime = 1709644029;  // 2024-03-05T14:07:09+0100
constexpr int64_t kSummerTime = 1720000000;  // 2024-07-03T11:46:40+0200

// Each test starts in kZone again because SetUp runs before every test, which matters since one
// test below switches TZ to other zones and leaves the last one set. tzset follows setenv so that
// the C time functions take up the new value.
class EntryConvert : public kqltest::KqlTest {
protected:
    void SetUp() override
    {
        KqlTest::SetUp();
        ::setenv("TZ", kZone, 1);
        ::tzset();
    }
};

// A copy of bytes at an odd address inside a block of exactly that many bytes
// (plus the offset byte), so that reads past the end are caught.
class OddCopy {
public:
    // One byte more than the data is allocated and the data starts at index 1. The block from new
    // is aligned for larger types, so index 1 is an odd address, and code that reads a 16-bit or
    // wider field through a plain cast would be misaligned.
    explicit OddCopy(const Bytes &bytes) : storage_(new uint8_t[bytes.size() + 1])
    {
        std::memcpy(storage_.get() + 1, bytes.data(), bytes.size());
    }
    // The pointer is valid only while this object lives. Calls such as f(OddCopy(x).record(),
    // entry) are fine because the temporary lasts until the end of the full expression; storing
    // the pointer from a temporary for later use would leave it dangling.
    const _KQLogEventHeader *record() const
    {
        return reinterpret_cast<const _KQLogEventHeader *>(storage_.get() + 1);
    }

private:
    std::unique_ptr<uint8_t[]> storage_;
};

// The bytes of a literal, embedded NULs included.
template <size_t N>
Bytes B(const char (&text)[N])
{
    // N counts the NUL that the compiler appends, so N - 1 drops that one and keeps the written
    // ones: B("m\0") has N = 3 and yields two bytes, 'm' and NUL.
    return Bytes(text, N - 1);
}

Bytes u16(uint16_t v)
{
    Bytes b(2, '\0');
    kql_put_u16(b.data(), v);
    return b;
}

Bytes u32(uint32_t v)
{
    Bytes b(4, '\0');
    kql_put_u32(b.data(), v);
    return b;
}

// Takes a signed value because record times may lie before 1970. The cast is modulo 2^64 and so
// keeps the bit pattern: -2 is written as the bytes of 0xFFFFFFFFFFFFFFFE.
Bytes u64(int64_t v)
{
    Bytes b(8, '\0');
    kql_put_u64(b.data(), static_cast<uint64_t>(v));
    return b;
}

// A hand-made record: header fields, then items exactly as given. size and
// tlvCount follow the items unless set afterwards.
struct RecordBuilder {
    Bytes bytes = Bytes(KQL_HDR_LEN, '\0');

    // A new builder is already a valid empty record, with size equal to the header length and a
    // count of 0.
    RecordBuilder() { fix(0); }
    RecordBuilder &item(uint16_t tag, const Bytes &value) { return rawItem(tag, value, value.size()); }
    // The length field is passed apart from the value so that a record can lie: rawItem(3, "abc",
    // 4) appends three bytes but announces four. The size field still follows the bytes really
    // appended, not the announced length.
    RecordBuilder &rawItem(uint16_t tag, const Bytes &value, size_t lengthField)
    {
        bytes += u16(tag) + u16(static_cast<uint16_t>(lengthField)) + value;
        // The new count is the one now in the header plus one, so a count forced with count() must
        // be set after the last item; otherwise the next item raises it and also overwrites a size
        // set with size().
        fix(KQLRecTlvCount(bytes.data()) + 1);
        return *this;
    }
    // Appends bytes that are not an item: size grows with them but the item count stays as it was.
    RecordBuilder &tail(const Bytes &extra)
    {
        bytes += extra;
        KQLRecSetSize(bytes.data(), static_cast<uint16_t>(bytes.size()));
        return *this;
    }
    RecordBuilder &count(uint32_t n)
    {
        KQLRecSetTlvCount(bytes.data(), n);
        return *this;
    }
    // Changes the header field alone; bytes keeps its length, so the record can claim less than it
    // holds.
    RecordBuilder &size(uint16_t n)
    {
        KQLRecSetSize(bytes.data(), n);
        return *this;
    }
    void fix(uint32_t items)
    {
        // The size field has 16 bits, so a builder holding more than 65535 bytes would store a
        // wrapped size. The records built here stay below that.
        KQLRecSetSize(bytes.data(), static_cast<uint16_t>(bytes.size()));
        KQLRecSetTlvCount(bytes.data(), items);
    }
};

// A comment item's value is eight bytes of time followed directly by the texts. Callers write the
// user and the comment themselves with their NULs, which lets them leave a NUL out on purpose.
Bytes commentValue(int64_t when, const Bytes &texts) { return u64(when) + texts; }

// Items of a record in record order.
std::vector<Item> itemsOf(const uint8_t *record)
{
    std::vector<Item> items;
    KQLItemIter it;
    KQLItemIterInit(&it, record);
    uint32_t offset = 0;
    while (KQLItemIterNext(&it, &offset)) {
        const uint8_t *item = record + offset;
        items.emplace_back(KQLTlvTag(item),
                           Bytes(reinterpret_cast<const char *>(KQLTlvValue(item)), KQLTlvLength(item)));
    }
    return items;
}

// BuildEventHeaderFromEntry into an odd-aligned buffer of outSize bytes that
// starts dirty and is followed by a guard.
struct Built {
    uint32_t status = 0;
    Bytes record;              // `size` bytes on success
    std::vector<Item> items;
    // This and items are filled only when status is 0. After a failure restCleared keeps its
    // default of true and says nothing, whereas guardIntact is measured in both cases.
    bool restCleared = true;   // bytes from `size` to outSize are zero
    bool guardIntact = true;   // nothing written past outSize
};

constexpr size_t kGuard = 16;

Built build(const KQLEntry_gen &entry, uint64_t outSize = KQL_EVENT_BUF_SIZE)
{
    // The 0xAA fill does two jobs: in the output area it shows up bytes the conversion fails to
    // clear, and in the last 16 bytes it shows up writes past outSize. The leading byte makes out
    // an odd address.
    std::vector<uint8_t> storage(1 + outSize + kGuard, 0xAA);
    uint8_t *out = storage.data() + 1;
    Built result;
    result.status = BuildEventHeaderFromEntry(entry, reinterpret_cast<_KQLogEventHeader *>(out), outSize);
    // Checked before the status is looked at, because a refused conversion must not write past the
    // buffer either.
    result.guardIntact = std::all_of(out + outSize, out + outSize + kGuard, [](uint8_t b) { return b == 0xAA; });
    if (result.status == 0) {
        // The length is taken from the record itself, which is meaningful only after success; on
        // failure the buffer may still hold the fill pattern.
        uint16_t size = KQLRecSize(out);
        result.record.assign(reinterpret_cast<const char *>(out), size);
        result.items = itemsOf(out);
        result.restCleared = std::all_of(out + size, out + outSize, [](uint8_t b) { return b == 0; });
    }
    return result;
}

KQLEntry_gen entryWith(const Dict &data, const std::string &messageID = "TST001")
{
    KQLEntry_gen entry;
    entry.messageID(messageID);
    entry.additionalData(data);
    return entry;
}

// An entry that a failed conversion must leave exactly as it is.
KQLEntry_gen sentinelEntry()
{
    // The values differ from those the test records carry, so a field that is wrongly left over or
    // wrongly overwritten shows in a comparison.
    KQLEntry_gen entry;
    entry.size(999);
    entry.seqNumber(77);
    entry.messageID("OLD1");
    entry.tlvCount(9);
    entry.additionalData({{"Message", "old"}});
    return entry;
}

}  // namespace

TEST_F(EntryConvert, EscapeJsonStringMapsEveryByteClass)
{
    const Bytes input = B("\b\t\n\f\r\"\\") + B("\x00\x01\x1f") + " a~\x7f\x80\xc3\xa9";
    EXPECT_EQ(EscapeJsonString(input),
              "\\b\\t\\n\\f\\r\\\"\\\\\\u0000\\u0001\\u001F a~\x7f\x80\xc3\xa9");
}

// 42 is padded with eight zeros, while 4294967295, the largest 32-bit number, fills the ten digits
// by itself, so the width is the same for the whole range.
TEST_F(EntryConvert, PathHasTenDigits)
{
    EXPECT_EQ(BuildKQLEntryPath(42), "/com/zarvane/tamrel/kqlmanager/kqlentry/0000000042");
    EXPECT_EQ(BuildKQLEntryPath(4294967295u), "/com/zarvane/tamrel/kqlmanager/kqlentry/4294967295");
}

TEST_F(EntryConvert, RecordHeaderBecomesProperties)
{
    RecordBuilder r;
    KQLRecSetCategory(r.bytes.data(), 6);
    KQLRecSetSeqNumber(r.bytes.data(), 0xDEADBEEF);
    KQLRecSetAgentID(r.bytes.data(), 77);
    KQLRecSetSeverity(r.bytes.data(), 3);
    // The record's time is signed and the entry's property unsigned, so -5 is expected as 2^64 -
    // 5: the bits are kept, not clamped.
    KQLRecSetTimestamp(r.bytes.data(), -5);
    // The field is filled to its last byte, so the reader has to stop at 12 bytes rather than look
    // for a NUL, which would carry it on into the count behind the field.
    std::memcpy(r.bytes.data() + KQL_HDR_OFF_MESSAGEID, "ABCDEFGHIJKL", 12);  // no NUL at all
    r.item(TLV_TAG_KQL_Message, B("m\0"));

    KQLEntry_gen entry = sentinelEntry();
    ASSERT_EQ(KQLEntryInterface::BuildKQLEntryInterface(OddCopy(r.bytes).record(), entry), 0);
    // 36 bytes of header, 4 of item header and the 2 bytes 'm' and NUL. Items follow each other
    // without padding.
    EXPECT_EQ(entry.size(), 42);
    EXPECT_EQ(entry.category(), 6);
    EXPECT_EQ(entry.seqNumber(), 0xDEADBEEFu);
    EXPECT_EQ(entry.agentID(), 77);
    EXPECT_EQ(entry.severity(), 3);
    EXPECT_EQ(entry.timestamp(), static_cast<uint64_t>(int64_t{-5}));
    EXPECT_EQ(entry.messageID(), "ABCDEFGHIJKL");
    EXPECT_EQ(entry.tlvCount(), 1);
    EXPECT_EQ(entry.additionalData(), (Dict{{"Message", "m"}}));  // the old dictionary is replaced
}

TEST_F(EntryConvert, RecordItemsBecomeKeys)
{
    // One row per record shape. make gets a fresh builder, and data and tlvCount are compared only
    // when status is 0.
    struct Case {
        const char *name;
        std::function<void(RecordBuilder &)> make;
        int32_t status;
        // The number of items found inside size, not the number the header announces: five
        // announced with two present gives 2. Items that are skipped, or whose value cannot be
        // parsed, still count.
        uint16_t tlvCount;
        Dict data;
        const char *logText;
    };
    // In the item running past size, the first item takes 4 + 3 bytes, which leaves 7, while the
    // second needs 4 + 4: hence need=8 rem=7 and a refused record. A remainder of fewer than 4
    // bytes cannot hold an item header and merely ends the walk. A comment of 9 bytes is dropped
    // from the dictionary without failing the record, and a time the calendar cannot express
    // becomes an empty string.
    const Case cases[] = {
        {"no items although three announced", [](RecordBuilder &r) { r.count(3); }, 0, 0, {}, nullptr},
        {"five announced, two inside size",
         [](RecordBuilder &r) { r.item(8, B("u\0")).item(9, B("ip\0")).count(5); }, 0, 2,
         {{"Username", "u"}, {"IPAddress", "ip"}}, nullptr},
        {"item running past size",
         [](RecordBuilder &r) { r.item(2, B("ok\0")).rawItem(3, "abc", 4); }, -1, 0, {},
         "BuildKQLEntryInterface: truncated TLV need=8 rem=7 tag=3"},
        {"size below the header", [](RecordBuilder &r) { r.size(35); }, -1, 0, {},
         "BuildKQLEntryInterface: header size 35 < tlvStart 36"},
        {"fewer than 4 bytes left over",
         [](RecordBuilder &r) { r.item(10, B("c\0")).tail("xyz").count(2); }, 0, 1,
         {{"Component", "c"}}, nullptr},
        {"text up to its first NUL", [](RecordBuilder &r) { r.item(2, B("Hello\0x")); }, 0, 1,
         {{"Message", "Hello"}}, nullptr},
        {"text without NUL", [](RecordBuilder &r) { r.item(3, "Disk.1"); }, 0, 1, {{"FQDD", "Disk.1"}},
         nullptr},
        {"every text key",
         [](RecordBuilder &r) {
             // Tag 5 is given without a NUL and comes back whole, whereas the NULs that end tags 7
             // and 15 do not reach the dictionary.
             r.item(5, "raw").item(7, B("<c/>\0")).item(15, B("JID_1\0"));
         },
         0, 3, {{"RawEventData", "raw"}, {"ConfigResults", "<c/>"}, {"JobID", "JID_1"}}, nullptr},
        {"later item replaces earlier",
         [](RecordBuilder &r) { r.item(2, B("one\0")).item(2, B("two\0")); }, 0, 2,
         {{"Message", "two"}}, nullptr},
        {"service tag skipped but counted", [](RecordBuilder &r) { r.item(18, B("ST1\0")); }, 0, 1,
         {}, "BuildKQLEntryInterface: Invalid/unknown Tag: 18 (len=4)"},
        {"tags 0, 1 and 12 skipped",
         [](RecordBuilder &r) { r.item(0, "z").item(1, "RAC").item(12, "a;b"); }, 0, 3, {}, nullptr},
        {"sequence number of 4 bytes", [](RecordBuilder &r) { r.item(16, B("\x2a\0\0\0")); }, 0, 1,
         {{"EvtSeqNum", "42"}}, nullptr},
        {"largest sequence number", [](RecordBuilder &r) { r.item(16, "\xff\xff\xff\xff"); }, 0, 1,
         {{"EvtSeqNum", "4294967295"}}, nullptr},
        {"sequence number as text", [](RecordBuilder &r) { r.item(16, B("17\0")); }, 0, 1,
         {{"EvtSeqNum", "17"}}, "EvtSeqNum unexpected length=3"},
        {"aggregation bytes kept whole", [](RecordBuilder &r) { r.item(17, B("\0a\0\0b")); }, 0, 1,
         {{"PreviousSequenceOfLogs", B("\0a\0\0b")}}, nullptr},
        {"arguments with quote and control bytes",
         [](RecordBuilder &r) { r.item(6, B("a\0b\"c\0\x01\\\t\0\0")); }, 0, 1,
         {{"MessageArguments", R"(["a","b\"c","\u0001\\\t"])"}}, nullptr},
        {"arguments end at an empty one", [](RecordBuilder &r) { r.item(6, B("a\0\0b\0\0")); }, 0, 1,
         {{"MessageArguments", R"(["a"])"}}, nullptr},
        {"last argument without NUL", [](RecordBuilder &r) { r.item(6, B("a\0bc")); }, 0, 1,
         {{"MessageArguments", R"(["a","bc"])"}}, nullptr},
        {"empty argument list", [](RecordBuilder &r) { r.item(6, B("\0\0")); }, 0, 1,
         {{"MessageArguments", "[]"}}, nullptr},
        {"comment", [](RecordBuilder &r) { r.item(4, commentValue(kWinterTime, B("root\0disk \"x\"\0"))); },
         0, 1, {{"Comment", R"(["2024-03-05T14:07:09+0100","root","disk \"x\""])"}},
         R"(datacache ParseAndSerializeCommentTLV: Comment(serialized) ["2024-03-05T14:07:09+0100")"},
        {"comment in summer time", [](RecordBuilder &r) { r.item(4, commentValue(kSummerTime, B("u\0c\0"))); },
         0, 1, {{"Comment", R"(["2024-07-03T11:46:40+0200","u","c"])"}}, nullptr},
        // The bytes after the time begin with the user information; without a
        // NUL they are that alone, as the signal and the XML read them.
        {"comment texts without NUL", [](RecordBuilder &r) { r.item(4, commentValue(0, "note")); }, 0, 1,
         {{"Comment", R"(["1970-01-01T01:00:00+0100","note",""])"}}, nullptr},
        {"comment with one NUL at the end", [](RecordBuilder &r) { r.item(4, commentValue(0, B("usr\0"))); },
         0, 1, {{"Comment", R"(["1970-01-01T01:00:00+0100","usr",""])"}}, nullptr},
        {"comment time outside the calendar",
         [](RecordBuilder &r) { r.item(4, commentValue(INT64_MAX, B("u\0c"))); }, 0, 1,
         {{"Comment", R"(["","u","c"])"}}, nullptr},
        {"comment item of 9 bytes", [](RecordBuilder &r) { r.item(4, commentValue(0, "u")); }, 0, 1, {},
         "Comment TLV parsing failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordBuilder r;
        c.make(r);
        // The entry starts with old contents so that both outcomes can be told apart: a failure
        // must leave them untouched, and a success must replace them instead of merging into the
        // old dictionary.
        KQLEntry_gen entry = sentinelEntry();
        const KQLEntry_gen before = entry;
        ASSERT_EQ(KQLEntryInterface::BuildKQLEntryInterface(OddCopy(r.bytes).record(), entry), c.status);
        if (c.status != 0) {
            EXPECT_EQ(entry, before);
        } else {
            EXPECT_EQ(entry.tlvCount(), c.tlvCount);
            EXPECT_EQ(entry.additionalData(), c.data);
        }
        if (c.logText != nullptr) {
            EXPECT_TRUE(logContains(c.logText)) << c.logText;
        }
    }

    KQLEntry_gen entry;
    EXPECT_EQ(KQLEntryInterface::BuildKQLEntryInterface(nullptr, entry), -1);
    EXPECT_TRUE(logContains("BuildKQLEntryInterface: null header"));
}

TEST_F(EntryConvert, EntryPairsBecomeItems)
{
    // The length is given because a string built from a plain char pointer would stop at the NUL
    // and be empty. Adding these constants to a literal is how the expected values get their NULs.
    const Bytes nul1("\0", 1);
    const Bytes nul2("\0\0", 2);
    struct Case {
        const char *name;
        Dict data;
        // 0 is success, 0xFFFFFFFF the general failure, and KQL_STATUS_TLV_LIST_FULL is reported
        // on its own when the items do not fit the list.
        uint32_t status;
        // The order counts, since vectors are compared. It is the byte order of the dictionary
        // keys, not of the tags: "IP", "IPADDRESS", "Ip Addr", "ip-address" yield a, c, b, d.
        std::vector<Item> items;  // in record order
    };
    // Arguments are read as a JSON array only if the value starts with '[' and is a complete array
    // of strings; otherwise they are split at ';', where trailing separators vanish but inner
    // empty parts stay. For the size limits, 65525 + 4 bytes overflow the item list; 65524 + 4 fit
    // it, but with the 36 header bytes make 65564, more than the 16-bit size can state. A sequence
    // number of -18446744073709551615 would wrap to 1 in 64 bits, so the sign has to be examined
    // as well as the value.
    const Case cases[] = {
        {"sorted by key", {{"Message", "Hi"}, {"EvtSeqNum", "7"}}, 0,
         {{16, u32(7)}, {2, B("Hi\0")}}},
        {"spellings of the address", {{"IP", "a"}, {"Ip Addr", "b"}, {"IPADDRESS", "c"}, {"ip-address", "d"}}, 0,
         {{9, "a" + nul1}, {9, "c" + nul1}, {9, "b" + nul1}, {9, "d" + nul1}}},
        {"empty raw and empty text", {{"RawEventData", ""}, {"Message", ""}}, 0, {{2, nul1}, {5, ""}}},
        {"text already ending in NUL", {{"FQDD", "Disk.1" + nul1}}, 0, {{3, "Disk.1" + nul1}}},
        {"written keys", {{"Username", "u"}, {"JobID", "J"}, {"Component", "c"}, {"ConfigResults", "<r/>"}}, 0,
         {{10, "c" + nul1}, {7, "<r/>" + nul1}, {15, "J" + nul1}, {8, "u" + nul1}}},
        {"raw keys", {{"MessageID", "RAC1"}, {"AgentID", "7"}, {"Severity", "2"}, {"Category", "3"},
                      {"message-args-str", "a;b"}, {"PreviousLogsSequence", B("\0\x01")}}, 0,
         {{11, "7"}, {14, "3"}, {1, "RAC1"}, {17, B("\0\x01")}, {13, "2"}, {12, "a;b"}}},
        {"unknown keys ignored", {{"Foo", "x"}, {"message ", "y"}, {"", "z"}}, 0, {}},
        {"argument array", {{"MessageArguments", R"(["x","y"])"}}, 0, {{6, "x" + nul1 + "y" + nul2}}},
        {"space before the array: plain form", {{"msgargs", R"( ["a"] )"}}, 0, {{6, R"( ["a"] )" + nul2}}},
        {"argument array of escapes", {{"msgargs", R"(["a\"b","\u0001\\"])"}}, 0,
         {{6, "a\"b" + nul1 + "\x01\\" + nul2}}},
        {"argument array with white space inside and after", {{"msgargs", "[ \"x\" ,\t\"y\"\n]\r "}}, 0,
         {{6, "x" + nul1 + "y" + nul2}}},
        {"argument array of an empty string", {{"msgargs", R"([""])"}}, 0, {{6, nul2}}},
        {"argument array of other bytes", {{"msgargs", "[\"\xc3\xa9\x7f\",\"~\"]"}}, 0,
         {{6, "\xc3\xa9\x7f" + nul1 + "~" + nul2}}},
        {"argument array with a control byte: plain form", {{"msgargs", "[\"a\tb\"]"}}, 0,
         {{6, "[\"a\tb\"]" + nul2}}},
        {"argument array with a trailing comma: plain form", {{"msgargs", R"(["x",])"}}, 0,
         {{6, R"(["x",])" + nul2}}},
        {"argument array of a string and a number: plain form", {{"msgargs", R"(["x",1])"}}, 0,
         {{6, R"(["x",1])" + nul2}}},
        {"argument array of white space only", {{"msgargs", "[ ]"}}, 0, {}},
        {"empty argument array", {{"Message-Arguments", "[]"}}, 0, {}},
        {"plain arguments", {{"MessageArguments", "x;y;;"}}, 0, {{6, "x" + nul1 + "y" + nul2}}},
        {"plain arguments with an empty one", {{"MessageArguments", "x;;y"}}, 0, {{6, "x" + nul2 + "y" + nul2}}},
        {"empty arguments", {{"MessageArguments", ""}}, 0, {{6, nul2}}},
        {"only separators", {{"MessageArguments", ";;"}}, 0, {{6, nul2}}},
        {"array of numbers taken as text", {{"MessageArguments", "[1,2]"}}, 0, {{6, "[1,2]" + nul2}}},
        {"array with trailing text", {{"MessageArguments", R"(["x"] y)"}}, 0, {{6, R"(["x"] y)" + nul2}}},
        {"array not closed", {{"MessageArguments", R"(["x";"y")"}}, 0,
         {{6, R"(["x")" + nul1 + R"("y")" + nul2}}},
        {"sequence number with text after it", {{"EvtSeqNum", "12abc"}}, 0, {{16, u32(12)}}},
        {"sequence number with space and sign", {{"EventSequence", " \t+5"}}, 0, {{16, u32(5)}}},
        {"largest sequence number", {{"eventseqnumber", "4294967295"}}, 0, {{16, u32(4294967295u)}}},
        {"minus zero", {{"EvtSeqNum", "-0"}}, 0, {{16, u32(0)}}},
        {"sequence number of 2^32", {{"EvtSeqNum", "4294967296"}}, 0xFFFFFFFFu, {}},
        {"sequence number beyond 64 bits", {{"EvtSeqNum", "18446744073709551616"}}, 0xFFFFFFFFu, {}},
        {"negative sequence number", {{"EvtSeqNum", "-1"}}, 0xFFFFFFFFu, {}},
        {"negative number that wraps into range", {{"EvtSeqNum", "-18446744073709551615"}}, 0xFFFFFFFFu, {}},
        {"sequence number without digits", {{"EvtSeqNum", "+x1"}}, 0xFFFFFFFFu, {}},
        {"empty sequence number", {{"EVTSEQNUM", ""}}, 0xFFFFFFFFu, {}},
        {"comment", {{"Comment", R"(["2024-03-05T14:07:09+0100","root","disk replaced"])"}}, 0,
         {{4, u64(kWinterTime) + "root" + nul1 + "disk replaced" + nul1}}},
        // A time with an offset names one moment whatever the local zone;
        // without one it is local time.
        {"comment time of another zone", {{"Comment", R"(["2024-03-05T08:07:09-0500","u","c"])"}}, 0,
         {{4, u64(kWinterTime) + "u" + nul1 + "c" + nul1}}},
        {"comment time with hh:mm offset", {{"Comment", R"(["2024-03-05T18:37:09+05:30","u","c"])"}}, 0,
         {{4, u64(kWinterTime) + "u" + nul1 + "c" + nul1}}},
        {"comment time in UTC", {{"Comment", R"(["2024-07-03T11:46:40Z","u","c","extra"])"}}, 0,
         {{4, u64(kSummerTime + 7200) + "u" + nul1 + "c" + nul1}}},
        {"comment time in local summer time", {{"Comment", R"(["2024-07-03T11:46:40","u","c"])"}}, 0,
         {{4, u64(kSummerTime) + "u" + nul1 + "c" + nul1}}},
        {"comment time with a malformed offset is local", {{"Comment", R"(["2024-07-03T11:46:40+1","u","c"])"}}, 0,
         {{4, u64(kSummerTime) + "u" + nul1 + "c" + nul1}}},
        {"comment with empty time", {{"Comment", R"(["","u","c"])"}}, 0, {{4, u64(0) + "u" + nul1 + "c" + nul1}}},
        {"comment with unreadable time", {{"Comment", R"(["yesterday","u","c"])"}}, 0,
         {{4, u64(0) + "u" + nul1 + "c" + nul1}}},
        {"comment of one element", {{"comment", R"(["2024-03-05T14:07:09"])"}}, 0,
         {{4, u64(kWinterTime) + nul2}}},
        {"comment null", {{"Comment", "null"}}, 0, {{4, u64(0) + nul2}}},
        {"comment empty object", {{"Comment", " {} "}}, 0, {{4, u64(0) + nul2}}},
        {"comment empty array", {{"Comment", "[]"}}, 0, {{4, u64(0) + nul2}}},
        {"comment not JSON", {{"Comment", "disk replaced"}}, 0xFFFFFFFFu, {}},
        {"comment empty", {{"Comment", ""}}, 0xFFFFFFFFu, {}},
        {"comment with trailing text", {{"Comment", R"(["","u","c"]x)"}}, 0xFFFFFFFFu, {}},
        {"comment object", {{"Comment", R"({"a":"b"})"}}, 0xFFFFFFFFu, {}},
        {"comment string", {{"Comment", R"("c")"}}, 0xFFFFFFFFu, {}},
        {"comment element not a string", {{"Comment", R"(["",5])"}}, 0xFFFFFFFFu, {}},
        {"comment fourth element ignored", {{"Comment", R"(["","u","c",5])"}}, 0,
         {{4, u64(0) + "u" + nul1 + "c" + nul1}}},
        {"text of 65535 bytes plus its NUL", {{"Message", Bytes(65535, 'm')}}, 0xFFFFFFFFu, {}},
        {"item too big for the list", {{"RawEventData", Bytes(65525, 'r')}}, KQL_STATUS_TLV_LIST_FULL, {}},
        {"list full but record too big", {{"RawEventData", Bytes(65524, 'r')}}, 0xFFFFFFFFu, {}},
        {"items overflow the list", {{"FQDD", Bytes(40000, 'f')}, {"Message", Bytes(40000, 'm')}},
         KQL_STATUS_TLV_LIST_FULL, {}},
    };
    const int64_t liveBefore = SMLiveObjectCount();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // 70000 bytes exceed what the 16-bit record size can express, so the caller's buffer is
        // never the reason for a failure in this table.
        Built b = build(entryWith(c.data), 70000);
        EXPECT_TRUE(b.guardIntact);
        EXPECT_EQ(SMLiveObjectCount(), liveBefore);  // the item list is freed on every path
        ASSERT_EQ(b.status, c.status);
        if (c.status != 0)
            continue;
        EXPECT_TRUE(b.restCleared);
        EXPECT_EQ(b.items, c.items);
        // Recomputes the size from the expected items, for example 36 + (4 + 4) + (4 + 3) = 51 for
        // the sequence number 7 and the message "Hi". Equality shows that no padding is added
        // between items.
        size_t expectedSize = KQL_HDR_LEN;
        for (const Item &item : c.items)
            expectedSize += KQL_TLV_HDR_LEN + item.second.size();
        EXPECT_EQ(b.record.size(), expectedSize);
        EXPECT_EQ(KQLRecTlvCount(b.record.data()), c.items.size());
    }
    EXPECT_TRUE(logContains("BuildEventHeaderFromEntry: failed to parse JSON 'disk replaced'"));
}

TEST_F(EntryConvert, EntryHeaderAndBuffer)
{
    // The message ID has 14 characters on purpose. The field has 12 bytes, and the writer keeps
    // the first 11 and ends them with a NUL, unlike a received record, which may fill all 12.
    KQLEntry_gen entry = entryWith({{"Message", "Hi"}, {"EvtSeqNum", "7"}}, "ABCDEFGHIJKLMN");
    entry.category(5);
    entry.seqNumber(123456);
    entry.agentID(66);
    entry.severity(2);
    entry.timestamp(static_cast<uint64_t>(int64_t{-2}));
    entry.size(1);      // recomputed, not copied
    entry.tlvCount(9);

    Built b = build(entry);
    ASSERT_EQ(b.status, 0u);
    EXPECT_TRUE(b.restCleared);
    // The header fields in order and with their widths: 2 + 2 + 4 + 2 + 2 + 8 + 12 + 4 = 36 bytes.
    // Comparing the raw bytes pins the layout itself, which going through the accessors would not.
    const Bytes expectedHeader = u16(51) + u16(5) + u32(123456) + u16(66) + u16(2) + u64(-2) +
                                 B("ABCDEFGHIJK\0") + u32(2);
    EXPECT_EQ(b.record.substr(0, KQL_HDR_LEN), expectedHeader);
    EXPECT_TRUE(logContains("DisplayKQLEntry Size: 51"));

    // The buffer: 39 bytes are refused, 40 hold a record without items, a
    // record one byte larger than the buffer is refused.
    KQLEntry_gen bare = entryWith({});
    // 39 bytes are refused even though this record needs only 36, so the lower limit does not
    // depend on the entry's contents.
    EXPECT_EQ(build(bare, 39).status, 0xFFFFFFFFu);
    Built small = build(bare, 40);
    ASSERT_EQ(small.status, 0u);
    EXPECT_EQ(small.record.size(), 36u);
    EXPECT_TRUE(small.restCleared);
    EXPECT_EQ(build(entry, 50).status, 0xFFFFFFFFu);
    EXPECT_TRUE(build(entry, 50).guardIntact);
    // 51 is exactly the size of this record, so a full buffer with nothing left to clear is
    // accepted.
    EXPECT_EQ(build(entry, 51).status, 0u);
    EXPECT_EQ(BuildEventHeaderFromEntry(entry, nullptr, 32768), 0xFFFFFFFFu);

    // No memory for the item list.
    SMFaultArm(SM_FAULT_CREATE, 0, 1);
    // The same entry was built with the same buffer size above, so the failure comes from the
    // armed fault alone.
    EXPECT_EQ(build(entry).status, 0xFFFFFFFFu);
    SMFaultDisarm();
}

TEST_F(EntryConvert, RoundTripKeepsEveryItem)
{
    RecordBuilder r;
    KQLRecSetCategory(r.bytes.data(), 2);
    KQLRecSetSeqNumber(r.bytes.data(), 4242);
    KQLRecSetAgentID(r.bytes.data(), 12);
    KQLRecSetSeverity(r.bytes.data(), 1);
    KQLRecSetTimestamp(r.bytes.data(), kWinterTime);
    KQLRecSetMessageID(r.bytes.data(), "RAC1287", 11);
    // The values are already in the form the writer produces, which is what makes a byte-identical
    // result possible: texts end in one NUL and the arguments in two. A text without its NUL would
    // come back one byte longer. The ';' inside an argument survives because the dictionary holds
    // the arguments as a JSON array, which is not split at separators.
    r.item(TLV_TAG_KQL_Message, B("Disk &amp; fan\0"))
        .item(TLV_TAG_KQL_FQDD, B("Disk.Bay.1\0"))
        .item(TLV_TAG_KQL_Comment, commentValue(kSummerTime, B("root\0said \"ok\" \\ done\0")))
        .item(TLV_TAG_KQL_RawEventData, "0102ABCD")
        .item(TLV_TAG_KQL_MessageArgs, B("a\"q\0b\\s\0\x01\x1f\t\n\0\xc3\xa9;x\0\0"))
        .item(TLV_TAG_KQL_ConfigResults, B("<r a=\"1\"/>\0"))
        .item(TLV_TAG_KQL_UserName, B("root\0"))
        .item(TLV_TAG_KQL_Ipaddress, B("10.0.0.1\0"))
        .item(TLV_TAG_KQL_Component, B("bios\0"))
        .item(TLV_TAG_KQL_Jobid, B("JID_1\0"))
        .item(TLV_TAG_KQL_EventSeqNumber, u32(3000000000u))
        .item(TLV_TAG_KQL_PreviousSequenceOfLogs, B("\0\x01\0\0\x02\0"));

    KQLEntry_gen entry;
    ASSERT_EQ(KQLEntryInterface::BuildKQLEntryInterface(OddCopy(r.bytes).record(), entry), 0);
    EXPECT_EQ(entry.tlvCount(), 12);
    Built b = build(entry);
    ASSERT_EQ(b.status, 0u);

    // The size and count fields are part of this comparison, so it also shows that the items add
    // up to the same length.
    EXPECT_EQ(b.record.substr(0, KQL_HDR_LEN), r.bytes.substr(0, KQL_HDR_LEN));
    std::vector<Item> original = itemsOf(reinterpret_cast<const uint8_t *>(r.bytes.data()));
    std::vector<Item> rebuilt = b.items;
    // The record was made in tag order and the rebuilt one follows the dictionary's key order, so
    // both are sorted before they are compared. A duplicated or lost item would still be noticed.
    std::sort(original.begin(), original.end());
    std::sort(rebuilt.begin(), rebuilt.end());
    EXPECT_EQ(rebuilt, original);

    // And back once more: the same entry.
    KQLEntry_gen again;
    ASSERT_EQ(KQLEntryInterface::BuildKQLEntryInterface(OddCopy(b.record).record(), again), 0);
    EXPECT_EQ(again, entry);
}

// A comment's time comes back as the same moment: in the hour that the end
// of summer time repeats, and when the process's zone changed in between.
TEST_F(EntryConvert, CommentTimesSurviveTheRoundTripInAnyZone)
{
    // The first is 00:30 UTC, shown as 02:30 with +0200; the second is an hour later, shown as
    // 02:30 with +0100. Only the offset in the comment's text tells them apart.
    const int64_t repeatedHour[] = {1729989000, 1729992600};  // 2024-10-27 02:30 local, twice
    for (const char *readZone : {kZone, "EST5EDT,M3.2.0,M11.1.0", "UTC0"}) {
        // The record is read under kZone and the entry written under readZone. The zone is set
        // back in each pass because the pass before left readZone in force, and kZone itself is
        // among the zones as the case without a change.
        for (int64_t when : {repeatedHour[0], repeatedHour[1], kWinterTime, kSummerTime}) {
            SCOPED_TRACE(std::string(readZone) + " " + std::to_string(when));
            ::setenv("TZ", kZone, 1);
            ::tzset();
            RecordBuilder r;
            r.item(TLV_TAG_KQL_Comment, commentValue(when, B("u\0c\0")));
            KQLEntry_gen entry;
            ASSERT_EQ(KQLEntryInterface::BuildKQLEntryInterface(OddCopy(r.bytes).record(), entry), 0);
            ::setenv("TZ", readZone, 1);
            ::tzset();
            Built b = build(entry);
            ASSERT_EQ(b.status, 0u);
            // An assertion, because the next line reads element 0 and would run off an empty
            // vector.
            ASSERT_EQ(b.items.size(), 1u);
            EXPECT_EQ(b.items[0].second, commentValue(when, B("u\0c\0"))) << entry.additionalData().at("Comment");
        }
    }
}

TEST_F(EntryConvert, RandomInputNeverBreaksEitherDirection)
{
    dlog_configure(9, "/dev/null");  // every log line formatted, none kept
    // The seed is fixed so that a failing round can be run again with the same input.
    std::mt19937 rng(20240305);
    // n must be at least 1, as the remainder by zero is undefined; callers that pass a length add
    // 1 to it, which also lets the full length be drawn.
    auto below = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    auto randomBytes = [&](size_t n) {
        // About a quarter of the bytes are drawn from 0 to 3. NULs therefore turn up in roughly
        // one byte of 15 instead of one of 256, which exercises the text and argument splitting
        // far more.
        Bytes b(n, '\0');
        for (char &c : b)
            c = static_cast<char>(below(4) == 0 ? below(4) : below(256));
        return b;
    };

    // Records: pure noise, and item runs with lying lengths and counts.
    for (int round = 0; round < 20000; round++) {
        Bytes bytes;
        if (round % 2 == 0) {
            // At least two bytes, because the size field at the start is overwritten below.
            bytes = randomBytes(2 + below(700));
            // A size never claims more than the block holds unless the block is shorter than a
            // header. Then it lies between 0 and 35 and has to be refused on the size field alone,
            // since the fields behind it may not exist.
            uint16_t size = static_cast<uint16_t>(bytes.size() < KQL_HDR_LEN ? below(KQL_HDR_LEN)
                                                                               : below(bytes.size() + 1));
            kql_put_u16(bytes.data(), size);
        } else {
            RecordBuilder r;
            for (uint32_t i = 0, n = below(8); i < n; i++) {
                // A third of the values begin with eight bytes that can be read as a time. The
                // product stays below 4.3e15 and so fits the signed type, but reaches years with
                // far more than four digits.
                Bytes value = below(3) == 0 ? u64(static_cast<int64_t>(rng()) * 1000003) + randomBytes(below(20))
                                            : randomBytes(below(40));
                // One length in five is drawn from 0 to 69 regardless of the value, so items
                // overlap, fall short or run past the record's end.
                size_t lengthField = below(5) == 0 ? below(70) : value.size();
                r.rawItem(static_cast<uint16_t>(below(24)), value, lengthField);
            }
            r.count(below(4) == 0 ? rng() : KQLRecTlvCount(r.bytes.data()));
            // The size may be cut to anything down to 0 but is never raised above the bytes
            // present, which would make reading past the block legitimate.
            if (below(4) == 0)
                r.size(static_cast<uint16_t>(below(static_cast<uint32_t>(r.bytes.size()) + 1)));
            bytes = r.bytes;
        }
        KQLEntry_gen entry;
        // Refusing a random record is a correct result. The demands below apply to the accepted
        // ones, and the rest of the check is that nothing is read out of bounds on the way.
        if (KQLEntryInterface::BuildKQLEntryInterface(OddCopy(bytes).record(), entry) != 0)
            continue;
        DisplayKQLEntry(OddCopy(bytes).record());
        Built b = build(entry);
        if (b.status == 0) {
            KQLEntry_gen back;
            // Whatever the writer accepts, the reader must accept too, with the same number of
            // items.
            ASSERT_EQ(KQLEntryInterface::BuildKQLEntryInterface(OddCopy(b.record).record(), back), 0);
            ASSERT_EQ(back.tlvCount(), b.items.size());
        }
    }

    // Dictionaries: accepted and unknown keys in any case, values from JSON
    // fragments, numbers and noise.
    const std::vector<std::string> keys = {
        "Message", "FQDD", "Comment", "RawEventData", "MessageArguments", "msgargs", "ConfigResults",
        "Username", "IP Addr", "Component", "AgentID", "MessageArgsStr", "Severity", "Category", "JobID",
        "EvtSeqNum", "EventSequence", "PreviousSequenceOfLogs", "MessageID", "Other", ""};
    const std::vector<std::string> fragments = {
        "[", "]", "[\"", "\"]", "\",\"", "null", "{}", "{\"a\":", "\\u00", "\\\"", ";", "-", "+", " ",
        "4294967296", "12", "2024-03-05T14:07:09+0100", "\xff\xfe", B("\0"), "[[[[[[[[", "1e999"};
    for (int round = 0; round < 5000; round++) {
        Dict data;
        for (uint32_t i = 0, n = below(6); i < n; i++) {
            std::string key = keys[below(static_cast<uint32_t>(keys.size()))];
            for (char &c : key)
                if (below(3) == 0)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            std::string value;
            for (uint32_t j = 0, m = below(8); j < m; j++)
                value += below(3) == 0 ? randomBytes(below(12))
                                       : fragments[below(static_cast<uint32_t>(fragments.size()))];
            // About one value in 200 grows by 30000 to 69999 bytes, which brings the 16-bit item
            // length and the limit of the item list into play.
            if (below(200) == 0)
                value += Bytes(30000 + below(40000), 'v');
            data[key] = value;
        }
        // One buffer in eight has 0 to 199 bytes, including sizes too small for a bare record.
        const uint64_t outSize = below(8) == 0 ? below(200) : KQL_EVENT_BUF_SIZE;
        Built b = build(entryWith(data, randomBytes(below(16))), outSize);
        ASSERT_TRUE(b.guardIntact);
        if (b.status != 0)
            continue;
        ASSERT_TRUE(b.restCleared);
        ASSERT_LE(b.record.size(), outSize);
        KQLEntry_gen back;
        ASSERT_EQ(KQLEntryInterface::BuildKQLEntryInterface(OddCopy(b.record).record(), back), 0);
        ASSERT_EQ(back.tlvCount(), KQLRecTlvCount(b.record.data()));
    }
}

TEST_F(EntryConvert, ClientValuesAreQuotedInTheDebugLogAsShortPrefixes)
{
    // A megabyte of invalid JSON or of a bad number from a client, and the
    // comment and texts of a record dumped at full detail: each line quotes
    // at most a short prefix of the value.
    const std::string big = "x" + std::string(1 << 20, 'y');
    for (const char *key : {"Comment", "EvtSeqNum"}) {
        // The log's length is noted so that only what this pass adds is measured and searched, not
        // the lines of the pass before.
        const size_t before = debugLog().size();
        Built b = build(entryWith({{key, big}}));
        EXPECT_EQ(b.status, 0xFFFFFFFFu) << key;
        const std::string added = debugLog().substr(before);
        // The limit covers everything the conversion logs, not one line: a message that printed
        // the megabyte whole would break it, however many short lines there are.
        EXPECT_LT(added.size(), 4096u) << key;
        EXPECT_NE(added.find("'xyyy"), std::string::npos) << key;
        EXPECT_NE(added.find("... (1048577 bytes)"), std::string::npos) << key << added;
    }
    const size_t before = debugLog().size();
    RecordBuilder r;
    const std::string text(30000, 'z');
    // The user information takes the long text and the comment itself is empty. The record comes
    // to 36 + 4 + 30001 + 4 + 30011 = 60056 bytes, still within the 16-bit size.
    r.item(TLV_TAG_KQL_Message, text + '\0').item(TLV_TAG_KQL_Comment, commentValue(0, "u" + text + '\0' + '\0'));
    KQLEntry_gen entry;
    ASSERT_EQ(KQLEntryInterface::BuildKQLEntryInterface(OddCopy(r.bytes).record(), entry), 0);
    DisplayKQLEntry(OddCopy(r.bytes).record());
    // Covers the conversion and the dump together, with two values of about 30000 bytes each in
    // the record.
    EXPECT_LT(debugLog().size() - before, 8192u);
}

TEST(DebugLogQuote, EscapesAndCuts)
{
    struct Case {
        std::string value;
        std::string quoted;
    };
    // A single quote and a backslash get a backslash, since the log puts the value between single
    // quotes; a double quote stays as it is. Other bytes become \xHH. The limit of 64 counts bytes
    // of the value, not of the output: a value of 64 is whole, one of 65 is cut, and 64 control
    // bytes take 256 characters before the note with the full length.
    const Case cases[] = {
        {"plain text", "plain text"},
        {"it's \\ \"q\"", "it\\'s \\\\ \"q\""},
        {std::string("nul\0\x01\n\xff", 7), "nul\\x00\\x01\\x0A\\xFF"},
        {std::string(64, 'a'), std::string(64, 'a')},
        {std::string(65, 'a'), std::string(64, 'a') + "... (65 bytes)"},
        {std::string(100, '\x01'), [] {
             std::string s;
             for (int i = 0; i < 64; i++)
                 s += "\\x01";
             return s + "... (100 bytes)";
         }()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dlog_quoted(c.value), c.quoted);
    // With room for 8 bytes the result is cut to seven characters and a NUL, so a small buffer
    // ends the text early but still leaves a terminated string.
    char small[8];
    EXPECT_STREQ(dlog_quote(small, sizeof small, "abcdefghij", 10), "abcdefg");
    char buffer[DLOG_QUOTE_SIZE];
    // A null value yields a fixed text even though the length passed is 3, so the length must not
    // be used before the pointer is checked.
    EXPECT_STREQ(dlog_quote(buffer, sizeof buffer, nullptr, 3), "(null)");
}
