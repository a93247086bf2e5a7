// One held entry written as an Event element through a libxml2 text writer:
// the form of events in archive and export files.
#include "archive/kqleventxml.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dlog.h"
#include "platform/sm.h"
#include "records/kqlitems.hpp"
#include "records/kqlitemtext.hpp"
#include "records/kqlogrecord.h"

namespace {

constexpr const char *kToolName = "Configuration Utility";
constexpr const char *kServicesName = "System Services";

struct AgentName {
    uint16_t id;
    const char *name;
};

// The reporting agents with a name; 67, 73 and 75 share one.
constexpr AgentName kAgentNames[] = {
    {1, kToolName},
    {2, "Command Line Interface"},
    {3, "Web Interface"},
    {4, "Remote Management Interface"},
    {5, "Host Service Module"},
    {10, "Provisioning Service"},
    {63, "Firmware Updater"},
    {64, "Diagnostics"},
    {65, "Session Manager"},
    {66, "Event Log Service"},
    {67, kServicesName},
    {68, "Hardware Monitor"},
    {69, "Storage Manager"},
    {70, "Network Manager"},
    {71, "Power Manager"},
    {72, "Job Scheduler"},
    {73, kServicesName},
    {74, "License Manager"},
    {75, kServicesName},
};

const xmlChar *x(const char *text) { return reinterpret_cast<const xmlChar *>(text); }

std::string valueOf(const KQLEntry_gen::AdditionalData &data, const char *key, bool *present = nullptr)
{
    auto it = data.find(key);
    if (present != nullptr)
        *present = it != data.end();
    return it != data.end() ? it->second : std::string();
}

// A character that XML 1.0 allows in a document.
bool allowedCharacter(uint32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Text made fit for a document: valid UTF-8 holding only characters that XML
// allows; every other byte or character becomes U+FFFD.
std::string documentText(const std::string &text)
{
    const std::string valid = KQLValidUtf8(text);
    std::string out;
    out.reserve(valid.size());
    for (size_t i = 0; i < valid.size(); i++) {
        unsigned char byte = static_cast<unsigned char>(valid[i]);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            out += "\xEF\xBF\xBD";
        } else if (byte == 0xEF && i + 2 < valid.size() && valid[i + 1] == '\xBF' &&
                   (valid[i + 2] == '\xBE' || valid[i + 2] == '\xBF')) {
            out += "\xEF\xBF\xBD";  // U+FFFE and U+FFFF
            i += 2;
        } else {
            out += valid[i];
        }
    }
    return out;
}

// The length of a well-formed reference at text[at] ('&' ... ';') that a
// parser resolves without a document type: a predefined entity or a
// character reference to an allowed character; 0 for anything else.
size_t referenceLength(const std::string &text, size_t at)
{
    size_t end = text.find(';', at);
    if (end == std::string::npos || end - at > 12)
        return 0;
    const std::string body = text.substr(at + 1, end - at - 1);
    for (const char *name : {"amp", "lt", "gt", "quot", "apos"})
        if (body == name)
            return end - at + 1;
    if (body.size() < 2 || body[0] != '#')
        return 0;
    bool hex = body[1] == 'x';
    size_t first = hex ? 2 : 1;
    if (first >= body.size())
        return 0;
    uint32_t value = 0;
    for (size_t i = first; i < body.size(); i++) {
        char c = body[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            return 0;
        value = value * (hex ? 16 : 10) + digit;
        if (value > 0x10FFFF)
            return 0;
    }
    return allowedCharacter(value) ? end - at + 1 : 0;
}

// True when text (already fit for a document) is well-formed character
// content as it stands, as the builder's escaping leaves it: no markup, no
// "]]>", and every '&' begins a reference that resolves. In an attribute a
// double quote is refused as well.
bool isEscapedText(const std::string &text, bool attribute)
{
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '<' || (attribute && c == '"'))
            return false;
        if (c == '>' && i >= 2 && text[i - 1] == ']' && text[i - 2] == ']')
            return false;
        if (c == '&') {
            size_t n = referenceLength(text, i);
            if (n == 0)
                return false;
            i += n - 1;
        }
    }
    return true;
}

// Escaped text written as it is; white space that a parser would normalise
// is written as character references so that it reads back unchanged.
void writeRawText(xmlTextWriterPtr writer, const std::string &text, bool attribute)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\r')
            out += "&#13;";
        else if (attribute && c == '\n')
            out += "&#10;";
        else if (attribute && c == '\t')
            out += "&#9;";
        else
            out += c;
    }
    xmlTextWriterWriteRaw(writer, x(out.c_str()));
}

// Writes text as the event holds it: text that the builder escaped stands as
// it is; any other text (a client's own, or bytes no document may hold) is
// made fit and escaped by the writer, so the document stays well-formed.
void writeText(xmlTextWriterPtr writer, const std::string &text)
{
    if (text.empty())
        return;
    const std::string fit = documentText(text);
    if (isEscapedText(fit, false))
        writeRawText(writer, fit, false);
    else
        xmlTextWriterWriteString(writer, x(fit.c_str()));
}

// An attribute under the same rule as writeText.
void writeTextAttribute(xmlTextWriterPtr writer, const char *name, const std::string &text)
{
    const std::string fit = documentText(text);
    if (!isEscapedText(fit, true)) {
        xmlTextWriterWriteAttribute(writer, x(name), x(fit.c_str()));
        return;
    }
    xmlTextWriterStartAttribute(writer, x(name));
    writeRawText(writer, fit, true);
    xmlTextWriterEndAttribute(writer);
}

// Text that is plain characters (not escaped), always escaped by the writer.
void writeString(xmlTextWriterPtr writer, const std::string &text)
{
    if (!text.empty())
        xmlTextWriterWriteString(writer, x(documentText(text).c_str()));
}

void writeElement(xmlTextWriterPtr writer, const char *name, const std::string &text)
{
    xmlTextWriterStartElement(writer, x(name));
    writeText(writer, text);
    xmlTextWriterEndElement(writer);
}

void writeNamedOrNumber(xmlTextWriterPtr writer, const char *attribute, const char *name,
                        unsigned value, const char *what)
{
    if (name != nullptr) {
        xmlTextWriterWriteAttribute(writer, x(attribute), x(name));
        return;
    }
    KQLLOG(DLOG_PROGRESS, "IKQLAddEventNodeToWriter: Invalid %s: %d\n", what, static_cast<int>(value));
    xmlTextWriterWriteAttribute(writer, x(attribute), x(std::to_string(value).c_str()));
}

void writeArguments(xmlTextWriterPtr writer, const std::string &value, bool present)
{
    xmlTextWriterStartElement(writer, x("MessageArgs"));
    if (present) {
        std::string pieces = KQLArgumentPiecesFromValue(value);
        size_t start = 0;
        bool wrote = false;
        while (start < pieces.size()) {
            size_t end = pieces.find('\0', start);
            if (end == std::string::npos)
                end = pieces.size();
            if (end == start)
                break;
            writeElement(writer, "Arg", pieces.substr(start, end - start));
            wrote = true;
            start = end + 1;
        }
        if (!wrote && !pieces.empty()) {
            // The first piece was empty: every non-empty piece of the whole value.
            size_t from = 0;
            bool any = false;
            while (from <= value.size()) {
                size_t semi = value.find(';', from);
                if (semi == std::string::npos)
                    semi = value.size();
                std::string piece = value.substr(from, semi - from);
                piece = piece.substr(0, piece.find('\0'));
                if (!piece.empty()) {
                    writeElement(writer, "Arg", piece);
                    any = true;
                }
                from = semi + 1;
            }
            if (!any && value.empty())
                writeElement(writer, "Arg", "");
        }
    }
    xmlTextWriterEndElement(writer);
}

void writeComment(xmlTextWriterPtr writer, const std::string &value, bool present)
{
    std::string parts[3];
    if (present && !KQLCommentTextsFromJson(value, parts))
        KQLLOG(DLOG_ERROR, "IKQLAddEventNodeToWriterDbus: failed to parse Comment JSON '%s'\n",
               dlog_quoted(value).c_str());
    KQLLOG(DLOG_DETAIL, "IKQLAddEventNodeToWriterDbus: comment time '%s' user '%s' text '%s'",
           dlog_quoted(parts[0]).c_str(), dlog_quoted(parts[1]).c_str(), dlog_quoted(parts[2]).c_str());
    xmlTextWriterStartElement(writer, x("Comment"));
    if (!parts[0].empty())
        xmlTextWriterWriteAttribute(writer, x("Timestamp"), x(documentText(parts[0]).c_str()));
    if (!parts[1].empty())
        writeTextAttribute(writer, "Username", parts[1]);
    writeText(writer, parts[2]);
    xmlTextWriterEndElement(writer);
}

// Copy of a configuration-results document. Elements are copied with their
// attributes; text between elements (text, CDATA and entity references) is
// written as "text" elements, as every copy has done; comments, processing
// instructions, the document type, entity declarations and XInclude markers
// are left out. An entity reference stands for its declared replacement
// text, taken as plain text: references are never followed into their
// declarations, and nothing is loaded from outside.
constexpr int kMaxCopyDepth = 64;
constexpr int kMaxTextDepth = 1024;

bool textLike(xmlNodePtr node)
{
    return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE ||
           node->type == XML_ENTITY_REF_NODE;
}

void appendEntityText(xmlNodePtr reference, std::string &out)
{
    xmlEntityPtr entity = xmlGetDocEntity(reference->doc, reference->name);
    if (entity != nullptr && entity->etype == XML_INTERNAL_GENERAL_ENTITY && entity->content != nullptr)
        out += reinterpret_cast<const char *>(entity->content);
}

// The text of a list of sibling nodes and their descendants, in order.
void appendText(xmlNodePtr node, std::string &out, int depth)
{
    for (; node != nullptr; node = node->next) {
        switch (node->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            if (node->content != nullptr)
                out += reinterpret_cast<const char *>(node->content);
            break;
        case XML_ENTITY_REF_NODE:
            appendEntityText(node, out);
            break;
        case XML_ELEMENT_NODE:
            if (depth < kMaxTextDepth)
                appendText(node->children, out, depth + 1);
            break;
        default:
            break;
        }
    }
}

std::string textOf(xmlNodePtr first)
{
    std::string text;
    appendText(first, text, 0);
    return text;
}

void copyAttributes(xmlTextWriterPtr writer, xmlNodePtr element)
{
    std::vector<std::string> written;
    for (xmlAttrPtr attr = element->properties; attr != nullptr; attr = attr->next) {
        if (attr->name == nullptr)
            continue;
        // Names are written without their namespace prefix, so two
        // attributes may now share a name: the first one is kept.
        std::string name = reinterpret_cast<const char *>(attr->name);
        if (name == "xmlns" || std::find(written.begin(), written.end(), name) != written.end())
            continue;
        written.push_back(name);
        xmlTextWriterWriteAttribute(writer, attr->name, x(documentText(textOf(attr->children)).c_str()));
    }
}

void copyNodes(xmlTextWriterPtr writer, xmlNodePtr node, int depth);

void copyElement(xmlTextWriterPtr writer, xmlNodePtr element, int depth)
{
    xmlTextWriterStartElement(writer, element->name);
    copyAttributes(writer, element);
    xmlNodePtr first = element->children;
    if (first != nullptr && !textLike(first) && depth < kMaxCopyDepth)
        copyNodes(writer, first, depth + 1);
    else
        writeString(writer, textOf(first));
    xmlTextWriterEndElement(writer);
}

void copyNodes(xmlTextWriterPtr writer, xmlNodePtr node, int depth)
{
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE && node->name != nullptr) {
            copyElement(writer, node, depth);
        } else if (textLike(node)) {
            std::string text;
            if (node->type == XML_ENTITY_REF_NODE)
                appendEntityText(node, text);
            else if (node->content != nullptr)
                text = reinterpret_cast<const char *>(node->content);
            xmlTextWriterStartElement(writer, x("text"));
            writeString(writer, text);
            xmlTextWriterEndElement(writer);
        }
    }
}

void GenerateConfigResultsXML(xmlTextWriterPtr writer, const std::string &value)
{
    static const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    std::string buffer = kDeclaration + value;
    xmlDocPtr doc = xmlReadMemory(buffer.c_str(), static_cast<int>(buffer.size() + 1), "noname.xml",
                                  "UTF-8", XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) {
        KQLLOG(DLOG_PROGRESS, "GenerateConfigResultsXML: Failed to parse XML\n");
        return;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    xmlTextWriterStartElement(writer, x("ConfigResults"));
    if (root != nullptr)
        copyNodes(writer, root->children, 0);
    xmlTextWriterEndElement(writer);
    xmlFreeDoc(doc);
}

void writePreviousSequence(xmlTextWriterPtr writer, const std::string &value)
{
    xmlTextWriterStartElement(writer, x("PreviousSequenceOfLogs"));
    size_t start = 0;
    while (start < value.size()) {
        size_t end = value.find('\n', start);
        if (end == std::string::npos)
            end = value.size();
        std::string line = value.substr(start, end - start);
        line = line.substr(0, line.find('\0'));
        if (!line.empty())
            writeElement(writer, "Event", line);
        start = end + 1;
    }
    xmlTextWriterEndElement(writer);
}

// The escaped copy prepared for "SDS" arguments; only its failures matter.
bool prepareSdsCopy(const std::string &arguments)
{
    std::string head = arguments.substr(0, 255);
    uint32_t length = static_cast<uint32_t>(head.size() + 1);
    char *escaped = SMXGEscapeXMLUTF8Str(head.c_str(), &length, 1);
    if (escaped == nullptr) {
        KQLLOG(DLOG_ERROR, "Failed to escape XML string for SDS0010\n");
        return false;
    }
    auto *copy = static_cast<char *>(SMAllocMem(length + 2));
    if (copy == nullptr) {
        KQLLOG(DLOG_ERROR, "Failed to allocate new buffer for SDS0010");
        SMFreeMem(escaped);
        return false;
    }
    std::memcpy(copy, escaped, length + 1);
    SMFreeMem(copy);
    SMFreeMem(escaped);
    return true;
}

}  // namespace

const char *KQLAgentName(uint16_t id)
{
    for (const auto &row : kAgentNames)
        if (row.id == id)
            return row.name;
    return nullptr;
}

bool KQLAgentOfName(const std::string &name, uint16_t &id)
{
    for (const auto &row : kAgentNames) {
        if (name == row.name) {
            id = row.id;
            return true;
        }
    }
    return false;
}

int32_t IKQLAddEventNodeToWriterDbus(const KQLEntry_gen *entry, xmlTextWriterPtr writer)
{
    if (entry == nullptr || writer == nullptr) {
        KQLLOG(DLOG_ERROR, "%s: KQLEntry_gen is NULL!!! INVALID RECORD!!!\n", __func__);
        return -1;
    }
    KQLLOG(DLOG_TRACE, "IKQLAddEventNodeToWriterDbus: seq %u agent %u category %u severity %u "
                       "timestamp %llu messageID %s",
           entry->seqNumber(), entry->agentID(), entry->category(), entry->severity(),
           static_cast<unsigned long long>(entry->timestamp()),
           dlog_quoted(entry->messageID()).c_str());
    if (xmlTextWriterStartElement(writer, x("Event")) < 0) {
        KQLLOG(DLOG_ERROR, "Not able to start event element");
        return -1;
    }
    writeNamedOrNumber(writer, "AgentID", KQLAgentName(entry->agentID()), entry->agentID(), "AgentID");
    writeNamedOrNumber(writer, "Category", KQLCategoryName(entry->category()), entry->category(),
                       "Category");
    writeNamedOrNumber(writer, "Severity", KQLSeverityName(entry->severity()), entry->severity(),
                       "Severity");
    xmlTextWriterWriteAttribute(writer, x("Timestamp"), x(KQLLocalTimeText(static_cast<int64_t>(entry->timestamp())).c_str()));
    xmlTextWriterWriteAttribute(writer, x("Sequence"), x(std::to_string(entry->seqNumber()).c_str()));

    const auto &data = entry->additionalData();
    writeElement(writer, "Message", valueOf(data, "Message"));
    writeElement(writer, "MessageID", entry->messageID());
    writeElement(writer, "FQDD", valueOf(data, "FQDD"));

    bool argsPresent = false;
    const std::string arguments = valueOf(data, "MessageArguments", &argsPresent);
    if (argsPresent && entry->messageID().rfind("SDS", 0) == 0 && !arguments.empty() &&
        arguments[0] == '<' && !prepareSdsCopy(arguments))
        return 272;
    writeArguments(writer, arguments, argsPresent);

    xmlTextWriterStartElement(writer, x("RawEventData"));
    writeString(writer, valueOf(data, "RawEventData"));
    xmlTextWriterEndElement(writer);

    bool commentPresent = false;
    const std::string comment = valueOf(data, "Comment", &commentPresent);
    writeComment(writer, comment, commentPresent);

    xmlTextWriterStartElement(writer, x("Source"));
    for (const char *key : {"Username", "IPAddress", "Component"}) {
        bool present = false;
        std::string value = valueOf(data, key, &present);
        if (present)
            writeElement(writer, key, value);
    }
    xmlTextWriterEndElement(writer);

    writeElement(writer, "JobID", valueOf(data, "JobID"));

    bool configPresent = false;
    const std::string config = valueOf(data, "ConfigResults", &configPresent);
    if (configPresent)
        GenerateConfigResultsXML(writer, config);

    bool previousPresent = false;
    const std::string previous = valueOf(data, "PreviousSequenceOfLogs", &previousPresent);
    if (previousPresent && !previous.empty())
        writePreviousSequence(writer, previous);

    xmlTextWriterEndElement(writer);
    return 0;
}
