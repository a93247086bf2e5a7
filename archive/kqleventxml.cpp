// One held entry written as an Event element through a libxml2 text writer:
// the form of events in archive and export files.
#include "archive/kqleventxml.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dlog.h"
#include "platform/sm.h"
#include "records/kqlitems.hpp"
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
    {10, "Lifecycle Controller"},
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

const char *agentName(uint16_t id)
{
    for (const auto &row : kAgentNames)
        if (row.id == id)
            return row.name;
    return nullptr;
}

const xmlChar *x(const char *text) { return reinterpret_cast<const xmlChar *>(text); }

std::string valueOf(const KQLEntry_gen::AdditionalData &data, const char *key, bool *present = nullptr)
{
    auto it = data.find(key);
    if (present != nullptr)
        *present = it != data.end();
    return it != data.end() ? it->second : std::string();
}

// True when text can stand in an element as it is: no markup, and every '&'
// begins an entity reference.
bool isEscapedText(const std::string &text)
{
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '<')
            return false;
        if (text[i] != '&')
            continue;
        size_t end = text.find(';', i);
        if (end == std::string::npos || end == i + 1 || end - i > 10)
            return false;
        for (size_t j = i + 1; j < end; j++) {
            char c = text[j];
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '#';
            if (!ok)
                return false;
        }
    }
    return true;
}

// Writes text that was escaped when the event was built as it is; text that
// would break the document (markup from a client) is escaped instead.
void writeText(xmlTextWriterPtr writer, const std::string &text)
{
    if (text.empty())
        return;
    if (isEscapedText(text))
        xmlTextWriterWriteRaw(writer, x(text.c_str()));
    else
        xmlTextWriterWriteString(writer, x(text.c_str()));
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

// The argument pieces of a "MessageArguments" value, NUL-separated.
std::string argumentPieces(const std::string &value)
{
    if (value.empty())
        return std::string(1, '\0');
    if (value[0] == '[') {
        try {
            auto parsed = nlohmann::json::parse(value);
            if (parsed.is_array()) {
                std::string pieces;
                bool allStrings = true;
                for (const auto &element : parsed) {
                    if (!element.is_string()) {
                        allStrings = false;
                        break;
                    }
                    pieces += element.get<std::string>();
                    pieces += '\0';
                }
                if (allStrings)
                    return pieces;
            }
        } catch (const std::exception &) {
            // not JSON: split at ';' below
        }
    }
    std::string pieces = value;
    for (char &c : pieces)
        if (c == ';')
            c = '\0';
    return pieces;
}

void writeArguments(xmlTextWriterPtr writer, const std::string &value, bool present)
{
    xmlTextWriterStartElement(writer, x("MessageArgs"));
    if (present) {
        std::string pieces = argumentPieces(value);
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
    if (present) {
        try {
            auto parsed = nlohmann::json::parse(value);
            if (parsed.is_array()) {
                for (size_t i = 0; i < 3 && i < parsed.size(); i++)
                    parts[i] = parsed[i].get<std::string>();
            } else if (!parsed.is_null()) {
                throw std::runtime_error("not an array");
            }
        } catch (const std::exception &) {
            KQLLOG(DLOG_ERROR, "IKQLAddEventNodeToWriterDbus: failed to parse Comment JSON '%s'\n",
                   value.c_str());
        }
    }
    KQLLOG(DLOG_DETAIL, "IKQLAddEventNodeToWriterDbus: comment time '%s' user '%s' text '%s'",
           parts[0].c_str(), parts[1].c_str(), parts[2].c_str());
    xmlTextWriterStartElement(writer, x("Comment"));
    if (!parts[0].empty())
        xmlTextWriterWriteAttribute(writer, x("Timestamp"), x(parts[0].c_str()));
    if (!parts[1].empty())
        xmlTextWriterWriteAttribute(writer, x("Username"), x(parts[1].c_str()));
    writeText(writer, parts[2]);
    xmlTextWriterEndElement(writer);
}

void copyNodes(xmlTextWriterPtr writer, xmlNodePtr node)
{
    for (; node != nullptr; node = node->next) {
        if (node->name == nullptr)
            continue;
        xmlTextWriterStartElement(writer, node->name);
        for (xmlAttrPtr attr = node->properties; attr != nullptr; attr = attr->next) {
            xmlChar *text = xmlNodeListGetString(node->doc, attr->children, 1);
            xmlTextWriterWriteAttribute(writer, attr->name, text != nullptr ? text : x(""));
            xmlFree(text);
        }
        if (node->children != nullptr && node->children->type != XML_TEXT_NODE) {
            copyNodes(writer, node->children);
        } else {
            xmlChar *content = xmlNodeGetContent(node);
            if (content != nullptr)
                writeText(writer, reinterpret_cast<const char *>(content));
            xmlFree(content);
        }
        xmlTextWriterEndElement(writer);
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
        copyNodes(writer, root->children);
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

int32_t IKQLAddEventNodeToWriterDbus(const KQLEntry_gen *entry, xmlTextWriterPtr writer)
{
    if (entry == nullptr || writer == nullptr) {
        KQLLOG(DLOG_ERROR, "%s: KQLEntry_gen is NULL!!! INVALID RECORD!!!\n", __func__);
        return -1;
    }
    KQLLOG(DLOG_TRACE, "IKQLAddEventNodeToWriterDbus: seq %u agent %u category %u severity %u "
                       "timestamp %llu messageID %s",
           entry->seqNumber(), entry->agentID(), entry->category(), entry->severity(),
           static_cast<unsigned long long>(entry->timestamp()), entry->messageID().c_str());
    if (xmlTextWriterStartElement(writer, x("Event")) < 0) {
        KQLLOG(DLOG_ERROR, "Not able to start event element");
        return -1;
    }
    writeNamedOrNumber(writer, "AgentID", agentName(entry->agentID()), entry->agentID(), "AgentID");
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
    const std::string raw = valueOf(data, "RawEventData");
    if (!raw.empty())
        xmlTextWriterWriteString(writer, x(raw.c_str()));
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
