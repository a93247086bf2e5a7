// Archives read back: each archive file of the history decoded, its whole
// Event elements taken, and each element turned into the entry it was
// written from (the writer's form, archive/kqleventxml.cpp, read in
// reverse).
#include "archive/kqlarchiveread.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <cstring>

#include "archive/kqleventxml.hpp"
#include "archive/kqlzip.h"
#include "platform/dlog.h"
#include "platform/kqlhold.hpp"
#include "platform/kqlxmlhold.hpp"
#include "platform/numtext.hpp"
#include "records/kqlitems.hpp"
#include "records/kqlitemtext.hpp"
#include "records/kqlogrecord.h"
#include "store/kqlfiles.h"

namespace {

const xmlChar *x(const char *text) { return reinterpret_cast<const xmlChar *>(text); }

bool named(xmlNodePtr node, const char *name)
{
    return node != nullptr && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, x(name)) == 0;
}

xmlNodePtr child(xmlNodePtr parent, const char *name)
{
    for (xmlNodePtr node = parent->children; node != nullptr; node = node->next)
        if (named(node, name))
            return node;
    return nullptr;
}

// The text of a node as the parser gives it (references resolved).
std::string contentOf(xmlNodePtr node)
{
    kql::XmlChars text(node != nullptr ? xmlNodeGetContent(node) : nullptr);
    return text ? reinterpret_cast<const char *>(text.get()) : "";
}

std::string attribute(xmlNodePtr node, const char *name, bool *present = nullptr)
{
    kql::XmlChars text(xmlGetProp(node, x(name)));
    if (present != nullptr)
        *present = text != nullptr;
    return text ? reinterpret_cast<const char *>(text.get()) : "";
}

// Text as the store keeps it: the record builder escapes '&', '<' and '>'
// (the writer put such text into the document as it stood).
std::string storedForm(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// A name of the writer's tables, or the decimal number written for a value
// without one.
template <typename Lookup>
uint16_t namedValue(const std::string &text, Lookup lookup)
{
    uint16_t value = 0;
    if (lookup(text, value))
        return value;
    uint64_t number = 0;
    return kql::parseUnsigned(text, number) && number <= UINT16_MAX ? static_cast<uint16_t>(number) : 0;
}

bool categoryOfName(const std::string &name, uint16_t &value)
{
    for (uint32_t c = 0; c <= KQL_CATEGORY_MAX; c++) {
        const char *known = KQLCategoryName(c);
        if (known != nullptr && name == known) {
            value = static_cast<uint16_t>(c);
            return true;
        }
    }
    return false;
}

bool severityOfName(const std::string &name, uint16_t &value)
{
    for (uint32_t s = 0; s <= KQL_SEVERITY_MAX; s++) {
        const char *known = KQLSeverityName(s);
        if (known != nullptr && name == known) {
            value = static_cast<uint16_t>(s);
            return true;
        }
    }
    return false;
}

// The header: agent, category, severity, time and sequence number.
bool readHeader(xmlNodePtr event, KQLEntry_gen &entry)
{
    bool present = false;
    uint64_t seq = 0;
    if (!kql::parseUnsigned(attribute(event, "Sequence", &present), seq) || !present || seq > UINT32_MAX)
        return false;
    entry.seqNumber(static_cast<uint32_t>(seq));
    entry.agentID(namedValue(attribute(event, "AgentID"), KQLAgentOfName));
    entry.category(namedValue(attribute(event, "Category"), categoryOfName));
    entry.severity(namedValue(attribute(event, "Severity"), severityOfName));
    int64_t seconds = 0;
    if (KQLParseLocalTimeText(attribute(event, "Timestamp"), seconds))
        entry.timestamp(static_cast<uint64_t>(seconds));
    entry.messageID(contentOf(child(event, "MessageID")));
    return true;
}

// A text element's value under its key, when it holds one.
void putText(KQLEntry_gen::AdditionalData &data, const char *key, xmlNodePtr element)
{
    const std::string text = contentOf(element);
    if (!text.empty())
        data[key] = storedForm(text);
}

void readArguments(xmlNodePtr event, KQLEntry_gen::AdditionalData &data)
{
    xmlNodePtr list = child(event, "MessageArgs");
    if (list == nullptr)
        return;
    std::vector<std::string> arguments;
    for (xmlNodePtr node = list->children; node != nullptr; node = node->next)
        if (named(node, "Arg"))
            arguments.push_back(storedForm(contentOf(node)));
    if (!arguments.empty())
        data["MessageArguments"] = KQLArgumentsJson(arguments);
}

void readComment(xmlNodePtr event, KQLEntry_gen::AdditionalData &data)
{
    xmlNodePtr comment = child(event, "Comment");
    if (comment == nullptr)
        return;
    const std::string time = attribute(comment, "Timestamp");
    const std::string user = storedForm(attribute(comment, "Username"));
    const std::string text = storedForm(contentOf(comment));
    if (!time.empty() || !user.empty() || !text.empty())
        data["Comment"] = KQLCommentTextsJson(time, user, text);
}

void readSource(xmlNodePtr event, KQLEntry_gen::AdditionalData &data)
{
    xmlNodePtr source = child(event, "Source");
    if (source == nullptr)
        return;
    for (const char *key : {"Username", "IPAddress", "Component"})
        if (xmlNodePtr element = child(source, key); element != nullptr)
            data[key] = storedForm(contentOf(element));
}

// The configuration results as an element of their own, as stored.
void readConfigResults(xmlNodePtr event, KQLEntry_gen::AdditionalData &data)
{
    xmlNodePtr results = child(event, "ConfigResults");
    if (results == nullptr)
        return;
    kql::XmlBuffer buffer(xmlBufferCreate());
    if (buffer && xmlNodeDump(buffer.get(), results->doc, results, 0, 0) >= 0)
        data["ConfigResults"] = reinterpret_cast<const char *>(xmlBufferContent(buffer.get()));
}

// The previous-sequence lines, each ended by a line feed.
void readPreviousSequence(xmlNodePtr event, KQLEntry_gen::AdditionalData &data)
{
    xmlNodePtr previous = child(event, "PreviousSequenceOfLogs");
    if (previous == nullptr)
        return;
    std::string lines;
    for (xmlNodePtr node = previous->children; node != nullptr; node = node->next)
        if (named(node, "Event"))
            lines += storedForm(contentOf(node)) + "\n";
    if (!lines.empty())
        data["PreviousSequenceOfLogs"] = lines;
}

KQLEntry_gen::AdditionalData readData(xmlNodePtr event)
{
    KQLEntry_gen::AdditionalData data;
    putText(data, "Message", child(event, "Message"));
    putText(data, "FQDD", child(event, "FQDD"));
    readArguments(event, data);
    // The writer escaped raw data itself: the parsed text is the stored one.
    if (const std::string raw = contentOf(child(event, "RawEventData")); !raw.empty())
        data["RawEventData"] = raw;
    readComment(event, data);
    readSource(event, data);
    putText(data, "JobID", child(event, "JobID"));
    readConfigResults(event, data);
    readPreviousSequence(event, data);
    return data;
}

kql::XmlDoc parseElement(const std::string &element)
{
    return kql::XmlDoc(xmlReadMemory(element.data(), static_cast<int>(element.size()), "archive.xml", "UTF-8",
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

// True when the text is exactly one well-formed Event element.
bool wholeEvent(const std::string &chunk)
{
    kql::XmlDoc doc = parseElement(chunk);
    if (!doc)
        return false;
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    return root != nullptr && root->next == nullptr && root->prev == nullptr && named(root, "Event");
}

// The top-level Event elements of an archive's text, each with what follows
// it up to the next one. Archives are written indented without an enclosing
// element, so each begins a line; inside an element no line can begin with
// markup of that form, as text is always escaped.
std::vector<std::string> eventChunks(const char *text, size_t length)
{
    static const std::string kStart = "<Event ";
    const std::string all(text, length);
    std::vector<std::string> chunks;
    size_t at = all.compare(0, kStart.size(), kStart) == 0 ? 0 : all.find("\n" + kStart);
    if (at != std::string::npos && at != 0)
        at++;
    while (at != std::string::npos) {
        size_t next = all.find("\n" + kStart, at);
        size_t stop = next == std::string::npos ? all.size() : next + 1;
        chunks.push_back(all.substr(at, stop - at));
        at = next == std::string::npos ? std::string::npos : next + 1;
    }
    return chunks;
}

// One archive file: its whole events as entries.
void readArchive(KQLArchiveContents &archive)
{
    archive.found = ::access(archive.path.c_str(), R_OK) == 0;
    if (!archive.found)
        return;
    char *raw = nullptr;
    size_t length = 0;
    int32_t status = zipinflatebuffer(archive.path.c_str(), &raw, &length);
    kql::CMem<char> text(raw);
    archive.damaged = status != 0;
    if (!text)
        return;
    for (const std::string &element : KQLWholeEventElements(text.get(), length, &archive.dropped)) {
        KQLEntry_gen entry;
        if (KQLEntryFromEventElement(element, entry))
            archive.entries.push_back(std::move(entry));
        else
            archive.dropped++;
    }
    if (archive.dropped > 0)
        archive.damaged = true;
}

}  // namespace

std::vector<std::string> KQLWholeEventElements(const char *text, size_t length, size_t *dropped)
{
    std::vector<std::string> whole;
    size_t left = 0;
    for (std::string &chunk : eventChunks(text, length)) {
        if (wholeEvent(chunk))
            whole.push_back(std::move(chunk));
        else
            left++;
    }
    if (dropped != nullptr)
        *dropped += left;
    return whole;
}

bool KQLEntryFromEventElement(const std::string &element, KQLEntry_gen &entry)
{
    kql::XmlDoc doc = parseElement(element);
    xmlNodePtr event = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!named(event, "Event"))
        return false;
    KQLEntry_gen read;
    if (!readHeader(event, read))
        return false;
    read.additionalData(readData(event));
    entry = std::move(read);
    return true;
}

bool KQLReadArchives(std::vector<KQLArchiveContents> &archives)
{
    archives.clear();
    std::vector<ArchiveHistoryEntry> history;
    if (!KQLReadArchiveHistory(history))
        return false;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        KQLArchiveContents archive;
        archive.number = it->archiveNum;
        char path[KQL_PATH_MAX];
        if (KQLArchiveFilePath(KQLArchiveFileName(it->archiveNum).c_str(), path) != 0)
            continue;
        archive.path = path;
        readArchive(archive);
        if (!archive.found || archive.damaged)
            KQLLOG(DLOG_PROGRESS, "KQLReadArchives: %s %s; %zu whole events read, %zu pieces left out",
                   path, archive.found ? "is damaged" : "is missing", archive.entries.size(), archive.dropped);
        archives.push_back(std::move(archive));
    }
    return true;
}
