// One reading of record items: a comment value, an argument list and a text
// item read the same in the entry, in the signal's item map and in the XML
// of the event, whatever their bytes.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xmlwriter.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "archive/kqleventxml.hpp"
#include "dbus/kqlentryinterface.hpp"
#include "dbus/kqlitemmap.hpp"
#include "records/kqlitemtext.hpp"
#include "tests/support/store_fixture.hpp"

using namespace kqltest;

namespace {

template <size_t N>
std::string B(const char (&text)[N])
{
    // N counts the NUL that the compiler adds, so N - 1 keeps just the bytes written in the
    // literal: B("a\0b\0") has N = 5 and gives 4 bytes. Building the string from a plain pointer
    // would stop at the first NUL and lose what these tests are about.
    return std::string(text, N - 1);
}

// An event record with one item of that tag and value.
Bytes recordWith(uint16_t tag, const std::string &value)
{
    Bytes record = eventRecord(9, "TST001", "m");
    // Leave only the header, then the one item.
    record.resize(KQL_HDR_LEN);
    // The item is a four-byte head, tag then value length, followed by the value. The length
    // counts the value alone, so a 5-byte value makes the record grow by 9.
    uint8_t head[4];
    kql_put_u16(head, tag);
    kql_put_u16(head + 2, static_cast<uint16_t>(value.size()));
    record.insert(record.end(), head, head + 4);
    record.insert(record.end(), value.begin(), value.end());
    // The size is taken after both inserts so that it covers header, item head and value. It is a
    // 16-bit field, so the whole record has to stay below 65536 bytes.
    KQLRecSetSize(record.data(), static_cast<uint16_t>(record.size()));
    KQLRecSetTlvCount(record.data(), 1);
    return record;
}

const KQLogEventHeader *header(const Bytes &record)
{
    // The result points into the vector's own storage. It holds only while the record lives and is
    // not resized, which is why the tests keep each record in a named local.
    return reinterpret_cast<const KQLogEventHeader *>(record.data());
}

KQLEntry_gen entryOf(const Bytes &record)
{
    KQLEntry_gen entry;
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed build is
    // recorded and the entry goes back as it stands.
    EXPECT_EQ(kqldbusmodel::KQLEntryInterface::BuildKQLEntryInterface(header(record), entry), 0);
    return entry;
}

// The Event element of an entry, parsed.
struct EventDoc {
    explicit EventDoc(const KQLEntry_gen &entry)
    {
        xmlBufferPtr buffer = xmlBufferCreate();
        xmlTextWriterPtr writer = xmlNewTextWriterMemory(buffer, 0);
        EXPECT_EQ(IKQLAddEventNodeToWriterDbus(&entry, writer), 0);
        // Freeing the writer flushes its pending output into the buffer, so the content may be
        // read only after this call. The text is copied before the buffer is freed.
        xmlFreeTextWriter(writer);
        text = reinterpret_cast<const char *>(xmlBufferContent(buffer));
        xmlBufferFree(buffer);
        // Parsing also proves the output well formed: without the recover option libxml2 gives no
        // document for broken XML, and the check below then prints the text.
        doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "e.xml", nullptr,
                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        EXPECT_NE(doc, nullptr) << text;
    }
    ~EventDoc() { xmlFreeDoc(doc); }
    // The destructor frees doc, so a copy would free the same document twice.
    EventDoc(const EventDoc &) = delete;
    EventDoc &operator=(const EventDoc &) = delete;

    xmlNodePtr child(const char *name, xmlNodePtr parent = nullptr) const
    {
        if (parent == nullptr)
            parent = xmlDocGetRootElement(doc);
        // Only direct children are searched, in document order, and the first match wins. A
        // document without a root element gives a null parent and so no match.
        for (xmlNodePtr c = parent != nullptr ? parent->children : nullptr; c != nullptr; c = c->next)
            if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, reinterpret_cast<const xmlChar *>(name)) == 0)
                return c;
        return nullptr;
    }
    static std::string content(xmlNodePtr node)
    {
        // libxml2 returns a fresh copy that the caller has to free. A null node reads as an empty
        // string, so a missing element shows up as a failed comparison wherever a text is
        // expected.
        xmlChar *c = node != nullptr ? xmlNodeGetContent(node) : nullptr;
        std::string s = c != nullptr ? reinterpret_cast<const char *>(c) : "";
        xmlFree(c);
        return s;
    }
    static std::string attribute(xmlNodePtr node, const char *name)
    {
        xmlChar *c = node != nullptr ? xmlGetProp(node, reinterpret_cast<const xmlChar *>(name)) : nullptr;
        std::string s = c != nullptr ? reinterpret_cast<const char *>(c) : "";
        xmlFree(c);
        return s;
    }

    std::string text;
    xmlDocPtr doc = nullptr;
};

class ItemText : public KqlTest {
protected:
    void SetUp() override
    {
        KqlTest::SetUp();
        ::setenv("TZ", "UTC", 1);
        // The expected comment time is spelled with +0000, so the local zone has to be UTC; tzset
        // makes the C library take over the changed TZ.
        tzset();
    }
};

}  // namespace

TEST_F(ItemText, ACommentReadsTheSameEverywhere)
{
    struct Case {
        std::string texts;  // the bytes after the time
        std::string user;
        std::string comment;
    };
    const Case cases[] = {
        {B("root\0disk replaced\0"), "root", "disk replaced"},
        {B("abc"), "abc", ""},  // no NUL after the time: the user information alone
        {B("usr\0"), "usr", ""},
        {B("u\0note"), "u", "note"},
        {B("\0note\0"), "", "note"},
        {B("a\0b\0trailing"), "a", "b"},
        {B("\0\0"), "", ""},
    };
    for (const Case &c : cases) {
        // A comment value starts with eight bytes of time, here all zero for the epoch, and the
        // texts follow: user, NUL, comment, NUL. Bytes after the second NUL are dropped, so
        // "a\0b\0trailing" gives user "a" and comment "b".
        const Bytes record = recordWith(TLV_TAG_KQL_Comment, std::string(8, '\0') + c.texts);
        const std::string json = "[\"1970-01-01T00:00:00+0000\",\"" + c.user + "\",\"" + c.comment + "\"]";

        const KQLEntry_gen entry = entryOf(record);
        EXPECT_EQ(entry.additionalData().at("Comment"), json) << "entry " << c.texts;

        const KQLItemMap items = IKQLAddEventNodeToWriteDBus(header(record));
        EXPECT_EQ(std::get<std::string>(items.at("Comment")), json) << "signal " << c.texts;

        // The XML is written from the entry, not from the record, so this also shows that user and
        // comment can be taken apart again after the entry has joined them into one JSON array.
        const EventDoc xml(entry);
        xmlNodePtr comment = xml.child("Comment");
        EXPECT_EQ(EventDoc::attribute(comment, "Username"), c.user) << "XML " << xml.text;
        EXPECT_EQ(EventDoc::content(comment), c.comment) << "XML " << xml.text;
    }
}

TEST_F(ItemText, ArgumentsAndTextsReadTheSameEverywhere)
{
    struct Case {
        std::string value;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {B("a\0bc\0\0"), {"a", "bc"}},
        {B("a\0b\0\0c\0"), {"a", "b"}},  // an empty argument ends the list
        {B("a\0bc"), {"a", "bc"}},       // the last argument without its NUL is kept
        {B("\0a\0"), {}},
        {B("x;y\0\0"), {"x;y"}},
    };
    for (const Case &c : cases) {
        const Bytes record = recordWith(TLV_TAG_KQL_MessageArgs, c.value);
        const KQLEntry_gen entry = entryOf(record);
        // The entry holds the arguments as one JSON text while the signal's map below holds them
        // as a vector, so the two are compared in different forms.
        EXPECT_EQ(entry.additionalData().at("MessageArguments"), KQLArgumentsJson(c.arguments));

        const KQLItemMap items = IKQLAddEventNodeToWriteDBus(header(record));
        EXPECT_EQ(std::get<std::vector<std::string>>(items.at("MessageArgs")), c.arguments);

        const EventDoc xml(entry);
        std::vector<std::string> written;
        // The element has to be present even for an empty list. Each child node counts, text nodes
        // too, so white space between arguments would appear as an extra entry.
        for (xmlNodePtr arg = xml.child("MessageArgs")->children; arg != nullptr; arg = arg->next)
            written.push_back(EventDoc::content(arg));
        EXPECT_EQ(written, c.arguments) << xml.text;
    }

    // A text item is read up to its first NUL, or whole without one.
    for (const std::string &value : {B("Hello\0x"), B("Hello"), B("Hello\0")}) {
        const Bytes record = recordWith(TLV_TAG_KQL_Message, value);
        const KQLEntry_gen entry = entryOf(record);
        EXPECT_EQ(entry.additionalData().at("Message"), "Hello");
        EXPECT_EQ(std::get<std::string>(IKQLAddEventNodeToWriteDBus(header(record)).at("Message")), "Hello");
        const EventDoc xml(entry);
        EXPECT_EQ(EventDoc::content(xml.child("Message")), "Hello");
    }
}

// Texts cut to a limit keep whole UTF-8 characters, and stored texts whole
// entity references too; bytes that are no UTF-8, and an '&' that begins no
// entity reference, are cut where the limit falls.
TEST(WholeCut, KeepsCharactersAndEntityReferencesWhole)
{
    struct Case {
        std::string text;
        size_t limit;
        size_t textCut;
        size_t storedCut;
    };
    const Case cases[] = {
        {"abc", 5, 3, 3},
        {"abcdef", 3, 3, 3},
        {B("ab\xC3\xA9"), 3, 2, 2},
        {B("ab\xC3\xA9"), 4, 4, 4},
        {B("a\xE2\x82\xAC" "b"), 2, 1, 1},
        {B("a\xE2\x82\xAC" "b"), 3, 1, 1},
        {B("a\xE2\x82\xAC" "b"), 4, 4, 4},
        {B("\xF0\x9F\x98\x80z"), 1, 0, 0},
        {B("\xF0\x9F\x98\x80z"), 3, 0, 0},
        {B("\xF0\x9F\x98\x80z"), 4, 4, 4},
        {B("ab\x80\x80\x80\x80"), 4, 4, 4},  // stray continuation bytes
        {B("ab\xC3z"), 3, 3, 3},             // a lead byte without its continuation
        {B("ab\xE0\x80\x80"), 4, 4, 4},      // an overlong form
        {"a&amp;b", 3, 3, 1},
        {"a&amp;b", 6, 6, 6},
        {"a&quot;b", 6, 6, 1},
        {"&lt;&gt;", 7, 7, 4},
        {"a&ampx", 4, 4, 4},  // no entity reference
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " to " + std::to_string(c.limit));
        EXPECT_EQ(KQLWholeTextCut(c.text, c.limit), c.textCut);
        EXPECT_EQ(KQLWholeStoredCut(c.text, c.limit), c.storedCut);
    }
}
