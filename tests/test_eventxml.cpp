// Events as XML elements, and the item map of event signals.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xmlwriter.h>

#include <cstdlib>
#include <string>

#include "archive/kqleventxml.hpp"
#include "dbus/kqlentryinterface.hpp"
#include "dbus/kqlitemmap.hpp"
#include "tests/support/store_fixture.hpp"

using namespace kqltest;

namespace {

// Writes one entry without indentation and returns the text.
std::string xmlOf(const KQLEntry_gen &entry, int32_t *status = nullptr)
{
    // The writer only borrows this buffer, so both have to be freed. The text is copied out first,
    // and the writer goes before the buffer it writes into.
    xmlBufferPtr buffer = xmlBufferCreate();
    xmlTextWriterPtr writer = xmlNewTextWriterMemory(buffer, 0);
    int32_t rc = IKQLAddEventNodeToWriterDbus(&entry, writer);
    if (status != nullptr)
        *status = rc;
    // The text writer keeps its own output buffer. Without the flush the xmlBuffer could still
    // lack the end of the element, or all of it.
    xmlTextWriterFlush(writer);
    std::string text(reinterpret_cast<const char *>(xmlBufferContent(buffer)));
    xmlFreeTextWriter(writer);
    xmlBufferFree(buffer);
    return text;
}

// Sequence 17, ID TST001 and time 0 are fixed, so the tests can compare whole strings. The
// defaults 66, 4 and 3 are an agent, category and severity that the writer accepts. Time 0 reads
// as 1970-01-01T00:00:00+0000 only while the zone is UTC, which the EventXml fixture sets.
KQLEntry_gen entryWith(KQLEntry_gen::AdditionalData data, uint16_t agent = 66,
                       uint16_t category = 4, uint16_t severity = 3)
{
    KQLEntry_gen e;
    e.seqNumber(17);
    e.agentID(agent);
    e.category(category);
    e.severity(severity);
    e.timestamp(0);
    e.messageID("TST001");
    e.additionalData(std::move(data));
    return e;
}

// The part of the text between the first <name> (or <name/>) and its end.
std::string element(const std::string &xml, const std::string &name)
{
    // The match is by prefix: "<Message" also begins <MessageID> and <MessageArgs>. It finds the
    // right element because Message is written ahead of the other two.
    size_t open = xml.find("<" + name);
    if (open == std::string::npos)
        return "(absent)";
    size_t close = xml.find("</" + name + ">", open);
    size_t selfClose = xml.find("/>", open);
    size_t tagEnd = xml.find('>', open);
    // A tag closes itself when its first '>' belongs to the "/>". In
    // "<MessageArgs><Arg/></MessageArgs>" the first '>' is at 12 and the "/>" at 17, so the outer
    // element is not taken for an empty one and the text up to its end tag is returned.
    if (selfClose != std::string::npos && selfClose < tagEnd)
        return xml.substr(open, selfClose + 2 - open);
    // The 3 stands for the "</" and ">" around the name in the end tag.
    return xml.substr(open, close + name.size() + 3 - open);
}

class EventXml : public KqlTest {
protected:
    void SetUp() override
    {
        KqlTest::SetUp();
        ::setenv("TZ", "UTC", 1);
        // The C library keeps the zone it has already read, so a new TZ value is certain to count
        // for local time only after tzset. The timestamps expected with +0000 depend on it.
        tzset();
    }
};

}  // namespace

TEST_F(EventXml, AnEntryWithoutItemsHasEveryFixedElement)
{
    // Agent 77 and category 0 have no name, so both are written as digits and logged, while the
    // event is still produced. Fields without an item appear as empty elements.
    // PreviousSequenceOfLogs and ConfigResults are not among them and are left out.
    const std::string xml = xmlOf(entryWith({}, 77, 0, 3));
    EXPECT_EQ(xml,
              "<Event AgentID=\"77\" Category=\"0\" Severity=\"Informational\" "
              "Timestamp=\"1970-01-01T00:00:00+0000\" Sequence=\"17\">"
              "<Message/><MessageID>TST001</MessageID><FQDD/><MessageArgs/><RawEventData/>"
              "<Comment/><Source/><JobID/></Event>");
    EXPECT_TRUE(logContains("IKQLAddEventNodeToWriter: Invalid AgentID: 77"));
    EXPECT_TRUE(logContains("IKQLAddEventNodeToWriter: Invalid Category: 0"));
    EXPECT_NE(xmlOf(entryWith({}, 66, 1, 1)).find("AgentID=\"Event Log Service\" Category=\"System Health\" Severity=\"Critical\""),
              std::string::npos);
}

TEST_F(EventXml, AgentsWithARowAreWrittenByNameAndOthersByNumber)
{
    struct Case {
        uint16_t agent;
        const char *written;
    };
    // 67 and 75 share one name. 6, 62 and 76 have none and fall back to their digits, so a missing
    // name does not lose the agent.
    const Case cases[] = {
        {1, "Configuration Utility"}, {10, "Provisioning Service"}, {66, "Event Log Service"},
        {67, "System Services"},      {75, "System Services"},      {6, "6"},
        {62, "62"},                   {76, "76"},
    };
    for (const Case &c : cases)
        EXPECT_NE(xmlOf(entryWith({}, c.agent)).find("AgentID=\"" + std::string(c.written) + "\""),
                  std::string::npos)
            << "agent " << c.agent;
}

TEST_F(EventXml, MessageArgumentsInTheirForms)
{
    struct Case {
        std::string value;
        std::string expected;
    };
    // A JSON array of strings gives one Arg per string, and a ';' inside a string does not split
    // it. Other text is split at ';': leading separators are skipped and the first empty piece
    // after that ends the list, so "a;b;;c" loses c. An empty value gives one empty Arg, an empty
    // array none. "[1,2]" is an array but not of strings, so it is kept whole as a single
    // argument.
    const Case cases[] = {
        {"[\"a\",\"b\"]", "<MessageArgs><Arg>a</Arg><Arg>b</Arg></MessageArgs>"},
        {"[\"x;y\"]", "<MessageArgs><Arg>x;y</Arg></MessageArgs>"},
        {"a;b;;c", "<MessageArgs><Arg>a</Arg><Arg>b</Arg></MessageArgs>"},
        {"", "<MessageArgs><Arg/></MessageArgs>"},
        {"[]", "<MessageArgs/>"},
        {";x", "<MessageArgs><Arg>x</Arg></MessageArgs>"},
        {"[1,2]", "<MessageArgs><Arg>[1,2]</Arg></MessageArgs>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(element(xmlOf(entryWith({{"MessageArguments", c.value}})), "MessageArgs"),
                  c.expected)
            << c.value;
}

TEST_F(EventXml, CommentsSourcesAndPreviousSequences)
{
    // The Comment item is a JSON array of time, user and text. The first two become attributes and
    // the third the element's content. Username and Component are gathered under Source, which has
    // no IPAddress child here because no such item was given.
    const std::string xml = xmlOf(entryWith({
        {"Comment", "[\"2024-03-05T14:07:09+0000\",\"admin\",\"checked\"]"},
        {"Username", "root"},
        {"Component", "bmc"},
        {"JobID", "JID_1"},
        {"RawEventData", "a<b"},
        {"PreviousSequenceOfLogs", "x\n\ny"},
    }));
    EXPECT_EQ(element(xml, "Comment"),
              "<Comment Timestamp=\"2024-03-05T14:07:09+0000\" Username=\"admin\">checked</Comment>");
    EXPECT_EQ(element(xml, "Source"), "<Source><Username>root</Username><Component>bmc</Component></Source>");
    EXPECT_EQ(element(xml, "JobID"), "<JobID>JID_1</JobID>");
    EXPECT_EQ(element(xml, "RawEventData"), "<RawEventData>a&lt;b</RawEventData>");
    // The value is split at line feeds and the empty piece between the two is dropped. The item
    // map of the signal, tested further down, keeps that empty piece.
    EXPECT_EQ(element(xml, "PreviousSequenceOfLogs"),
              "<PreviousSequenceOfLogs><Event>x</Event><Event>y</Event></PreviousSequenceOfLogs>");

    // A comment that cannot be parsed costs only its content: the element stays, empty, and the
    // log quotes the value.
    EXPECT_EQ(element(xmlOf(entryWith({{"Comment", "not json"}})), "Comment"), "<Comment/>");
    EXPECT_TRUE(logContains("failed to parse Comment JSON 'not json'"));
    EXPECT_EQ(element(xmlOf(entryWith({{"PreviousSequenceOfLogs", ""}})), "PreviousSequenceOfLogs"),
              "(absent)");
}

TEST_F(EventXml, ConfigResultsCopiesTheChildrenOfItsRoot)
{
    const std::string xml = xmlOf(entryWith(
        {{"ConfigResults", "<CR><Set Name=\"a\">1</Set><Set Name=\"b\">2</Set></CR>"}}));
    // The root's own name, CR, is not carried over; its children move under ConfigResults with
    // their attributes. A value that does not parse drops the whole element, unlike Comment, which
    // stays as an empty one.
    EXPECT_EQ(element(xml, "ConfigResults"),
              "<ConfigResults><Set Name=\"a\">1</Set><Set Name=\"b\">2</Set></ConfigResults>");
    EXPECT_EQ(element(xmlOf(entryWith({{"ConfigResults", "<broken"}})), "ConfigResults"), "(absent)");
    EXPECT_TRUE(logContains("GenerateConfigResultsXML: Failed to parse XML"));
}

TEST_F(EventXml, ClientMarkupCannotChangeTheDocument)
{
    // Texts escaped when the event was built stay as they are; raw markup
    // from a client is escaped instead of being copied into the document.
    const std::string built = xmlOf(entryWith({{"Message", "a &amp; b"}}));
    EXPECT_EQ(element(built, "Message"), "<Message>a &amp; b</Message>");
    const std::string injected = xmlOf(entryWith({{"Message", "</Message><Event Sequence=\"1\">"}}));
    EXPECT_EQ(element(injected, "Message"),
              "<Message>&lt;/Message&gt;&lt;Event Sequence=&quot;1&quot;&gt;</Message>");
}

TEST(SignalItemMap, FollowsTheItemRules)
{
    Bytes record = eventRecord(5, "TST001", "first");
    // Appends one item, a 16-bit tag, a 16-bit length and the value, and then corrects the size
    // and item count in the record's header. record.data() is asked for anew after the inserts
    // because growing the vector may move the bytes.
    auto add = [&](uint16_t tag, const std::string &value) {
        uint8_t head[4];
        kql_put_u16(head, tag);
        kql_put_u16(head + 2, static_cast<uint16_t>(value.size()));
        record.insert(record.end(), head, head + 4);
        record.insert(record.end(), value.begin(), value.end());
        KQLRecSetSize(record.data(), static_cast<uint16_t>(record.size()));
        KQLRecSetTlvCount(record.data(), KQLRecTlvCount(record.data()) + 1);
    };
    // The explicit length keeps the NUL inside the std::string. The record already has a Message,
    // "first", and the check below shows that the earlier of two items with the same tag wins.
    add(TLV_TAG_KQL_Message, std::string("second\0", 7));
    add(TLV_TAG_KQL_EventSeqNumber, std::string("\0\0\0\0", 4));
    add(TLV_TAG_KQL_PreviousSequenceOfLogs, "x\n\ny");
    // The list is a run of NUL-terminated strings ended by an empty one. After a and b the empty
    // string stops the reading, so c does not show up in the map.
    add(TLV_TAG_KQL_MessageArgs, std::string("a\0b\0\0c\0", 7));
    add(13, "skipped");
    KQLItemMap items = IKQLAddEventNodeToWriteDBus(reinterpret_cast<KQLogEventHeader *>(record.data()));
    // A text item is its text up to the NUL, as in the entry.
    EXPECT_EQ(std::get<std::string>(items.at("Message")), "first");
    EXPECT_EQ(std::get<std::string>(items.at("EventSeqNumber")), "");
    EXPECT_EQ(std::get<std::vector<std::string>>(items.at("PreviousSequenceOfLogs")),
              (std::vector<std::string>{"x", "", "y"}));
    EXPECT_EQ(std::get<std::vector<std::string>>(items.at("MessageArgs")),
              (std::vector<std::string>{"a", "b"}));
    // Message, EventSeqNumber, PreviousSequenceOfLogs and MessageArgs make four: the second
    // Message adds no entry and tag 13 is passed over.
    EXPECT_EQ(items.size(), 4u);
    EXPECT_TRUE(IKQLAddEventNodeToWriteDBus(nullptr).empty());
}

namespace {

// Parses an Event element written on its own; null when it is not well-formed.
xmlDocPtr parsed(const std::string &xml)
{
    // NONET keeps the parser off the network, and the other two flags silence its reports, since a
    // failed parse is already seen as a null document. Entities are not substituted on request
    // here.
    return xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "event.xml", nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

std::string textOf(xmlNodePtr node)
{
    // The content is a copy that the caller frees. A null node yields null, which becomes empty
    // text, so a missing element fails a comparison instead of crashing the test.
    xmlChar *content = xmlNodeGetContent(node);
    std::string text = content != nullptr ? reinterpret_cast<const char *>(content) : "";
    xmlFree(content);
    return text;
}

// A null parent gives null, which lets lookups be nested, as in Source and then Username. Text and
// comment nodes are skipped, and the first element of the name is returned.
xmlNodePtr childNamed(xmlNodePtr parent, const char *name)
{
    for (xmlNodePtr child = parent != nullptr ? parent->children : nullptr; child != nullptr;
         child = child->next)
        if (child->type == XML_ELEMENT_NODE && std::string(reinterpret_cast<const char *>(child->name)) == name)
            return child;
    return nullptr;
}

}  // namespace

TEST_F(EventXml, ConfigResultsOfEveryNodeKindIsCopiedOrSkipped)
{
    // Values that a client can submit; each holds node kinds beyond elements
    // and text. The copy must never follow an entity reference into its
    // declaration, and the element must stay well-formed.
    struct Case {
        std::string value;
        std::string expected;  // the text content of the copied ConfigResults
    };
    // Two hundred nested elements make the written Event 202 levels deep with Event and
    // ConfigResults on top. That stays below libxml2's default depth limit, so a failure here
    // would come from the copy.
    const std::string deep = [] {
        std::string open, close;
        for (int i = 0; i < 200; i++) {
            open += "<d>";
            close += "</d>";
        }
        return open + "x" + close;
    }();
    // A reference is copied as its declared text: "<b>z</b>" reads back as characters, not as an
    // element, and "&a;&a;" is not expanded again. Attribute values, comments and processing
    // instructions add nothing to the content, hence "1y" and "12". The two CDATA sections, "]]"
    // and ">", must join to "]]>" without breaking the document. In the last case &#38; is an
    // ampersand, so "&#1;" is plain text.
    const Case cases[] = {
        {"<!DOCTYPE c [<!ENTITY x \"y\">]><c>&x;</c>", "y"},
        {"<!DOCTYPE c [<!ENTITY x \"y\">]><c><v>a&x;b</v></c>", "ayb"},
        {"<!DOCTYPE c [<!ENTITY x \"y\">]><c><v n=\"&x;\">1</v><w>&x;</w></c>", "1y"},
        {"<!DOCTYPE c [<!ENTITY x \"<b>z</b>\">]><c><v>&x;</v></c>", "<b>z</b>"},
        {"<!DOCTYPE c [<!ENTITY a \"1\"><!ENTITY b \"&a;&a;\">]><c><v>&b;</v></c>", "&a;&a;"},
        {"<!DOCTYPE c SYSTEM \"http://127.0.0.1:1/x.dtd\"><c><v>1</v></c>", "1"},
        {"<c><v><![CDATA[a<b]]></v><w><![CDATA[]]]]><![CDATA[>]]></w></c>", "a<b]]>"},
        {"<c><!-- note --><v>1<!--x--></v><?pi data?><w><?pi x?>2</w></c>", "12"},
        {"<c><xi:include xmlns:xi=\"http://www.w3.org/2001/XInclude\" href=\"/etc/passwd\"/></c>", ""},
        {"<c><v xmlns:a=\"urn:a\" xmlns:b=\"urn:b\" a:n=\"1\" b:n=\"2\">3</v></c>", "3"},
        {"<c>" + deep + "</c>", "x"},
        {"<c><v>]]&gt;</v><w>&amp;bogus;</w><x>&#38;#1;</x></c>", "]]>&bogus;&#1;"},
    };
    for (const Case &c : cases) {
        // Starts at a value other than 0, so success can only come from the call.
        int32_t status = -2;
        const std::string xml = xmlOf(entryWith({{"ConfigResults", c.value}}), &status);
        EXPECT_EQ(status, 0) << c.value;
        xmlDocPtr doc = parsed(xml);
        ASSERT_NE(doc, nullptr) << c.value << "\n" << xml;
        xmlNodePtr config = childNamed(xmlDocGetRootElement(doc), "ConfigResults");
        ASSERT_NE(config, nullptr) << c.value << "\n" << xml;
        EXPECT_EQ(textOf(config), c.expected) << c.value << "\n" << xml;
        xmlFreeDoc(doc);
    }
}

// One hostile value in every field that a client fills; each written Event
// must parse, and each field must read back as the text the event holds.
struct HostileValue {
    std::string stored;    // as the item holds it
    std::string readBack;  // what a reader of the XML gets
    // What fields that are never taken as escaped (RawEventData) read back,
    // when it differs.
    const char *plainBack = nullptr;
};

// A byte that is not part of valid UTF-8 becomes one U+FFFD, so the three bytes of a surrogate
// give three; the validly encoded U+FFFE gives one. References to characters that XML forbids stay
// plain text. A lone CR must survive, though a parser turns a raw one into a line feed. The
// literals are split because a hex escape would otherwise swallow the following b or c.
const HostileValue kHostileValues[] = {
    {"]]>", "]]>"},
    {"a]]>b", "a]]>b"},
    {"&bogus;", "&bogus;"},
    {"&#1;", "&#1;"},
    {"&#xFFFE;", "&#xFFFE;"},
    {"&#xD800;", "&#xD800;"},
    {"&#0;", "&#0;"},
    {"&#99999999999;", "&#99999999999;"},
    {"&", "&"},
    {"&amp", "&amp"},
    {"a\x01" "b\x1f" "c\x7f", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\x7f"},
    {"tab\tline\ncr\r", "tab\tline\ncr\r"},
    {"\xff\xfe bad \xc3", "\xEF\xBF\xBD\xEF\xBF\xBD bad \xEF\xBF\xBD"},
    {"\xed\xa0\x80 surrogate \xef\xbf\xbe", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate \xEF\xBF\xBD"},
    {"</Message><Event Sequence=\"1\">", "</Message><Event Sequence=\"1\">"},
    {"a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos; &#65;&#x42;", "a & b <c> \"d\" 'e' AB",
     "a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos; &#65;&#x42;"},
    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
};

TEST_F(EventXml, HostileTextInEveryFieldStaysWellFormed)
{
    for (const HostileValue &v : kHostileValues) {
        // The JSON forms as the entry conversion writes them.
        const std::string quoted = "\"" + EscapeJsonString(v.stored) + "\"";
        // The same text serves as the comment's user and its content, which tests attribute and
        // element escaping together. PreviousSequenceOfLogs is not read back below, since it is
        // split into pieces; it only must not break the parse.
        KQLEntry_gen entry = entryWith({
            {"Message", v.stored},
            {"FQDD", v.stored},
            {"MessageArguments", "[" + quoted + "]"},
            {"Comment", "[\"2024-03-05T14:07:09+0000\"," + quoted + "," + quoted + "]"},
            {"JobID", v.stored},
            {"RawEventData", v.stored},
            {"Username", v.stored},
            {"IPAddress", v.stored},
            {"Component", v.stored},
            {"PreviousSequenceOfLogs", v.stored},
        });
        const std::string xml = xmlOf(entry);
        xmlDocPtr doc = parsed(xml);
        ASSERT_NE(doc, nullptr) << v.stored << "\n" << xml;
        xmlNodePtr event = xmlDocGetRootElement(doc);
        EXPECT_EQ(textOf(childNamed(childNamed(event, "MessageArgs"), "Arg")), v.readBack)
            << "Arg " << v.stored << "\n" << xml;
        xmlNodePtr comment = childNamed(event, "Comment");
        EXPECT_EQ(textOf(comment), v.readBack) << "Comment " << v.stored << "\n" << xml;
        // xmlGetProp returns a copy to be freed, or null without the attribute. Tabs and line
        // feeds are a sharper test here than in content, because a parser turns raw ones in an
        // attribute into spaces.
        xmlChar *user = xmlGetProp(comment, reinterpret_cast<const xmlChar *>("Username"));
        EXPECT_EQ(user != nullptr ? std::string(reinterpret_cast<char *>(user)) : "(none)", v.readBack)
            << "Comment user " << v.stored << "\n" << xml;
        xmlFree(user);
        for (const char *name : {"Message", "FQDD", "JobID"})
            EXPECT_EQ(textOf(childNamed(event, name)), v.readBack) << name << " " << v.stored << "\n" << xml;
        // RawEventData is escaped as it stands, so a stored "&amp;" reads back as those five
        // characters and not as "&".
        EXPECT_EQ(textOf(childNamed(event, "RawEventData")), v.plainBack != nullptr ? v.plainBack : v.readBack)
            << v.stored << "\n" << xml;
        for (const char *name : {"Username", "IPAddress", "Component"})
            EXPECT_EQ(textOf(childNamed(childNamed(event, "Source"), name)), v.readBack)
                << name << " " << v.stored << "\n" << xml;
        xmlFreeDoc(doc);
    }
}

TEST_F(EventXml, ABadCommentIsQuotedShortInTheDebugLog)
{
    // One bracket and 1,048,576 letters, an array that never closes. Only what the log gained
    // after the saved size is measured, so earlier lines cannot affect the limit of 4096.
    const std::string big = "[" + std::string(1 << 20, 'q');
    const size_t before = debugLog().size();
    EXPECT_EQ(element(xmlOf(entryWith({{"Comment", big}})), "Comment"), "<Comment/>");
    const std::string added = debugLog().substr(before);
    EXPECT_LT(added.size(), 4096u);
    EXPECT_NE(added.find("failed to parse Comment JSON '[qqq"), std::string::npos) << added;
}
