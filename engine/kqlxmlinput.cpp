// Events and comments submitted as XML documents: every Event or Comment
// element of a "Records" document becomes a record for the pipeline or the
// comment store, on the worker thread.
#include "engine/kqlxmlinput.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/kqlpipeline.h"
#include "platform/kqltrim.h"
#include "platform/dlog.h"
#include "platform/kqlhold.hpp"
#include "platform/kqlxmlhold.hpp"
#include "records/kqlitemtext.hpp"
#include "records/kqlogsupt.h"
#include "records/kqlstatus.h"
#include "store/kqlappend.h"

namespace {

using ListPtr = kql::ItemList;

// The type is checked first, so the text and comment nodes between elements never match and
// callers can walk a raw child list. The name must match exactly, case included.
bool named(xmlNodePtr node, const char *name)
{
    return node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

// Searches direct children only, in document order; when several share the name, the first one is
// used.
xmlNodePtr firstChild(xmlNodePtr element, const char *name)
{
    for (xmlNodePtr child = element->children; child != nullptr; child = child->next)
        if (named(child, name))
            return child;
    return nullptr;
}

// The whole text content of a node, or false when it has none.
bool contentOf(xmlNodePtr node, std::string &out)
{
    kql::XmlChars content(xmlNodeGetContent(node));
    if (!content)
        return false;
    out = reinterpret_cast<const char *>(content.get());
    return true;
}

// A decimal attribute, the low 16 bits used; 0 when missing.
uint16_t numberAttribute(xmlNodePtr node, const char *name)
{
    kql::XmlChars value(xmlGetProp(node, reinterpret_cast<const xmlChar *>(name)));
    if (!value) {
        KQLLOG(DLOG_PROGRESS, "Attribute %s not found in Event node", name);
        return 0;
    }
    // long long: a 32-bit long would clamp wide values before the cut.
    long long number = std::strtoll(reinterpret_cast<const char *>(value.get()), nullptr, 10);
    // The cut wraps instead of clamping: 65537 becomes 1 and -1 becomes 65535. Text that does not
    // begin with a number gives 0.
    return static_cast<uint16_t>(number);
}

// An attribute that is present but empty gives true and an empty string; a missing one gives false
// and leaves out unchanged.
bool textAttribute(xmlNodePtr node, const char *name, std::string &out)
{
    kql::XmlChars value(xmlGetProp(node, reinterpret_cast<const xmlChar *>(name)));
    if (!value)
        return false;
    out = reinterpret_cast<const char *>(value.get());
    return true;
}

// The arguments of MessageArguments/Arg in the layout of the MessageArgs
// item, within the 1024-byte buffer; empty when there are none. An argument
// cut to the room left keeps whole UTF-8 characters.
std::string GetMessageArgs(xmlNodePtr event)
{
    xmlNodePtr list = firstChild(event, "MessageArguments");
    std::string packed;
    bool any = false;
    if (list == nullptr)
        return packed;
    const size_t room = KQL_XML_ARGS_BUF - 1;  // the final NUL
    for (xmlNodePtr arg = list->children; arg != nullptr; arg = arg->next) {
        if (!named(arg, "Arg"))
            continue;
        if (packed.size() >= room)
            break;
        std::string text;
        contentOf(arg, text);
        text = text.substr(0, text.find('\0'));
        size_t space = room - packed.size();
        if (text.size() + 1 > space)
            text.resize(KQLWholeTextCut(text, space - 1));
        packed += text;
        packed += '\0';
        any = true;
    }
    if (any)
        packed += '\0';
    return packed;
}

// Writes the element with its tags and everything inside it, without added indentation; out is
// changed only on success.
bool serializeElement(xmlDocPtr doc, xmlNodePtr element, std::string &out)
{
    kql::XmlBuffer buffer(xmlBufferCreate());
    if (!buffer)
        return false;
    bool ok = xmlNodeDump(buffer.get(), doc, element, 0, 0) >= 0;
    if (ok)
        out.assign(reinterpret_cast<const char *>(xmlBufferContent(buffer.get())),
                   static_cast<size_t>(xmlBufferLength(buffer.get())));
    return ok;
}

// Creates the list on first use, so an event with neither arguments nor ConfigResults passes a
// null list to the builder. The pointer is owned before the status is looked at, so callers need
// not release anything on failure.
uint32_t ensureList(ListPtr &list)
{
    if (list)
        return KQL_STATUS_SUCCESS;
    TLVList *raw = nullptr;
    uint32_t status = KQLOGSUPTCreateTLVList(&raw);
    list.reset(raw);
    return status;
}

// One Event element; `stop` is set when the rest of the document must not be handled.
uint32_t insertEvent(xmlDocPtr doc, xmlNodePtr event, bool &stop)
{
    uint16_t category = numberAttribute(event, "Category");
    uint16_t severity = numberAttribute(event, "Severity");
    uint16_t agentID = numberAttribute(event, "AgentID");

    char messageID[KQL_XML_MSGID_BUF];
    // The message ID is the one required child: without it this event fails and the events after
    // it are not handled. An ID over 15 bytes is cut.
    if (GetChildNodeContents(event, "MessageID", messageID, sizeof messageID) != 0) {
        KQLLOG(DLOG_PROGRESS, "InsertEventXML: Event without MessageID");
        stop = true;
        return KQL_STATUS_FAILURE;
    }
    char fqdd[KQL_XML_FQDD_BUF] = "";
    if (GetChildNodeContents(event, "FQDD", fqdd, sizeof fqdd) != 0)
        fqdd[0] = '\0';

    ListPtr list;
    const std::string args = GetMessageArgs(event);
    if (!args.empty()) {
        // Arguments that cannot be added are only logged and the event goes on without them,
        // unlike ConfigResults below, where a failure ends the document. The size is at most 1024,
        // so the 16-bit cast loses nothing.
        uint32_t status = ensureList(list);
        if (status == KQL_STATUS_SUCCESS)
            status = KQLOGSUPTAddTLVToList(TLV_TAG_KQL_MessageArgs, static_cast<uint16_t>(args.size()),
                                           args.data(), list.get());
        if (status != KQL_STATUS_SUCCESS)
            KQLLOG(DLOG_PROGRESS, "InsertEventXML: message arguments left out, status %u", status);
    }
    char message[KQL_XML_MESSAGE_BUF] = "";
    if (GetChildNodeContents(event, "Message", message, sizeof message) != 0) {
        KQLLOG(DLOG_PROGRESS, "Message xml tag not found");
        message[0] = '\0';
    }
    if (xmlNodePtr config = firstChild(event, "ConfigResults")) {
        std::string text;
        // The item's length is 16 bits and counts the NUL, so 65534 bytes of text is the longest
        // that fits; a longer one is refused, because the cast below would wrap its length.
        if (!serializeElement(doc, config, text) || text.size() + 1 > 0xFFFF) {
            stop = true;
            return KQL_STATUS_FAILURE;
        }
        uint32_t status = ensureList(list);
        if (status == KQL_STATUS_SUCCESS)
            status = KQLOGSUPTAddTLVToList(TLV_TAG_KQL_ConfigResults,
                                           static_cast<uint16_t>(text.size() + 1), text.c_str(),
                                           list.get());
        if (status != KQL_STATUS_SUCCESS) {
            stop = true;
            return status;
        }
    }

    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[KQL_EVENT_BUF_SIZE]());
    if (!buffer) {
        stop = true;
        return KQL_STATUS_NO_MEMORY;
    }
    auto *record = reinterpret_cast<KQLogEventHeader *>(buffer.get());
    uint32_t status = KQLOGSUPTCreateEvent(agentID, category, severity, messageID, message, fqdd,
                                           list.get(), record, KQL_EVENT_BUF_SIZE);
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "InsertEventXML: KQLOGSUPTCreateEvent() returned %d",
               static_cast<int>(status));
        // stop stays false here, so an event that the builder refuses does not keep the later ones
        // from being handled.
        return status;
    }
    // Ends the fixed-width ID field with a NUL, whatever the builder put in its last byte, before
    // the pipeline gets the record.
    buffer[KQL_HDR_OFF_MESSAGEID + KQL_MSGID_FIELD_LEN - 1] = 0;
    return ProcessKQLogEvent(record);
}

}  // namespace

extern "C" int32_t GetChildNodeContents(xmlNodePtr element, const char *name, char *buffer,
                                        size_t size)
{
    if (element == nullptr || name == nullptr || buffer == nullptr || size == 0)
        return -1;
    xmlNodePtr child = firstChild(element, name);
    std::string text;
    if (child == nullptr || !contentOf(child, text))
        return -1;
    size_t n = KQLWholeTextCut(text, size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return 0;
}

// Returns the status of the last event handled, so a refused event followed by a stored one
// reports the later result. A Records element with no Event in it is a success.
extern "C" uint32_t InsertEventXML(xmlDocPtr doc)
{
    xmlNodePtr root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr || !named(root, "Records"))
        return KQL_STATUS_FAILURE;
    uint32_t status = KQL_STATUS_SUCCESS;
    for (xmlNodePtr node = root->children; node != nullptr; node = node->next) {
        if (!named(node, "Event"))
            continue;
        bool stop = false;
        status = insertEvent(doc, node, stop);
        if (stop)
            break;
    }
    return status;
}

// Unlike InsertEventXML, this ends at the first Comment that is incomplete or refused by the
// builder. The comments before it have already gone to the store and are not taken back.
extern "C" uint32_t InsertCommentXML(xmlDocPtr doc)
{
    xmlNodePtr root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr || !named(root, "Records"))
        return KQL_STATUS_FAILURE;
    // One buffer serves the whole document, each comment being built over the one before.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[KQL_EVENT_BUF_SIZE]);
    if (!buffer)
        return KQL_STATUS_NO_MEMORY;
    auto *record = reinterpret_cast<KQLogEventHeader *>(buffer.get());
    for (xmlNodePtr node = root->children; node != nullptr; node = node->next) {
        if (!named(node, "Comment"))
            continue;
        std::string seqText, user, comment;
        // An empty comment is refused here, while an empty Username passes on to the builder.
        if (!textAttribute(node, "EvtSeqNum", seqText) || !textAttribute(node, "Username", user) ||
            !contentOf(node, comment) || comment.empty()) {
            KQLLOG(DLOG_PROGRESS, "InsertCommentXML: Comment without EvtSeqNum, Username or text");
            return KQL_STATUS_FAILURE;
        }
        // Values too long for their buffers are refused by the builder, not cut.
        // The low 32 bits of the whole number, on 32-bit targets too.
        uint32_t seq = static_cast<uint32_t>(std::strtoull(seqText.c_str(), nullptr, 10));
        uint32_t status = KQLOGSUPTCreateEventWithComment(seq, comment.c_str(), user.c_str(), record,
                                                          KQL_EVENT_BUF_SIZE);
        if (status != KQL_STATUS_SUCCESS) {
            KQLLOG(DLOG_PROGRESS, "InsertCommentXML: KQLOGSUPTCreateEventWithComment() returned %u",
                   status);
            return status;
        }
        AddKQLogComment(record);
    }
    return KQL_STATUS_SUCCESS;
}

// The command starts with a 4-byte type, and the XML text follows at byte 4. The text is parsed
// before the type is looked at, so malformed text reports a failure even when the type is unknown
// too.
extern "C" uint32_t ProcessKQLEventXML(KQLogEventData *command)
{
    if (command == nullptr)
        return KQL_STATUS_NULL_OR_INVALID;
    const auto *bytes = reinterpret_cast<const uint8_t *>(command);
    uint32_t type = kql_get_u32(bytes);
    const char *text = reinterpret_cast<const char *>(bytes + 4);
    // The text ends at its NUL or after KQL_EVENT_BUF_SIZE bytes, whichever comes first, which
    // also keeps the length within the int that the parser takes.
    size_t length = strnlen(text, KQL_EVENT_BUF_SIZE);
    kql::XmlDoc doc(xmlReadMemory(text, static_cast<int>(length), "noname.xml", "UTF-8",
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) {
        KQLLOG(DLOG_PROGRESS, "ProcessKQLEventXML: Failed to parse input XML");
        return KQL_STATUS_FAILURE;
    }
    uint32_t status;
    switch (type) {
    case KQ_LOG_EVENT_INSERT_EVENT_XML: status = InsertEventXML(doc.get()); break;
    case KQ_LOG_EVENT_INSERT_COMMENT_XML: status = InsertCommentXML(doc.get()); break;
    // A job status document only has to parse; nothing in it is stored.
    case KQ_LOG_EVENT_INSERT_JOBSTATUS_XML: status = KQL_STATUS_SUCCESS; break;
    default:
        KQLLOG(DLOG_PROGRESS, "ProcessKQLEventXML: SM_STATUS_KQLOG_POP_INVALID_IPMI_SUBCOMMAND (%u)", type);
        status = KQL_STATUS_XML_INVALID_TYPE;
        break;
    }
    // The tree is freed before the trim, since memory still in use could not be given back.
    doc.reset();
    KQLTrimHeap();
    return status;
}
