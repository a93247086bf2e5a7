// Event records: exact bytes of built events and comments, item lookup,
// validators and the builder's edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "records/kqlitemtext.hpp"
#include "records/kqlogrecord.h"
#include "records/kqlogsupt.h"
#include "tests/support/test_root.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// A record buffer placed at an odd address, as records may sit anywhere.
class RecordBuffer {
public:
    // The fill is 0xAA, so a zero the tests expect in a record must have been written by the
    // builder and cannot be left over from a cleared buffer. The extra byte makes room for the
    // shift that record() and bytes() apply.
    explicit RecordBuffer(uint32_t size = KQL_EVENT_BUF_SIZE) : storage_(size + 1, 0xAA), size_(size) {}
    KQLogEventHeader *record() { return reinterpret_cast<KQLogEventHeader *>(storage_.data() + 1); }
    uint8_t *bytes() { return storage_.data() + 1; }
    uint32_t size() const { return size_; }
    // Goes by the size field of the record itself, so a record must have been built first. In an
    // untouched buffer that field would read 0xAAAA, far more than the default tests allocate for
    // a small record.
    Bytes recordBytes() { return Bytes(bytes(), bytes() + KQLRecSize(bytes())); }

private:
    Bytes storage_;
    uint32_t size_;
};

// Works on its own copy, so the caller's bytes keep their time. A record too short to hold eight
// bytes at the offset comes back unchanged, and the comparison that follows then shows the
// difference.
Bytes withZeroTime(Bytes record, size_t timeOffset)
{
    if (record.size() >= timeOffset + 8)
        std::fill_n(record.begin() + static_cast<std::ptrdiff_t>(timeOffset), 8, uint8_t {0});
    return record;
}

struct ListDeleter {
    void operator()(TLVList *list) const { KQLOGSUPTFreeTLVList(list); }
};
using ListPtr = std::unique_ptr<TLVList, ListDeleter>;

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. The caller owns the
// list through ListPtr, which frees it when the test ends, also after a failed ASSERT.
ListPtr makeList()
{
    TLVList *list = nullptr;
    EXPECT_EQ(KQLOGSUPTCreateTLVList(&list), KQL_STATUS_SUCCESS);
    return ListPtr(list);
}

// Owns a copy of the value, so it outlives the memory the library handed out. An absent item
// leaves the string empty, and therefore the status has to be checked to tell the two apart.
struct Lookup {
    uint32_t status;
    std::string value;
};

Lookup lookup(const KQLogEventHeader *record, uint16_t tag)
{
    void *value = nullptr;
    uint16_t length = 0;
    uint32_t status = KQLOGSUPTGetValueFromTag(record, tag, &value, &length);
    Lookup result{status, {}};
    // Copies by length and not up to the first NUL, so the terminating NUL is part of the result.
    // That is why the expected strings in these tests are given with an explicit length.
    if (value != nullptr)
        result.value.assign(static_cast<char *>(value), length);
    KQLOGSUPTFreeValue(value);
    return result;
}

// Appends a raw item to a hand-made record without any checks.
void rawItem(Bytes &record, uint16_t tag, const std::string &value, uint16_t lengthField)
{
    // The item head is the tag followed by the length, two bytes each. The length is a separate
    // parameter from the value, so a test can store a length that does not match the bytes that
    // follow.
    uint8_t head[4];
    kql_put_u16(head, tag);
    kql_put_u16(head + 2, lengthField);
    record.insert(record.end(), head, head + 4);
    record.insert(record.end(), value.begin(), value.end());
    // Size and count are written after the inserts, through a fresh data() pointer, because
    // growing the vector may move its storage.
    KQLRecSetSize(record.data(), static_cast<uint16_t>(record.size()));
    KQLRecSetTlvCount(record.data(), KQLRecTlvCount(record.data()) + 1);
}

Bytes header(const char *messageID = "RAC1287")
{
    // Starts from zeros, so the item count is 0 until rawItem raises it, and the number, agent,
    // severity and time are all 0 as well.
    Bytes record(KQL_HDR_LEN, 0);
    KQLRecSetSize(record.data(), KQL_HDR_LEN);
    KQLRecSetMessageID(record.data(), messageID, 11);
    return record;
}

}  // namespace

TEST(RecordLayout, BuiltEventHasExactBytes)
{
    ListPtr list = makeList();
    // One argument in packed form: the text, its own NUL, and a second NUL that closes the list.
    // The list takes these bytes as they are, and they appear unchanged in the record.
    const uint8_t args[] = {'x', 0, 0};
    ASSERT_EQ(KQLOGSUPTAddTLVToList(TLV_TAG_KQL_MessageArgs, 3, args, list.get()), 0u);

    RecordBuffer buf;
    ASSERT_EQ(KQLOGSUPTCreateEvent(66, 4, 3, "TST001", "a&b", "Disk.1", list.get(), buf.record(),
                                   buf.size()),
              KQL_STATUS_SUCCESS);
    // The builder stamps the current time, which no fixed bytes can match. It is checked here
    // within five seconds and then zeroed, so that everything else can be compared exactly.
    EXPECT_NEAR(static_cast<double>(KQLRecTimestamp(buf.bytes())),
                static_cast<double>(time(nullptr)), 5.0);

    // Numbers are stored low byte first. The items of the list come before the message and the
    // FQDD. The size adds up as 36 for the header, 7 for the arguments, 12 for the escaped message
    // and 11 for the FQDD, which makes 66, and it equals the agent number only by the choice of
    // the test.
    const Bytes expected = {
        0x42, 0x00,                                      // size 66
        0x04, 0x00,                                      // category 4
        0x00, 0x00, 0x00, 0x00,                          // seqNumber 0
        0x42, 0x00,                                      // agent 66
        0x03, 0x00,                                      // severity 3
        0, 0, 0, 0, 0, 0, 0, 0,                          // timestamp (zeroed here)
        'T', 'S', 'T', '0', '0', '1', 0, 0, 0, 0, 0, 0,  // message ID
        0x03, 0x00, 0x00, 0x00,                          // three items
        0x06, 0x00, 0x03, 0x00, 'x', 0, 0,               // the list's MessageArgs
        0x02, 0x00, 0x08, 0x00, 'a', '&', 'a', 'm', 'p', ';', 'b', 0,  // Message, escaped
        0x03, 0x00, 0x07, 0x00, 'D', 'i', 's', 'k', '.', '1', 0,        // FQDD
    };
    EXPECT_EQ(withZeroTime(buf.recordBytes(), KQL_HDR_OFF_TIMESTAMP), expected);
}

TEST(RecordLayout, BuiltCommentHasExactBytes)
{
    RecordBuffer buf;
    ASSERT_EQ(KQLOGSUPTCreateEventWithComment(42, "ok", "root", buf.record(), buf.size()), 0u);
    // The header's own timestamp stays 0, and the time of the comment is the first eight bytes of
    // the item's value. The value is 8 + 5 for "root" with its NUL + 3 for "ok" with its NUL, so
    // 16, and the record is 36 + 4 + 16 = 56 bytes.
    const Bytes expected = {
        0x38, 0x00, 0x00, 0x00,                          // size 56, category 0
        0x2A, 0x00, 0x00, 0x00,                          // seqNumber of the event
        0x00, 0x00, 0x00, 0x00,                          // agent, severity
        0, 0, 0, 0, 0, 0, 0, 0,                          // timestamp 0
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,              // message ID
        0x01, 0x00, 0x00, 0x00,                          // one item
        0x04, 0x00, 0x10, 0x00,                          // Comment, length 8 + 5 + 3
        0, 0, 0, 0, 0, 0, 0, 0,                          // comment time (zeroed here)
        'r', 'o', 'o', 't', 0, 'o', 'k', 0,
    };
    Bytes got = buf.recordBytes();
    // Offset 40 is the 36-byte header plus the 4-byte item head, where the value begins with its
    // time.
    EXPECT_NEAR(static_cast<double>(static_cast<int64_t>(kql_get_u64(got.data() + 40))),
                static_cast<double>(time(nullptr)), 5.0);
    EXPECT_EQ(withZeroTime(got, 40), expected);

    int64_t when = 0;
    const char *user = nullptr;
    const char *comment = nullptr;
    // Takes the whole item, head included, so the pointer is to offset 36 and not to the value at
    // 40. The user is stored before the comment, and the out parameters come in the same order.
    ASSERT_EQ(KQLOGSUPTGetValuesFromCommentTLV(reinterpret_cast<const TLV *>(buf.bytes() + 36),
                                               &when, &user, &comment),
              0u);
    EXPECT_STREQ(user, "root");
    EXPECT_STREQ(comment, "ok");
}

TEST(RecordLayout, CommentTextsAreEscapedAndLimited)
{
    RecordBuffer buf;
    ASSERT_EQ(KQLOGSUPTCreateEventWithComment(1, "<b>", "a'b", buf.record(), buf.size()), 0u);
    // Offset 48 skips the header, the item head and the time. What remains is 9 bytes for the
    // escaped user and 10 for the escaped comment, each with its NUL, hence the explicit 19: the
    // literal has a NUL in the middle.
    const std::string value(reinterpret_cast<char *>(buf.bytes()) + 48, KQLRecSize(buf.bytes()) - 48);
    EXPECT_EQ(value, std::string("a&apos;b\0&lt;b&gt;\0", 19));

    // These texts hold nothing to escape, so their plain length alone decides: 129 characters for
    // the comment and 81 for the user are refused with the same status.
    EXPECT_EQ(KQLOGSUPTCreateEventWithComment(1, std::string(129, 'c').c_str(), "u", buf.record(),
                                              buf.size()),
              KQL_STATUS_STRING_TOO_LONG);
    EXPECT_EQ(KQLOGSUPTCreateEventWithComment(1, "c", std::string(81, 'u').c_str(), buf.record(),
                                              buf.size()),
              KQL_STATUS_STRING_TOO_LONG);
    // A null buffer has its own status, although the size given with it would be enough for the 56
    // bytes of this record.
    EXPECT_EQ(KQLOGSUPTCreateEventWithComment(1, "ok", "root", nullptr, 100), KQL_STATUS_NO_MEMORY);
    // The same comment needs 56 bytes, as counted in the exact-bytes test: 55 are refused and 56
    // are filled to the last byte.
    RecordBuffer small(55);
    EXPECT_EQ(KQLOGSUPTCreateEventWithComment(1, "ok", "root", small.record(), small.size()),
              KQL_STATUS_BUF_TOO_SMALL);
    RecordBuffer exact(56);
    EXPECT_EQ(KQLOGSUPTCreateEventWithComment(1, "ok", "root", exact.record(), exact.size()), 0u);
}

TEST(RecordLookup, FollowsTheSearchRules)
{
    // The record has no items yet, so tag 1 can only be answered from the message ID field of the
    // header. The value still comes back with a NUL, 8 bytes for seven characters.
    Bytes record = header("RAC1287");
    EXPECT_EQ(lookup(reinterpret_cast<KQLogEventHeader *>(record.data()), 1).value,
              std::string("RAC1287\0", 8));
    // Tag 2 is a valid tag that is absent, while 22 and 0 lie outside 1 to 21. The two cases have
    // different statuses, and callers can rely on that.
    EXPECT_EQ(lookup(reinterpret_cast<KQLogEventHeader *>(record.data()), 2).status,
              KQL_STATUS_TLV_NOT_FOUND);
    EXPECT_EQ(lookup(reinterpret_cast<KQLogEventHeader *>(record.data()), 22).status,
              KQL_STATUS_OUT_OF_RANGE);
    EXPECT_EQ(lookup(reinterpret_cast<KQLogEventHeader *>(record.data()), 0).status,
              KQL_STATUS_OUT_OF_RANGE);

    rawItem(record, 0, "zz", 2);              // tag 0: skipped
    rawItem(record, 2, std::string("msg\0", 4), 4);
    rawItem(record, 3, std::string("fq\0", 3), 3);
    rawItem(record, 2, std::string("second\0", 7), 7);
    // Taken only after the last rawItem call, since each insert may move the vector and leave an
    // earlier pointer dangling.
    const auto *r = reinterpret_cast<KQLogEventHeader *>(record.data());
    EXPECT_EQ(lookup(r, 3).value, std::string("fq\0", 3));
    EXPECT_EQ(lookup(r, 2).value, std::string("msg\0", 4));  // the first wins

    Bytes stopped = header();
    rawItem(stopped, 5, "", 0);  // a zero-length item ends the search
    rawItem(stopped, 3, std::string("fq\0", 3), 3);
    EXPECT_EQ(lookup(reinterpret_cast<KQLogEventHeader *>(stopped.data()), 3).status,
              KQL_STATUS_TLV_NOT_FOUND);

    // All 33 items carry the wanted tag, so the refusal is not about a missing value: a count
    // above 32 is refused even though the first item would match.
    Bytes crowded = header();
    for (int i = 0; i < 33; i++)
        rawItem(crowded, 8, std::string("u\0", 2), 2);
    EXPECT_EQ(lookup(reinterpret_cast<KQLogEventHeader *>(crowded.data()), 8).status,
              KQL_STATUS_TOO_MANY_TLVS);
    // Only the count changes here, the bytes of the 33rd item stay in place. The lookup succeeds,
    // so the limit goes by the count field and not by the size of the record.
    KQLRecSetTlvCount(crowded.data(), 32);
    EXPECT_EQ(lookup(reinterpret_cast<KQLogEventHeader *>(crowded.data()), 8).status, 0u);
}

TEST(RecordLookup, NeverReadsPastTheRecord)
{
    // An item whose length runs past `size`, in a heap block of exactly the
    // record's size: the lookup must not read it.
    Bytes record = header();
    // The item claims 200 bytes but brings 3, and the record ends at 36 + 4 + 3 = 43.
    rawItem(record, 3, "abc", 200);
    // A vector may own more memory than it uses. A block of exactly the record's size has nothing
    // behind it, so a memory checker such as AddressSanitizer can notice a read beyond the end.
    auto block = std::make_unique<uint8_t[]>(record.size());
    std::memcpy(block.get(), record.data(), record.size());
    EXPECT_EQ(lookup(reinterpret_cast<KQLogEventHeader *>(block.get()), 3).status,
              KQL_STATUS_TLV_NOT_FOUND);

    // tlvCount promising more items than the record holds.
    Bytes shortRecord = header();
    rawItem(shortRecord, 2, std::string("a\0", 2), 2);
    // The record ends at byte 42 after its single item, while the count says 5. The search for the
    // absent tag 9 has to stop at the size and not go on to a second item.
    KQLRecSetTlvCount(shortRecord.data(), 5);
    auto block2 = std::make_unique<uint8_t[]>(shortRecord.size());
    std::memcpy(block2.get(), shortRecord.data(), shortRecord.size());
    EXPECT_EQ(lookup(reinterpret_cast<KQLogEventHeader *>(block2.get()), 9).status,
              KQL_STATUS_TLV_NOT_FOUND);
}

TEST(Validators, AcceptExactlyTheirRanges)
{
    // The call is made while the table is being built, and its result is kept beside the wanted
    // status. The name is printed on a failure, since two numbers alone would not tell which row
    // is wrong.
    struct Case {
        const char *what;
        uint32_t got;
        uint32_t want;
    };
    const std::string s255(255, 'a');
    const std::string s256(256, 'a');
    const std::string c128(128, 'c');
    const std::string c129(129, 'c');
    // Rows stand in pairs on both sides of a limit. Some differences are easy to lose: a null
    // message is accepted but a null string, prefix, comment or ID is not. An ID of nine
    // characters is too long before its shape matters, so "A12345678" is not called malformed. A
    // tab in an ID is an invalid character, while a space is a malformed ID.
    const Case cases[] = {
        {"agent 0", KQLOGSUPTValidateAgentID(0), KQL_STATUS_OUT_OF_RANGE},
        {"agent 1", KQLOGSUPTValidateAgentID(1), 0},
        {"agent 77", KQLOGSUPTValidateAgentID(77), 0},
        {"agent 78", KQLOGSUPTValidateAgentID(78), KQL_STATUS_OUT_OF_RANGE},
        {"severity 0", KQLOGSUPTValidateSeverity(0), 0},
        {"severity 3", KQLOGSUPTValidateSeverity(3), 0},
        {"severity 4", KQLOGSUPTValidateSeverity(4), KQL_STATUS_BAD_SEVERITY},
        {"category 6", KQLOGSUPTValidateCategory(6), 0},
        {"category 7", KQLOGSUPTValidateCategory(7), KQL_STATUS_BAD_CATEGORY},
        {"tag 0", KQLOGSUPTValidateTagValue(0), KQL_STATUS_OUT_OF_RANGE},
        {"tag 1", KQLOGSUPTValidateTagValue(1), 0},
        {"tag 21", KQLOGSUPTValidateTagValue(21), 0},
        {"tag 22", KQLOGSUPTValidateTagValue(22), KQL_STATUS_OUT_OF_RANGE},
        {"ascii null", KQLOGSUPTValidateAsciiString(nullptr), KQL_STATUS_NULL_OR_INVALID},
        {"ascii empty", KQLOGSUPTValidateAsciiString(""), 0},
        {"ascii 255", KQLOGSUPTValidateAsciiString(s255.c_str()), 0},
        {"ascii 256", KQLOGSUPTValidateAsciiString(s256.c_str()), KQL_STATUS_OUT_OF_RANGE},
        {"ascii tab", KQLOGSUPTValidateAsciiString("a\tb"), KQL_STATUS_NULL_OR_INVALID},
        {"ascii 0x7f", KQLOGSUPTValidateAsciiString("\x7f"), KQL_STATUS_NULL_OR_INVALID},
        {"ascii 0x80", KQLOGSUPTValidateAsciiString("\x80"), KQL_STATUS_NULL_OR_INVALID},
        {"ascii edges", KQLOGSUPTValidateAsciiString(" ~"), 0},
        {"message null", KQLOGSUPTValidateMessage(nullptr), 0},
        {"message control", KQLOGSUPTValidateMessage("\x01"), KQL_STATUS_NULL_OR_INVALID},
        {"prefix 4", KQLOGSUPTValidateMessagePrefix("ABCD"), 0},
        {"prefix 5", KQLOGSUPTValidateMessagePrefix("ABCDE"), KQL_STATUS_OUT_OF_RANGE},
        {"prefix null", KQLOGSUPTValidateMessagePrefix(nullptr), KQL_STATUS_NULL_OR_INVALID},
        {"comment 128", KQLOGSUPTValidateComment(c128.c_str(), 128), 0},
        {"comment 129", KQLOGSUPTValidateComment(c129.c_str(), 128), KQL_STATUS_STRING_TOO_LONG},
        {"comment empty", KQLOGSUPTValidateComment("", 128), 0},
        {"comment null", KQLOGSUPTValidateComment(nullptr, 128), KQL_STATUS_NULL_OR_INVALID},
        {"comment tab", KQLOGSUPTValidateComment("\t", 128), KQL_STATUS_NULL_OR_INVALID},
        {"id RAC1287", KQLOGSUPTValidateMessageID("RAC1287"), 0},
        {"id AB", KQLOGSUPTValidateMessageID("AB"), 0},
        {"id ABCD1234", KQLOGSUPTValidateMessageID("ABCD1234"), 0},
        {"id lower", KQLOGSUPTValidateMessageID("usr0030"), 0},
        {"id ABCDE1", KQLOGSUPTValidateMessageID("ABCDE1"), KQL_STATUS_MSGID_MALFORMED},
        {"id 1RAC", KQLOGSUPTValidateMessageID("1RAC"), KQL_STATUS_MSGID_MALFORMED},
        {"id RAC12X", KQLOGSUPTValidateMessageID("RAC12X"), KQL_STATUS_MSGID_MALFORMED},
        {"id RAC12345", KQLOGSUPTValidateMessageID("RAC12345"), KQL_STATUS_MSGID_MALFORMED},
        {"id 9 chars", KQLOGSUPTValidateMessageID("ABCDEFGHI"), KQL_STATUS_MSGID_TOO_LONG},
        {"id 9 digits", KQLOGSUPTValidateMessageID("A12345678"), KQL_STATUS_MSGID_TOO_LONG},
        {"id empty", KQLOGSUPTValidateMessageID(""), KQL_STATUS_MSGID_MALFORMED},
        {"id space", KQLOGSUPTValidateMessageID("RA 1"), KQL_STATUS_MSGID_MALFORMED},
        {"id tab", KQLOGSUPTValidateMessageID("RA\t1"), KQL_STATUS_NULL_OR_INVALID},
        {"id null", KQLOGSUPTValidateMessageID(nullptr), KQL_STATUS_NULL_OR_INVALID},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;

    // The second argument is the greatest length allowed. "abc" fits into 3, while with 2 the
    // result is -1 and not a shortened length, and a negative limit gives -1 too.
    EXPECT_EQ(KQLOGSUPTStrlen("abc", 3), 3);
    EXPECT_EQ(KQLOGSUPTStrlen("abc", 2), -1);
    EXPECT_EQ(KQLOGSUPTStrlen("", 0), 0);
    EXPECT_EQ(KQLOGSUPTStrlen("abc", -1), -1);
}

using ValidatorLog = kqltest::KqlTest;

// Needs the fixture, because the log text is read back through it.
TEST_F(ValidatorLog, OutOfRangeRefusalsLogTheirBounds)
{
    EXPECT_EQ(KQLOGSUPTValidateAgentID(78), KQL_STATUS_OUT_OF_RANGE);
    EXPECT_TRUE(logContains("value out of range (1-77)"));
    EXPECT_EQ(KQLOGSUPTValidateMessageID("RAC12X"), KQL_STATUS_MSGID_MALFORMED);
    // The position counts from 0: in "RAC12X" the letters and digits fill 0 to 4, and the X is at
    // 5.
    EXPECT_TRUE(logContains("string contains invalid char at the 5 position"));
}

TEST(EventBuilder, RefusesBadFieldsInOrder)
{
    RecordBuffer buf;
    // Message and list stay null, so a refusal can only come from the agent, category, severity,
    // ID or FQDD given in the row.
    auto build = [&](uint16_t agent, uint16_t cat, uint16_t sev, const char *id,
                     const char *fqdd = nullptr) {
        return KQLOGSUPTCreateEvent(agent, cat, sev, id, nullptr, fqdd, nullptr, buf.record(),
                                    buf.size());
    };
    EXPECT_EQ(build(0, 1, 1, "RAC1"), KQL_STATUS_OUT_OF_RANGE);
    EXPECT_EQ(build(78, 1, 1, "RAC1"), KQL_STATUS_OUT_OF_RANGE);
    EXPECT_EQ(build(1, 1, 4, "RAC1"), KQL_STATUS_BAD_SEVERITY);
    EXPECT_EQ(build(1, 7, 1, "RAC1"), KQL_STATUS_BAD_CATEGORY);
    EXPECT_EQ(build(1, 7, 4, "RAC1"), KQL_STATUS_BAD_SEVERITY);  // severity is checked first
    EXPECT_EQ(build(1, 1, 1, "ABCDEFGHI"), KQL_STATUS_MSGID_TOO_LONG);
    EXPECT_EQ(build(1, 1, 1, nullptr), KQL_STATUS_NULL_OR_INVALID);
    // The FQDD refuses a tab, unlike the message, which the next test stores with its tab.
    EXPECT_EQ(build(1, 1, 1, "RAC1", "a\tb"), KQL_STATUS_NULL_OR_INVALID);
    // The same buffer is used again after the refusals. With no message, FQDD or list the record
    // is the bare header, with no empty items in place of the missing ones.
    EXPECT_EQ(build(1, 1, 1, "RAC1"), 0u);
    EXPECT_EQ(KQLRecSize(buf.bytes()), KQL_HDR_LEN);
    EXPECT_EQ(KQLRecTlvCount(buf.bytes()), 0u);
}

TEST(EventBuilder, CutsLongMessagesAndKeepsControlCharactersInMessages)
{
    RecordBuffer buf;
    const std::string message(300, 'm');
    ASSERT_EQ(KQLOGSUPTCreateEvent(1, 1, 1, "RAC1", message.c_str(), nullptr, nullptr,
                                   buf.record(), buf.size()),
              0u);
    Lookup got = lookup(buf.record(), TLV_TAG_KQL_Message);
    // The limit of 255 counts characters without the NUL, so the stored item is 256 bytes long.
    EXPECT_EQ(got.value, std::string(255, 'm') + '\0');

    ASSERT_EQ(KQLOGSUPTCreateEvent(1, 1, 1, "RAC1", "a\tb", nullptr, nullptr, buf.record(),
                                   buf.size()),
              0u);
    EXPECT_EQ(lookup(buf.record(), TLV_TAG_KQL_Message).value, std::string("a\tb\0", 4));
}

// A message longer than 255 characters once escaped is cut where no entity
// reference and no UTF-8 character is split: the stored text is at most 255
// characters and unescapes to a prefix of the message. A plain message is
// cut at 255 exactly.
TEST(EventBuilder, CutsLongMessagesBetweenWholeCharacters)
{
    auto a = [](size_t n) { return std::string(n, 'a'); };
    // Makes every message longer than 255, so that a cut has to happen. A z in the result would
    // show that text behind a dropped character was moved up to fill the gap.
    const std::string tail(40, 'z');
    // Returns the text in its stored, still escaped form and without the NUL, so its size can be
    // compared with the 255 limit directly.
    auto stored = [](const std::string &message) {
        RecordBuffer buf;
        EXPECT_EQ(KQLOGSUPTCreateEvent(1, 1, 1, "RAC1", message.c_str(), nullptr, nullptr, buf.record(),
                                       buf.size()),
                  0u);
        std::string value = lookup(buf.record(), TLV_TAG_KQL_Message).value;
        EXPECT_FALSE(value.empty());
        EXPECT_EQ(value.back(), '\0') << "stored with its NUL";
        return value.substr(0, value.size() - 1);
    };
    // The limit applies to the escaped text. "&lt;" after 251 characters ends at 251 + 4 = 255 and
    // stays, while "&apos;" after 250 would end at 256 and is dropped whole. In the last row 200 +
    // 5 + 50 = 255, so plain text still fills the room up to the limit.
    const struct {
        std::string message;
        std::string kept;
    } cases[] = {
        {a(252) + "&" + tail, a(252)},                    // "&amp;" would end 2 bytes past the cut
        {a(251) + "<" + tail, a(251) + "&lt;"},           // "&lt;" ends at the cut: kept
        {a(250) + "'" + tail, a(250)},                    // "&apos;" one byte past the cut
        {a(254) + "\u00e9" + tail, a(254)},              // two bytes, the cut between them
        {a(253) + "\u20ac" + tail, a(253)},              // three bytes
        {a(252) + "\u20ac" + tail, a(252) + "\u20ac"},  // three bytes ending at the cut
        {a(252) + "\U0001F600" + tail, a(252)},          // four bytes
        {a(251) + "\U0001F600" + tail, a(251) + "\U0001F600"},
        {a(200) + "&" + a(100), a(200) + "&amp;" + a(50)},  // no entity near the cut
    };
    for (const auto &c : cases)
        EXPECT_EQ(stored(c.message), c.kept) << c.message;

    // Every position of every entity and multi-byte character around the cut.
    for (const char *unit : {"&", "<", ">", "\"", "'", "\u00e9", "\u20ac", "\U0001F600"}) {
        // The longest unit is six bytes once escaped. It ends at 250 for n = 244, fits for the
        // last time at n = 249, and from n = 255 on it starts at or behind the cut.
        for (size_t n = 244; n <= 256; n++) {
            const std::string message = a(n) + unit + tail;
            const std::string kept = stored(message);
            const std::string plain = KQLUnescapeStored(kept);
            SCOPED_TRACE(std::string(unit) + " after " + std::to_string(n));
            EXPECT_LE(kept.size(), 255u);
            // The worst case is a six-byte entity after 250 characters: it would end at 256, so
            // 250 remain.
            EXPECT_GE(kept.size(), 250u) << "no more than one entity or character is dropped";
            EXPECT_EQ(message.compare(0, plain.size(), plain), 0) << "a prefix of the message";
            EXPECT_EQ(KQLValidUtf8(kept), kept) << "no split character";
        }
    }
}

TEST(EventBuilder, LeavesOutAListThatDoesNotFit)
{
    ListPtr list = makeList();
    const std::string raw(300, 'r');
    ASSERT_EQ(KQLOGSUPTAddTLVToList(TLV_TAG_KQL_RawEventData, 300, raw.data(), list.get()), 0u);
    // The list's item alone needs 304 bytes. The builder leaves it out and still reports success,
    // so only the item count of 2 or a lookup shows that it is gone. Message and FQDD are stored
    // all the same, 36 + 7 + 7 = 50 bytes.
    RecordBuffer buf(200);
    ASSERT_EQ(KQLOGSUPTCreateEvent(1, 1, 1, "RAC1", "hi", "fq", list.get(), buf.record(),
                                   buf.size()),
              0u);
    EXPECT_EQ(KQLRecTlvCount(buf.bytes()), 2u);
    EXPECT_EQ(lookup(buf.record(), TLV_TAG_KQL_RawEventData).status, KQL_STATUS_TLV_NOT_FOUND);
    EXPECT_EQ(lookup(buf.record(), TLV_TAG_KQL_FQDD).value, std::string("fq\0", 3));

    ListPtr empty = makeList();
    ASSERT_EQ(KQLOGSUPTCreateEvent(1, 1, 1, "RAC1", nullptr, nullptr, empty.get(), buf.record(),
                                   buf.size()),
              0u);
    EXPECT_EQ(KQLRecSize(buf.bytes()), KQL_HDR_LEN);
}

TEST(EventBuilder, ItemAppendRefusesWhatDoesNotFitAndLeavesTheRecord)
{
    RecordBuffer buf(100);
    ASSERT_EQ(KQLOGSUPTCreateEvent(1, 1, 1, "RAC1", nullptr, nullptr, nullptr, buf.record(),
                                   buf.size()),
              0u);
    // Kept to prove that a refused append changes neither the size, the count nor the bytes up to
    // the size.
    const Bytes before = buf.recordBytes();
    const std::string value(61, 'v');  // 36 + 4 + 61 = 101 > 100
    EXPECT_EQ(KQLOGSUPTAddEventTLV(buf.record(), buf.size(), 5, 61, value.data()),
              KQL_STATUS_BUF_TOO_SMALL);
    EXPECT_EQ(buf.recordBytes(), before);
    // One byte less makes 36 + 4 + 60 = 100, which fills the buffer exactly.
    EXPECT_EQ(KQLOGSUPTAddEventTLV(buf.record(), buf.size(), 5, 60, value.data()), 0u);
    EXPECT_EQ(KQLRecSize(buf.bytes()), 100u);
    EXPECT_EQ(KQLRecTlvCount(buf.bytes()), 1u);

    // The record is full at this point, yet the status is not that of a small buffer: the zero
    // length is refused before the room is looked at.
    EXPECT_EQ(KQLOGSUPTAddEventTLV(buf.record(), buf.size(), 5, 0, value.data()),
              KQL_STATUS_NO_MEMORY);
    EXPECT_EQ(KQLOGSUPTAddEventTLV(nullptr, 100, 5, 1, value.data()), KQL_STATUS_NO_MEMORY);

    // The 16-bit size caps a record at 65535 bytes whatever the buffer.
    RecordBuffer huge(70000);
    ASSERT_EQ(KQLOGSUPTCreateEvent(1, 1, 1, "RAC1", nullptr, nullptr, nullptr, huge.record(),
                                   huge.size()),
              0u);
    // 36 + 4 + 65496 = 65536, one more than 16 bits can hold, while the buffer has room for it.
    // With 65495 the size is 65535, the largest the field can store.
    const std::string big(65496, 'b');
    EXPECT_EQ(KQLOGSUPTAddEventTLV(huge.record(), huge.size(), 5, 65496, big.data()),
              KQL_STATUS_BUF_TOO_SMALL);
    EXPECT_EQ(KQLOGSUPTAddEventTLV(huge.record(), huge.size(), 5, 65495, big.data()), 0u);
    EXPECT_EQ(KQLRecSize(huge.bytes()), 65535u);
}

TEST(ItemList, FillsUpToItsBlockAndThenRefuses)
{
    ListPtr list = makeList();
    // An item without a value still takes its 4-byte head from the data area, unlike
    // KQLOGSUPTAddEventTLV, which refuses a zero length.
    EXPECT_EQ(KQLOGSUPTAddTLVToList(5, 0, "", list.get()), 0u);  // length 0 is accepted
    EXPECT_EQ(KQLOGSUPTAddTLVToList(22, 1, "x", list.get()), KQL_STATUS_OUT_OF_RANGE);
    EXPECT_EQ(KQLOGSUPTAddTLVToList(5, 1, nullptr, list.get()), KQL_STATUS_NULL_OR_INVALID);
    const std::string big(65520, 'b');  // 4 + 4 + 65520 = 65528, the whole data area
    EXPECT_EQ(KQLOGSUPTAddTLVToList(5, 65520, big.data(), list.get()), 0u);
    // Four adds were tried and two refused, and the refused ones must not have been counted or
    // have used any room.
    EXPECT_EQ(list->count, 2u);
    EXPECT_EQ(list->used, static_cast<uint32_t>(KQL_TLVLIST_DATA_SIZE));
    // Even an empty item needs 4 bytes for its head, and none are left.
    EXPECT_EQ(KQLOGSUPTAddTLVToList(5, 0, "", list.get()), KQL_STATUS_TLV_LIST_FULL);

    TLV *item = nullptr;
    ASSERT_EQ(KQLOGSUPTCreateTLV(9, 3, "ip", &item), 0u);
    EXPECT_EQ(KQLTlvTag(item), 9);
    EXPECT_EQ(KQLTlvLength(item), 3);
    EXPECT_EQ(std::memcmp(KQLTlvValue(item), "ip", 3), 0);
    KQLOGSUPTFreeTLV(item);
    // The variable still holds the pointer just freed, so the null check proves that a refused
    // call resets it and leaves nothing to free twice.
    EXPECT_EQ(KQLOGSUPTCreateTLV(0, 3, "ip", &item), KQL_STATUS_OUT_OF_RANGE);
    EXPECT_EQ(item, nullptr);
}

TEST(ArgumentList, PacksEscapedArgumentsWithinTheCapacity)
{
    const char *ab[] = {"a", "bc"};
    uint8_t buffer[128];
    // The size goes in as the capacity and comes out as the bytes used, so it has to be set again
    // before the next call.
    uint32_t size = sizeof buffer;
    ASSERT_EQ(KQLOGSUPTBuildMsgArgsBuffer(ab, 2, buffer, &size), 0u);
    EXPECT_EQ(Bytes(buffer, buffer + size), (Bytes{'a', 0, 'b', 'c', 0, 0}));

    // The packed form needs 2 + 3 bytes for the arguments and 1 for the closing NUL. With 5
    // everything but that last NUL would fit, and the call is refused.
    size = 5;
    EXPECT_EQ(KQLOGSUPTBuildMsgArgsBuffer(ab, 2, buffer, &size), KQL_STATUS_MSGARGS_BUF_SMALL);
    size = 6;
    EXPECT_EQ(KQLOGSUPTBuildMsgArgsBuffer(ab, 2, buffer, &size), 0u);
    EXPECT_EQ(size, 6u);

    const char *empty[] = {""};
    size = sizeof buffer;
    ASSERT_EQ(KQLOGSUPTBuildMsgArgsBuffer(empty, 1, buffer, &size), 0u);
    EXPECT_EQ(Bytes(buffer, buffer + size), (Bytes{0, 0}));

    // Each angle bracket becomes four characters, so the text has 9 bytes, and with its own NUL
    // and the closing one 11.
    const char *escaped[] = {"<x>"};
    size = sizeof buffer;
    ASSERT_EQ(KQLOGSUPTBuildMsgArgsBuffer(escaped, 1, buffer, &size), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), size), std::string("&lt;x&gt;\0\0", 11));

    // The length is tested twice, with different statuses: 256 plain characters are too long as
    // given, while 60 ampersands pass that test and fail once they have grown to 300.
    const std::string longArg(256, 'l');
    const std::string escapesTooLong(60, '&');  // 60 characters, 300 once escaped
    const char *tooLong[] = {longArg.c_str()};
    const char *growsTooLong[] = {escapesTooLong.c_str()};
    const char *tab[] = {"a\tb"};
    size = sizeof buffer;
    EXPECT_EQ(KQLOGSUPTBuildMsgArgsBuffer(tooLong, 1, buffer, &size), KQL_STATUS_STRING_TOO_LONG);
    // Large enough for the 300 escaped characters, so the refusal cannot come from the capacity.
    uint8_t large[1024];
    size = sizeof large;
    EXPECT_EQ(KQLOGSUPTBuildMsgArgsBuffer(growsTooLong, 1, large, &size), KQL_STATUS_OUT_OF_RANGE);
    size = sizeof buffer;
    EXPECT_EQ(KQLOGSUPTBuildMsgArgsBuffer(tab, 1, buffer, &size), KQL_STATUS_NULL_OR_INVALID);
    EXPECT_EQ(KQLOGSUPTBuildMsgArgsBuffer(ab, 0, buffer, &size), KQL_STATUS_ARG_COUNT);
}

TEST(TagNames, FollowTheTable)
{
    EXPECT_EQ(tag_to_string(1), nullptr);
    // Tags 1 and 12 are inside the valid range but have no name, so a caller must expect null for
    // a valid tag too.
    EXPECT_EQ(tag_to_string(12), nullptr);
    EXPECT_EQ(tag_to_string(0), nullptr);
    EXPECT_EQ(tag_to_string(22), nullptr);
    EXPECT_STREQ(tag_to_string(21), "");
    EXPECT_STREQ(tag_to_string(19), "RedfishAlert");
    EXPECT_STREQ(tag_to_string(8), "UserName");
    EXPECT_STREQ(KQLCategoryName(6), "Work Notes");
    EXPECT_EQ(KQLCategoryName(0), nullptr);
    EXPECT_STREQ(KQLSeverityName(3), "Informational");
    EXPECT_EQ(KQLSeverityName(4), nullptr);
}
