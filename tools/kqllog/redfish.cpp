/*
 * Turns an event's properties back into a binary record, has the library render it as Redfish
 * JSON, and hands the text to the caller or writes it out. Data runs from redfishEntry through
 * recordOf to the renderer and then takeDocument, which writeDocument also uses for whole
 * documents. Failures go through refused, which prints the reason, so callers only see an empty
 * result or an exit status.
 */
#include "tools/kqllog/redfish.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "archive/kqlredfish.h"
#include "dbus/kqlentryinterface.hpp"
#include "platform/datacache.hpp"
#include "records/kqlitems.hpp"
#include "records/kqlitemtext.hpp"
#include "records/kqlogrecord.h"
#include "records/kqlogsupt.h"
#include "records/kqlstatus.h"
#include "tools/kqllog/output.hpp"
#include "tools/kqllog/pager.hpp"
#include "tools/kqllog/status.hpp"
#include "tools/kqllog/times.hpp"

namespace kqllog {

namespace {

// The comment item of a "Comment" value. The value gives the comment's time
// as local time with the service's offset; the time is read with that offset,
// so that it stays the same instant whatever zone kqllog runs in.
std::string commentItem(const std::string &json)
{
    std::string parts[3];
    KQLCommentTextsFromJson(json, parts);
    int64_t seconds = 0;
    // An absent or unreadable time becomes 0, so the comment's texts are kept even when its time
    // is not.
    if (!parts[0].empty() && !KQLParseTimeText(parts[0], seconds))
        seconds = 0;
    // The item is an 8-byte time followed by two texts, each closed by its own NUL, so an empty
    // text still takes up one byte.
    std::string value(8, '\0');
    kql_put_u64(value.data(), static_cast<uint64_t>(seconds));
    return value + parts[1] + std::string(1, '\0') + parts[2] + std::string(1, '\0');
}

}  // namespace

std::vector<uint8_t> recordOf(const Properties &props, uint32_t &status)
{
    KQLEntry_gen entry;
    entry.category(static_cast<uint16_t>(numberOf(props, "Category")));
    entry.seqNumber(static_cast<uint32_t>(numberOf(props, "SeqNumber")));
    entry.agentID(static_cast<uint16_t>(numberOf(props, "AgentID")));
    entry.severity(static_cast<uint16_t>(numberOf(props, "Severity")));
    entry.timestamp(numberOf(props, "Timestamp"));
    entry.messageID(textOf(props, "MessageID"));
    Dictionary data;
    if (const Dictionary *given = dictionaryOf(props, "AdditionalData"))
        data = *given;
    std::optional<std::string> comment;
    // The comment leaves the dictionary before the header is built, because it is added below as
    // an item of its own; its text is copied out before the erase ends the life of the map node.
    if (auto it = data.find("Comment"); it != data.end()) {
        comment = it->second;
        data.erase(it);
    }
    entry.additionalData(data);
    std::vector<uint8_t> record(KQL_CLIENT_BUF_SIZE, 0);
    auto *header = reinterpret_cast<KQLogEventHeader *>(record.data());
    status = BuildEventHeaderFromEntry(entry, header, record.size());
    if (status == 0 && comment) {
        const std::string item = commentItem(*comment);
        // The length argument has 16 bits, so a larger item is refused before the cast could cut
        // it. With 8 bytes of time and two NULs, the two texts may have 65525 bytes together.
        status = item.size() > UINT16_MAX ? KQL_STATUS_OUT_OF_RANGE
                                           : KQLOGSUPTAddEventTLV(header, static_cast<uint32_t>(record.size()),
                                                                  TLV_TAG_KQL_Comment,
                                                                  static_cast<uint16_t>(item.size()), item.data());
    }
    if (status != 0)
        return {};
    // The buffer was allocated at full size for building; only the bytes the record itself counts
    // are returned.
    record.resize(KQLRecSize(record.data()));
    return record;
}

std::optional<std::string> takeDocument(const char *what, uint32_t status, char *json)
{
    // Takes ownership before the checks, so that the document is freed on the refusal path too.
    std::unique_ptr<char, void (*)(char *)> hold(json, KQLRedfishFree);
    if (status != 0 || json == nullptr) {
        refused(what, status);
        return std::nullopt;
    }
    return std::string(json);
}

int writeDocument(const Settings &settings, const char *what, uint32_t status, char *json)
{
    auto document = takeDocument(what, status, json);
    if (!document)
        return kExitRefused;
    // The pager opens only once there is a document, so a refusal never starts it.
    gPager.open(settings);
    // ordered_json keeps the keys in the order in which the library wrote them; plain json would
    // sort them.
    if (settings.mode == Mode::JsonPretty)
        std::printf("%s\n", jsonText(nlohmann::ordered_json::parse(*document), settings.mode).c_str());
    else
        std::printf("%s\n", document->c_str());
    return kExitOk;
}

std::optional<std::string> redfishEntry(const Properties &props, const std::string &servicePath)
{
    const std::string what = "event " + std::to_string(numberOf(props, "SeqNumber")) + " as Redfish";
    uint32_t status = 0;
    const std::vector<uint8_t> record = recordOf(props, status);
    if (record.empty()) {
        refused(what, status, "its entry does not make a record");
        return std::nullopt;
    }
    char *json = nullptr;
    status = KQLRedfishRenderEntry(reinterpret_cast<const KQLogEventHeader *>(record.data()),
                                   servicePath.c_str(), &json);
    return takeDocument(what.c_str(), status, json);
}

}  // namespace kqllog
