// Fuzzes the XML writer of events with client values, above all the copy of
// a ConfigResults document: every Event element written must parse back as
// well-formed XML, whatever the value. The first byte chooses where the
// input goes: the ConfigResults value as it is, inside a root element,
// inside an entity declaration that the document then references, or into
// every text field at once.
#include <libxml/parser.h>
#include <libxml/xmlwriter.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/kqleventxml.hpp"
#include "platform/dlog.h"

namespace {

KQLEntry_gen::AdditionalData dataOf(uint8_t form, const std::string &value)
{
    switch (form % 5) {
    case 0:
        return {{"ConfigResults", value}};
    case 1:
        return {{"ConfigResults", "<c>" + value + "</c>"}};
    case 2:
        return {{"ConfigResults", "<!DOCTYPE c [<!ENTITY x \"" + value + "\">]><c>&x;<v a=\"&x;\">&x;</v></c>"}};
    case 3:
        return {{"ConfigResults", "<!DOCTYPE c [" + value + "]><c><v>&x;</v></c>"}};
    default:
        return {{"Message", value},      {"FQDD", value},      {"MessageArguments", value},
                {"JobID", value},        {"RawEventData", value}, {"Username", value},
                {"IPAddress", value},    {"Component", value}, {"Comment", value},
                {"PreviousSequenceOfLogs", value}};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (dlog_configure(0, "/dev/null"), true);
    (void)quiet;
    if (size == 0)
        return 0;
    KQLEntry_gen entry;
    entry.seqNumber(1);
    entry.agentID(66);
    entry.messageID(size > 1 && data[1] % 2 == 0 ? "SDS0010" : "TST001");
    entry.additionalData(dataOf(data[0], std::string(reinterpret_cast<const char *>(data) + 1, size - 1)));

    xmlBufferPtr buffer = xmlBufferCreate();
    xmlTextWriterPtr writer = xmlNewTextWriterMemory(buffer, 0);
    xmlTextWriterSetIndent(writer, 1);
    int32_t status = IKQLAddEventNodeToWriterDbus(&entry, writer);
    xmlFreeTextWriter(writer);
    const std::string xml(reinterpret_cast<const char *>(xmlBufferContent(buffer)),
                          static_cast<size_t>(xmlBufferLength(buffer)));
    xmlBufferFree(buffer);
    if (status != 0)
        return 0;
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "event.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) {
        std::fprintf(stderr, "written Event element does not parse:\n%s\n", xml.c_str());
        std::abort();
    }
    xmlFreeDoc(doc);
    return 0;
}
