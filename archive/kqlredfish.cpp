// The log's Redfish documents: LogEntry, a page of the LogEntryCollection and
// the LogService. Records are read through the shared item decoders, texts
// the builder stored XML-escaped are given back as they were submitted, and
// bytes that are not UTF-8 are written as U+FFFD, so that every document is
// valid JSON whatever a record holds.
#include "archive/kqlredfish.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/kqlredfishjson.hpp"
#include "engine/ikqlglobals.h"
#include "platform/dlog.h"
#include "platform/msgregistry.h"
#include "records/kqlitems.hpp"
#include "records/kqlitemtext.hpp"
#include "records/kqlstatus.h"

namespace {

using kql::redfish::Json;

// The items of an event that its LogEntry shows; the first of each tag.
struct EventItems {
    // An unset optional leaves its property out of the document (or, for the message, lets the
    // registry's text step in), while an item that is present but empty still shows as an empty
    // string.
    std::optional<std::string> message;
    std::optional<std::string> fqdd;
    std::optional<std::string> user;
    std::optional<std::string> address;
    std::optional<std::string> jobID;
    std::optional<std::vector<std::string>> arguments;
    std::optional<KQLCommentParts> comment;
};

void takeItem(EventItems &items, uint16_t tag, const uint8_t *value, uint16_t length)
{
    // Fills a slot only while it is unset, so a repeated tag cannot change a value already taken.
    // The flag marks the texts stored XML-escaped; user name, address and job ID are kept as
    // decoded.
    auto text = [&](std::optional<std::string> &slot, bool escaped) {
        if (!slot) {
            std::string plain = KQLDecodeText(value, length);
            slot = escaped ? KQLUnescapeStored(plain) : plain;
        }
    };
    switch (tag) {
    case TLV_TAG_KQL_Message:
        text(items.message, true);
        break;
    case TLV_TAG_KQL_FQDD:
        text(items.fqdd, true);
        break;
    case TLV_TAG_KQL_UserName:
        text(items.user, false);
        break;
    case TLV_TAG_KQL_Ipaddress:
        text(items.address, false);
        break;
    case TLV_TAG_KQL_Jobid:
        text(items.jobID, false);
        break;
    case TLV_TAG_KQL_MessageArgs:
        if (!items.arguments) {
            // The list is created before the loop, so an item without arguments still gives an
            // empty "MessageArgs" array and keeps a later item of the same tag from being used.
            items.arguments.emplace();
            for (const std::string &argument : KQLDecodeArguments(value, length))
                items.arguments->push_back(KQLUnescapeStored(argument));
        }
        break;
    case TLV_TAG_KQL_Comment: {
        KQLCommentParts parts;
        // A comment that fails to decode leaves the slot unset, so a later one that does decode
        // can still be taken.
        if (!items.comment && KQLDecodeComment(value, length, parts)) {
            parts.user = KQLUnescapeStored(parts.user);
            parts.text = KQLUnescapeStored(parts.text);
            items.comment = std::move(parts);
        }
        break;
    }
    default:
        break;
    }
}

// Walks the items in the iterator's order, which decides which of several equal tags counts as the
// first. The offset is counted from the start of the record, hence the byte pointer to the record
// itself.
EventItems readItems(const KQLogEventHeader *record)
{
    EventItems items;
    const auto *bytes = reinterpret_cast<const uint8_t *>(record);
    KQLItemIter it;
    KQLItemIterInit(&it, record);
    uint32_t offset = 0;
    while (KQLItemIterNext(&it, &offset) != 0)
        takeItem(items, KQLTlvTag(bytes + offset), KQLTlvValue(bytes + offset), KQLTlvLength(bytes + offset));
    return items;
}

// What the registry adds: the text when the event has none, and the resolution.
struct RegistryParts {
    std::string message;
    std::string resolution;
};

// Looks the message up with the event's arguments and copies the texts into strings of its own. No
// value means that the lookup did not succeed; the entry then goes without the fallback text and
// the resolution.
std::optional<RegistryParts> registryParts(const char *messageID, const std::optional<std::vector<std::string>> &args)
{
    std::string packed;
    // Each argument is closed by one NUL, so "ab", "" and "c" are packed into six bytes and the
    // empty one keeps its position. An event without arguments passes a length of 0.
    if (args)
        for (const std::string &arg : *args)
            packed.append(arg).push_back('\0');
    MsgRegContent content {};
    if (MsgRegGetContentWNByMsgID(messageID, "en", reinterpret_cast<const uint8_t *>(packed.data()),
                                  static_cast<uint32_t>(packed.size()), &content) != MSGREG_STATUS_SUCCESS)
        return std::nullopt;
    return RegistryParts {content.message, content.resolution};
}

Json oemOf(const KQLogEventHeader *record, const EventItems &items)
{
    Json oem = Json::object();
    const char *category = KQLCategoryName(KQLRecCategory(record));
    // A category without a name is written as its number in text, so that the property is a string
    // either way.
    oem["Category"] = category != nullptr ? std::string(category) : std::to_string(KQLRecCategory(record));
    oem["AgentID"] = KQLRecAgentID(record);
    oem["LogSequenceNumber"] = KQLRecSeqNumber(record);
    if (items.fqdd)
        oem["FQDD"] = *items.fqdd;
    if (items.jobID)
        oem["JobID"] = *items.jobID;
    if (items.address)
        oem["IPAddress"] = *items.address;
    if (items.comment) {
        Json comment = Json::object();
        const std::string created = KQLRfc3339Text(items.comment->seconds);
        if (!created.empty())
            comment["Created"] = created;
        comment["Username"] = items.comment->user;
        comment["Text"] = items.comment->text;
        oem["Comment"] = std::move(comment);
    }
    // The outer braces hold one pair whose first element is a string, which nlohmann reads as an
    // object with that key and not as an array.
    return Json {{KQL_REDFISH_OEM_NAMESPACE, std::move(oem)}};
}

Json entryOf(const KQLogEventHeader *record, const std::string &service)
{
    const EventItems items = readItems(record);
    char messageID[KQL_MSGID_FIELD_LEN + 1];
    KQLRecCopyMessageID(record, messageID);
    const std::string id = KQLEventIdText(record);
    // The lookup runs even when the event carries its own message, because the resolution comes
    // from the registry alone.
    const std::optional<RegistryParts> registry = registryParts(messageID, items.arguments);

    Json entry = Json::object();
    entry["@odata.id"] = kql::redfish::entriesPath(service) + "/" + id;
    entry["@odata.type"] = "#LogEntry.v1_21_0.LogEntry";
    entry["Id"] = id;
    entry["Name"] = "KQ Log Entry " + id;
    entry["EntryType"] = "Event";
    entry["EventId"] = id;
    // A severity outside 1 to 3 has no Redfish name, so the property is left out.
    if (const char *severity = kql::redfish::severityOf(KQLRecSeverity(record)))
        entry["Severity"] = severity;
    const std::string created = KQLRfc3339Text(KQLRecTimestamp(record));
    if (!created.empty())
        entry["Created"] = created;
    // The event's own text wins over the registry's; with neither, the entry has no "Message".
    if (items.message)
        entry["Message"] = *items.message;
    else if (registry)
        entry["Message"] = registry->message;
    entry["MessageId"] = kql::redfish::messageIdOf(messageID);
    if (items.arguments)
        entry["MessageArgs"] = *items.arguments;
    if (registry && !registry->resolution.empty())
        entry["Resolution"] = registry->resolution;
    if (items.user)
        entry["Username"] = *items.user;
    // OriginAddress is an address with its scheme; a bare address stays under Oem.
    if (items.address && items.address->find("://") != std::string::npos)
        entry["OriginAddress"] = *items.address;
    entry["Oem"] = oemOf(record, items);
    return entry;
}

// The size comes from the record itself, so null has to be ruled out first, as both callers do.
// The check stands before entryOf, which reads the other header fields and the items.
bool usableRecord(const KQLogEventHeader *record)
{
    return KQLRecSize(record) >= KQL_HDR_LEN;
}

std::string nextLinkOf(const std::string &service, uint64_t skip, uint32_t top)
{
    return kql::redfish::entriesPath(service) + "?$skip=" + std::to_string(skip) + "&$top=" + std::to_string(top);
}

}  // namespace

extern "C" uint32_t KQLRedfishRenderEntry(const KQLogEventHeader *record, const char *servicePath, char **json)
{
    return kql::redfish::render(json, servicePath, "KQLRedfishRenderEntry", [&](const std::string &service) -> uint32_t {
        if (record == nullptr)
            return KQL_STATUS_NULL_OR_INVALID;
        if (!usableRecord(record))
            return KQL_STATUS_FAILURE;
        return kql::redfish::hand(entryOf(record, service), json);
    });
}

extern "C" uint32_t KQLRedfishRenderEntryPage(const KQLogEventHeader *const *records, uint32_t count,
                                              uint32_t total, uint32_t skip, uint32_t top,
                                              const char *servicePath, char **json)
{
    return kql::redfish::render(json, servicePath, "KQLRedfishRenderEntryPage", [&](const std::string &service) -> uint32_t {
        if (records == nullptr && count > 0)
            return KQL_STATUS_NULL_OR_INVALID;
        Json members = Json::array();
        // One null or short record fails the whole page: hand() is then not reached, so *json
        // stays null and no partial page goes out.
        for (uint32_t i = 0; i < count; i++) {
            if (records[i] == nullptr)
                return KQL_STATUS_NULL_OR_INVALID;
            if (!usableRecord(records[i]))
                return KQL_STATUS_FAILURE;
            members.push_back(entryOf(records[i], service));
        }
        Json page = Json::object();
        page["@odata.id"] = kql::redfish::entriesPath(service);
        page["@odata.type"] = "#LogEntryCollection.LogEntryCollection";
        page["Name"] = "KQ Log Entries";
        page["Description"] = "The events of the KQ Log";
        page["Members@odata.count"] = total;
        page["Members"] = std::move(members);
        // Added in 64 bits so that the sum cannot wrap: a skip of 4294967295 and 10 records give
        // 4294967305, where 32 bits would give 9 and link back to the start.
        const uint64_t next = static_cast<uint64_t>(skip) + count;
        // With 25 events, skip 10 and 10 records, next is 20 and a link follows; skip 20 with 5
        // records reaches 25 and ends the chain. An empty page gets no link, since next would
        // equal skip and the page would point to itself.
        if (count > 0 && next < total)
            page["Members@odata.nextLink"] = nextLinkOf(service, next, top);
        return kql::redfish::hand(page, json);
    });
}

extern "C" uint32_t KQLRedfishRenderLogService(int64_t now, const char *servicePath, char **json)
{
    return kql::redfish::render(json, servicePath, "KQLRedfishRenderLogService", [&](const std::string &service) -> uint32_t {
        Json document = Json::object();
        document["@odata.id"] = service;
        document["@odata.type"] = "#LogService.v1_9_0.LogService";
        document["Id"] = kql::redfish::lastSegment(service);
        document["Name"] = "KQ Log";
        document["Description"] = "The permanent event log of the controller";
        document["MaxNumberOfRecords"] = gMaxNumEventsCached;
        document["OverWritePolicy"] = "WrapsWhenFull";
        document["LogEntryType"] = "Event";
        document["ServiceEnabled"] = true;
        const std::string time = KQLRfc3339Text(now);
        if (!time.empty()) {
            document["DateTime"] = time;
            // The last six characters are taken as the offset, so the time text has to end in the
            // numeric form: "2024-05-01T12:00:00+02:00" gives "+02:00". A time that has no text
            // leaves out both properties.
            document["DateTimeLocalOffset"] = time.substr(time.size() - 6);
        }
        document["Entries"] = Json {{"@odata.id", kql::redfish::entriesPath(service)}};
        return kql::redfish::hand(document, json);
    });
}

// Releases with free() because hand() allocates the document with malloc(); null is accepted and
// does nothing.
extern "C" void KQLRedfishFree(char *json)
{
    std::free(json);
}
