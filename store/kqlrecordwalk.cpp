// The load's walk over loaded records: what it keeps, and where it finds
// the next whole record again after damage.
#include "store/kqlrecordwalk.h"

#include <cstring>
#include <initializer_list>

#include "records/kqlogrecord.h"
#include "records/kqlogsupt.h"
#include "store/kqlfiles.h"

namespace {

constexpr uint32_t kUnknown = UINT32_MAX;
constexpr uint16_t kMaxAgentID = 77;
// No record is smaller: a forward scan over n bytes passes at most n / 36
// records, which bounds how far a sequence number can have moved on.
constexpr uint32_t kSmallestRecord = KQL_HDR_LEN;

bool validCategory(uint16_t category) { return category <= KQL_CATEGORY_MAX; }
bool validSeverity(uint16_t severity) { return severity <= KQL_SEVERITY_MAX; }

// The message ID field as the builders write it: 1 to 11 printable
// characters, then zeros.
bool messageIDField(const uint8_t *record)
{
    const uint8_t *field = record + KQL_HDR_OFF_MESSAGEID;
    size_t length = 0;
    while (length < KQL_MSGID_FIELD_LEN && field[length] != 0) {
        if (field[length] <= 0x20 || field[length] >= 0x7f)
            return false;
        length++;
    }
    if (length == 0 || length == KQL_MSGID_FIELD_LEN)
        return false;
    for (size_t i = length; i < KQL_MSGID_FIELD_LEN; i++)
        if (field[i] != 0)
            return false;
    return true;
}

// The rules of event.log records.
struct EventRecords {
    static KQLRecordFault check(const uint8_t *records, uint32_t size, uint32_t offset)
    {
        return KQLCheckEventRecord(records, size, offset);
    }

    // Where the record ends by its size field; kUnknown when the field
    // cannot be right (too small, past the end, no header).
    static uint32_t declaredEnd(const uint8_t *records, uint32_t size, uint32_t offset)
    {
        KQLRecordFault fault = check(records, size, offset);
        if (fault == KQL_RECORD_HEADER_CUT || fault == KQL_RECORD_TOO_SMALL || fault == KQL_RECORD_PAST_END)
            return kUnknown;
        return offset + KQLRecSize(records + offset);
    }

    // Where the record ends by its items, walked from the header whatever
    // its size says; kUnknown when they run past the end or cannot be walked
    // (more than 32).
    static uint32_t contentEnd(const uint8_t *records, uint32_t size, uint32_t offset)
    {
        if (size - offset < KQL_HDR_LEN)
            return kUnknown;
        uint32_t count = KQLRecTlvCount(records + offset);
        if (count > KQL_MAX_TLV_COUNT)
            return kUnknown;
        uint32_t at = offset + KQL_HDR_LEN;
        for (uint32_t i = 0; i < count; i++) {
            if (size - at < KQL_TLV_HDR_LEN)
                return kUnknown;
            uint32_t length = KQLTlvLength(records + at);
            if (size - at - KQL_TLV_HDR_LEN < length)
                return kUnknown;
            at += KQL_TLV_HDR_LEN + length;
        }
        return at;
    }

    // A whole valid record: header fields in range, at most 32 items, the
    // items ending exactly where its size does.
    static bool whole(const uint8_t *records, uint32_t size, uint32_t offset)
    {
        if (offset >= size || check(records, size, offset) != KQL_RECORD_SOUND)
            return false;
        const uint8_t *record = records + offset;
        return KQLRecAgentID(record) <= kMaxAgentID && messageIDField(record) &&
               contentEnd(records, size, offset) == offset + KQLRecSize(record);
    }

    static constexpr bool kNumbered = true;
    static uint32_t number(const uint8_t *records, uint32_t offset) { return KQLRecSeqNumber(records + offset); }
    static KQLRecordFault contentFault() { return KQL_RECORD_BAD_ITEMS; }
};

// The rules of comments.log records.
struct CommentRecords {
    static constexpr uint32_t kTimeLength = 8;

    static KQLRecordFault check(const uint8_t *records, uint32_t size, uint32_t offset)
    {
        return KQLCheckCommentRecord(records, size, offset);
    }

    static uint32_t declaredEnd(const uint8_t *records, uint32_t size, uint32_t offset)
    {
        KQLRecordFault fault = check(records, size, offset);
        if (fault == KQL_RECORD_HEADER_CUT || fault == KQL_RECORD_PAST_END)
            return kUnknown;
        return offset + KQL_COMMENT_FILE_HDR_LEN + kql_get_u16(records + offset + 6);
    }

    // Where the record ends by its value: the time, then the user and the
    // comment, each ended by a NUL; kUnknown when the end of the file or of
    // the largest value comes first.
    static uint32_t contentEnd(const uint8_t *records, uint32_t size, uint32_t offset)
    {
        if (size - offset < KQL_COMMENT_FILE_HDR_LEN + kTimeLength)
            return kUnknown;
        uint32_t from = offset + KQL_COMMENT_FILE_HDR_LEN + kTimeLength;
        uint32_t limit = offset + KQL_COMMENT_FILE_HDR_LEN + 0xFFFFu;
        if (limit > size)
            limit = size;
        for (int text = 0; text < 2; text++) {
            const void *nul = from < limit ? std::memchr(records + from, 0, limit - from) : nullptr;
            if (nul == nullptr)
                return kUnknown;
            from = static_cast<uint32_t>(static_cast<const uint8_t *>(nul) - records) + 1;
        }
        return from;
    }

    // A whole valid record: tag 4 and a value of the time and two texts that
    // ends where its length does.
    static bool whole(const uint8_t *records, uint32_t size, uint32_t offset)
    {
        if (offset >= size || check(records, size, offset) != KQL_RECORD_SOUND)
            return false;
        return contentEnd(records, size, offset) == declaredEnd(records, size, offset);
    }

    static constexpr bool kNumbered = false;
    static uint32_t number(const uint8_t *, uint32_t) { return 0; }
    static KQLRecordFault contentFault() { return KQL_RECORD_BAD_TEXT; }
};

template <typename Rules>
class Walker {
public:
    Walker(const uint8_t *records, uint32_t size) : records_(records), size_(size) {}

    template <typename Visit>
    void run(Visit visit)
    {
        uint32_t offset = 0;
        while (offset < size_) {
            KQLRecordFault fault = Rules::check(records_, size_, offset);
            uint32_t declared = Rules::declaredEnd(records_, size_, offset);
            uint32_t content = Rules::contentEnd(records_, size_, offset);
            if (fault == KQL_RECORD_SOUND && (content == declared || sizeLeadsOn(declared, content))) {
                if (Rules::kNumbered)
                    last_ = Rules::number(records_, offset);
                visit(offset, declared - offset, KQL_RECORD_SOUND);
                offset = declared;
                continue;
            }
            uint32_t next = goOnAfter(offset, declared, content);
            visit(offset, next - offset, fault == KQL_RECORD_SOUND ? Rules::contentFault() : fault);
            offset = next;
        }
    }

private:
    bool whole(uint32_t offset) const { return offset < size_ && Rules::whole(records_, size_, offset); }

    // A record whose content does not end where its size does is still
    // kept when its size leads to a whole record (or the end), unless its
    // content ends at another whole record: then either field may be the
    // damaged one, and the record goes.
    bool sizeLeadsOn(uint32_t declared, uint32_t content) const
    {
        if (declared != size_ && !whole(declared))
            return false;
        return content == kUnknown || content >= size_ || !whole(content);
    }

    // Where the walk goes on after the damaged record at offset: the nearer
    // of the ends that its size and its content give, when a whole record
    // lies there; the end of the payload when either says the record is the
    // last; else the next whole record found by a forward scan.
    uint32_t goOnAfter(uint32_t offset, uint32_t declared, uint32_t content) const
    {
        uint32_t best = kUnknown;
        for (uint32_t end : {declared, content})
            if (end != kUnknown && end > offset && end < best && whole(end))
                best = end;
        if (best != kUnknown)
            return best;
        if (declared == size_ || content == size_)
            return size_;
        return scanFrom(offset);
    }

    // Whether the record at offset continues the log after the last one
    // kept (or the damaged record's own number when none was): a number
    // above it, by no more than the records the bytes since from could hold.
    bool continues(uint32_t offset, uint32_t reference, uint32_t from) const
    {
        if (!Rules::kNumbered || reference == 0)
            return false;
        uint32_t seq = Rules::number(records_, offset);
        return seq > reference && seq - reference <= 1 + (offset - from) / kSmallestRecord;
    }

    uint32_t scanFrom(uint32_t damaged) const
    {
        uint32_t reference = last_;
        if (reference == 0 && size_ - damaged >= KQL_HDR_OFF_SEQNUMBER + 4)
            reference = Rules::number(records_, damaged);
        for (uint32_t at = damaged + 1; at < size_; at++)
            if (whole(at) && (!Rules::kNumbered || takes(at, reference, damaged)))
                return at;
        return size_;
    }

    // Whether the scan takes the whole record at offset. One that continues
    // the log is taken, unless the record after it continues the log too
    // with a number not above its own. One that does not continue the log is
    // taken when a whole record (or the end) follows it, unless that record
    // continues the log and this one's number lies outside the gap: either
    // way, the one passed over is data inside the damaged record.
    bool takes(uint32_t offset, uint32_t reference, uint32_t from) const
    {
        const uint32_t seq = Rules::number(records_, offset);
        const uint32_t after = Rules::declaredEnd(records_, size_, offset);
        if (after == size_)
            return true;
        const bool afterWhole = whole(after);
        const bool afterContinues = afterWhole && continues(after, reference, from);
        const uint32_t afterSeq = afterWhole ? Rules::number(records_, after) : 0;
        if (continues(offset, reference, from))
            return !(afterContinues && afterSeq <= seq);
        if (!afterWhole)
            return false;
        return !(afterContinues && !(seq > reference && seq < afterSeq));
    }

    const uint8_t *records_;
    uint32_t size_;
    uint32_t last_ = 0;
};

template <typename Rules>
void walk(const uint8_t *records, uint32_t size, KQLRecordWalkVisit visit, void *context)
{
    if (records == nullptr || visit == nullptr)
        return;
    Walker<Rules>(records, size).run([&](uint32_t offset, uint32_t length, KQLRecordFault fault) {
        visit(context, offset, length, fault);
    });
}

}  // namespace

extern "C" KQLRecordFault KQLCheckEventRecord(const uint8_t *records, uint32_t size, uint32_t offset)
{
    if (offset > size || size - offset < KQL_HDR_LEN)
        return KQL_RECORD_HEADER_CUT;
    const uint8_t *record = records + offset;
    uint32_t recordSize = KQLRecSize(record);
    // A record without items is its 36-byte header (the builders, the append
    // and the rewrite from the entry tree all write such records); one that
    // announces items holds at least one item's tag and length.
    if (recordSize < (KQLRecTlvCount(record) == 0 ? KQL_HDR_LEN : KQL_HDR_DECLARED_LEN))
        return KQL_RECORD_TOO_SMALL;
    if (recordSize > size - offset)
        return KQL_RECORD_PAST_END;
    if (!validCategory(KQLRecCategory(record)))
        return KQL_RECORD_BAD_CATEGORY;
    if (!validSeverity(KQLRecSeverity(record)))
        return KQL_RECORD_BAD_SEVERITY;
    return KQL_RECORD_SOUND;
}

extern "C" KQLRecordFault KQLCheckCommentRecord(const uint8_t *records, uint32_t size, uint32_t offset)
{
    if (offset > size || size - offset < KQL_COMMENT_FILE_HDR_LEN)
        return KQL_RECORD_HEADER_CUT;
    const uint8_t *record = records + offset;
    uint32_t length = kql_get_u16(record + 6);
    if (KQL_COMMENT_FILE_HDR_LEN + length > size - offset)
        return KQL_RECORD_PAST_END;
    if (length < 4)
        return KQL_RECORD_TOO_SMALL;
    if (kql_get_u16(record + 4) != TLV_TAG_KQL_Comment)
        return KQL_RECORD_BAD_TAG;
    return KQL_RECORD_SOUND;
}

extern "C" void KQLWalkEventRecords(const uint8_t *records, uint32_t size, KQLRecordWalkVisit visit, void *context)
{
    walk<EventRecords>(records, size, visit, context);
}

extern "C" void KQLWalkCommentRecords(const uint8_t *records, uint32_t size, KQLRecordWalkVisit visit,
                                      void *context)
{
    walk<CommentRecords>(records, size, visit, context);
}
