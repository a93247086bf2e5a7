// Names of tags, categories and severities, and the layout checks of the
// event record.
#include "records/kqlogrecord.h"

#include <cstddef>

// Ties the packed record structs to the offset constants at compile time and gives printable names
// for numeric tags, categories and severities. The byte-wise accessors use the constants, not the
// struct fields, so a mismatch between the two stops the build. The lookups return pointers to
// static strings, which callers must not free, or null for a value without a name.
static_assert(sizeof(TLV) == 4);
static_assert(offsetof(TLV, tag) == 0);
static_assert(offsetof(TLV, length) == 2);
// The struct's 40 bytes include the first item's 4-byte tag and length; a record without items has
// just 36.
static_assert(sizeof(KQLogEventHeader) == KQL_HDR_DECLARED_LEN);
static_assert(offsetof(KQLogEventHeader, size) == KQL_HDR_OFF_SIZE);
static_assert(offsetof(KQLogEventHeader, category) == KQL_HDR_OFF_CATEGORY);
static_assert(offsetof(KQLogEventHeader, seqNumber) == KQL_HDR_OFF_SEQNUMBER);
static_assert(offsetof(KQLogEventHeader, agentID) == KQL_HDR_OFF_AGENTID);
static_assert(offsetof(KQLogEventHeader, severity) == KQL_HDR_OFF_SEVERITY);
// Holds only because the struct is packed; with 8-byte alignment the timestamp would move from 12
// to 16.
static_assert(offsetof(KQLogEventHeader, timestamp) == KQL_HDR_OFF_TIMESTAMP);
static_assert(offsetof(KQLogEventHeader, messageID) == KQL_HDR_OFF_MESSAGEID);
static_assert(offsetof(KQLogEventHeader, tlvCount) == KQL_HDR_OFF_TLVCOUNT);
static_assert(offsetof(KQLogEventHeader, tlv) == KQL_HDR_LEN);

// `name` must be a string literal: sizeof then counts its characters and NUL, so "FQDD" gives 4.
#define KQL_TAG_ROW(tag, name) {(tag), sizeof(name) - 1, (name)}

extern "C" const KQLTagName gKQLTagNameTable[KQL_TAG_NAME_TABLE_ROWS] = {
    KQL_TAG_ROW(TLV_TAG_KQL_Message, "Message"),
    KQL_TAG_ROW(TLV_TAG_KQL_FQDD, "FQDD"),
    KQL_TAG_ROW(TLV_TAG_KQL_Comment, "Comment"),
    KQL_TAG_ROW(TLV_TAG_KQL_RawEventData, "RawEventData"),
    KQL_TAG_ROW(TLV_TAG_KQL_MessageArgs, "MessageArgs"),
    KQL_TAG_ROW(TLV_TAG_KQL_ConfigResults, "ConfigResults"),
    KQL_TAG_ROW(TLV_TAG_KQL_UserName, "UserName"),
    KQL_TAG_ROW(TLV_TAG_KQL_Ipaddress, "Ipaddress"),
    KQL_TAG_ROW(TLV_TAG_KQL_Component, "Component"),
    KQL_TAG_ROW(TLV_TAG_KQL_Jobid, "Jobid"),
    KQL_TAG_ROW(TLV_TAG_KQL_EventSeqNumber, "EventSeqNumber"),
    KQL_TAG_ROW(TLV_TAG_KQL_PreviousSequenceOfLogs, "PreviousSequenceOfLogs"),
    KQL_TAG_ROW(TLV_TAG_KQL_ServiceTag, "ServiceTag"),
    KQL_TAG_ROW(TLV_TAG_KQL_FQDN_Host, "FQDN_Host"),
    KQL_TAG_ROW(TLV_TAG_KQL_RedfishAlert, "RedfishAlert"),
    KQL_TAG_ROW(TLV_TAG_KQL_MAX, ""),
};

extern "C" const char *tag_to_string(uint16_t tag)
{
    // A linear search, since the rows are not in tag order (20 stands before 19).
    for (const KQLTagName &row : gKQLTagNameTable) {
        if (row.tag == tag)
            return row.name;
    }
    return nullptr;
}

extern "C" const char *KQLCategoryName(uint32_t category)
{
    // Indexed by the category itself, so the array needs KQL_CATEGORY_MAX + 1 entries; 5 gives
    // "Configuration", 0 and 7 give null.
    static const char *const names[] = {nullptr,  "System Health", "Storage",   "Updates",
                                        "Audit",  "Configuration", "Work Notes"};
    return category <= KQL_CATEGORY_MAX ? names[category] : nullptr;
}

extern "C" const char *KQLSeverityName(uint32_t severity)
{
    static const char *const names[] = {nullptr, "Critical", "Warning", "Informational"};
    // The bound is tested before indexing; raising KQL_SEVERITY_MAX requires another entry in
    // `names`.
    return severity <= KQL_SEVERITY_MAX ? names[severity] : nullptr;
}
