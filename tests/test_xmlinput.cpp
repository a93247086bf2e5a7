// Events and comments submitted as XML documents, through the real pipeline
// and store.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <string>

#include "dbus/kqlentryinterface.hpp"
#include "engine/ikqlthreads.h"
#include "engine/kqlxmlinput.h"
#include "platform/datacache.hpp"
#include "platform/kqlxmlhold.hpp"
#include "records/kqlstatus.h"
#include "store/kqlappend.h"
#include "store/kqlfiles.h"
#include "tests/support/store_fixture.hpp"

using namespace kqltest;

namespace {

// Starts every test with a newly created event log and with the message registry pointing at a
// file in the test root that is not there, so results do not depend on a registry installed on the
// machine.
class XmlInput : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // The status must say that the log was created, which also proves that the test did not
        // start on an older one.
        ASSERT_EQ(CheckEventLogFile(), KQL_STATUS_EVENTLOG_CREATED);
        ::setenv("KQL_MESSAGE_REGISTRY", (root().path() + "/no-registry.json").c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("KQL_MESSAGE_REGISTRY");
        // The variable belongs to the whole process, so it is removed before the base class cleans
        // up and does not reach later tests.
        StoreTest::TearDown();
    }

    // Lays out a command as the pipeline takes it: a 4-byte type, the XML text, then a NUL. The
    // buffer is zero-filled and one byte longer than the text, which supplies that NUL. The result
    // is the pipeline's status, 0 on success.
    uint32_t submit(uint32_t type, const std::string &xml)
    {
        Bytes command(4 + xml.size() + 1, 0);
        kql_put_u32(command.data(), type);
        std::copy(xml.begin(), xml.end(), command.begin() + 4);
        return ProcessKQLEventXML(reinterpret_cast<KQLogEventData *>(command.data()));
    }

    // Returns copies in the order of the map's path strings. The tests index into the result and
    // so rely on that order matching the order in which events were added.
    std::vector<KQLEntry_gen> held()
    {
        std::map<std::string, KQLEntry_gen> entries;
        datacache_kqlentry_get_map({}, entries, kqldbusmodel::kKQLEntryTreePath);
        std::vector<KQLEntry_gen> out;
        for (auto &[path, e] : entries)
            out.push_back(e);
        return out;
    }
};

}  // namespace

TEST_F(XmlInput, EventsBecomeRecordsInDocumentOrder)
{
    // The first event has every optional part, the second lacks AgentID, and the last has neither
    // Message nor FQDD. The unknown element between them must be passed over without ending the
    // document.
    const std::string xml =
        "<Records>"
        "<Event Category=\"2\" Severity=\"1\" AgentID=\"66\"><MessageID>DSK0001</MessageID>"
        "<FQDD>Disk.Bay.0</FQDD><Message>disk lost</Message>"
        "<MessageArguments><Arg>a</Arg><Arg>b</Arg></MessageArguments>"
        "<ConfigResults><Set>1</Set></ConfigResults></Event>"
        "<Other/>"
        "<Event Category=\"2\" Severity=\"1\"><MessageID>NOAGENT</MessageID></Event>"
        "<Event Category=\"4\" Severity=\"3\" AgentID=\"10\"><MessageID>CFG0002</MessageID></Event>"
        "</Records>";
    EXPECT_EQ(submit(KQ_LOG_EVENT_INSERT_EVENT_XML, xml), 0u);
    auto events = held();
    ASSERT_EQ(events.size(), 2u) << "the event without an agent is skipped";
    EXPECT_EQ(events[0].messageID(), "DSK0001");
    EXPECT_EQ(events[0].additionalData().at("FQDD"), "Disk.Bay.0");
    // The arguments are joined into a JSON array, whereas ConfigResults below is kept as XML text
    // with its own enclosing tag.
    EXPECT_EQ(events[0].additionalData().at("MessageArguments"), "[\"a\",\"b\"]");
    EXPECT_EQ(events[0].additionalData().at("ConfigResults"), "<ConfigResults><Set>1</Set></ConfigResults>");
    EXPECT_EQ(events[1].messageID(), "CFG0002");
    EXPECT_EQ(events[1].additionalData().at("Message"), "") << "an empty Message item";
    EXPECT_EQ(events[1].additionalData().at("FQDD"), "");
    EXPECT_TRUE(logContains("Message xml tag not found"));
}

TEST_F(XmlInput, DocumentsThatAreRefused)
{
    EXPECT_EQ(submit(1, "<Records><Event"), KQL_STATUS_FAILURE);
    EXPECT_TRUE(logContains("Failed to parse input XML"));
    // The document is well formed and its event complete, but for this type the root element has
    // to be Records.
    EXPECT_EQ(submit(1, "<Log><Event AgentID=\"1\"><MessageID>A1</MessageID></Event></Log>"),
              KQL_STATUS_FAILURE);
    EXPECT_EQ(submit(9, "<Records/>"), KQL_STATUS_XML_INVALID_TYPE);
    // Type 4 is accepted with a root element of another name, unlike type 1 above.
    EXPECT_EQ(submit(4, "<Anything><at/><all/></Anything>"), 0u);
    EXPECT_EQ(submit(1, "<Records><Event AgentID=\"66\" Category=\"4\" Severity=\"3\"><MessageID>A1</MessageID></Event>"
                        "<Event AgentID=\"66\"/>"
                        "<Event AgentID=\"66\" Category=\"4\" Severity=\"3\"><MessageID>A2</MessageID></Event></Records>"),
              KQL_STATUS_FAILURE)
        << "an event without MessageID stops the document";
    auto events = held();
    // Events are stored one by one as they are read, with no rollback: A1 stays although the
    // document failed, and A2, behind the faulty event, is never reached.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].messageID(), "A1");
    EXPECT_TRUE(held().size() == 1);
    EXPECT_TRUE(datacache_kqlentry_count() == 1);
}

TEST_F(XmlInput, CommentsGoToTheirEvents)
{
    // The record goes in with number 0, and adding it makes it event 1, the number the comments
    // below refer to.
    Bytes record = eventRecord(0);
    ASSERT_EQ(AddKQLogEvent(reinterpret_cast<KQLogEventHeader *>(record.data())), 0u);
    EXPECT_EQ(submit(3, "<Records><Comment EvtSeqNum=\"1\" Username=\"admin\">looked at it</Comment></Records>"), 0u);
    EXPECT_NE(held()[0].additionalData().at("Comment").find("looked at it"), std::string::npos);

    EXPECT_EQ(submit(3, "<Records><Comment EvtSeqNum=\"1\">no user</Comment></Records>"), KQL_STATUS_FAILURE);
    // The text is 129 characters long and is refused as a whole with a status of its own, not cut
    // to fit.
    EXPECT_EQ(submit(3, "<Records><Comment EvtSeqNum=\"1\" Username=\"a\">" + std::string(129, 'c') +
                            "</Comment></Records>"),
              KQL_STATUS_STRING_TOO_LONG);
    EXPECT_EQ(submit(3, "<Records><Comment EvtSeqNum=\"99\" Username=\"a\">stray</Comment></Records>"), 0u)
        << "a comment for an event not held is handed on all the same";
    // The entry map has no event 99 to show this comment on, so the test looks for its text in the
    // file.
    Bytes comments = readStore("comments.log");
    EXPECT_NE(std::string(comments.begin(), comments.end()).find("stray"), std::string::npos);
}

// Texts cut to their buffers keep whole UTF-8 characters: a cut that would
// fall inside a two-byte character is made before it.
TEST_F(XmlInput, TextsCutToTheirBuffersKeepWholeCharacters)
{
    auto repeat = [](const std::string &unit, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; i++)
            out += unit;
        return out;
    };
    const std::string e = "\u00e9";  // two bytes
    // 600 bytes of message and 401 bytes of FQDD, both longer than the buffers they are read into.
    // The leading x shifts the two-byte characters to odd offsets.
    const std::string xml = "<Event><Message>" + repeat(e, 300) + "</Message><FQDD>x" + repeat(e, 200) +
                            "</FQDD></Event>";
    // XML_PARSE_NONET keeps libxml2 from fetching anything over the network while parsing.
    kql::XmlDoc doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "e.xml", nullptr, XML_PARSE_NONET));
    ASSERT_TRUE(doc);
    char message[KQL_XML_MESSAGE_BUF];
    ASSERT_EQ(GetChildNodeContents(xmlDocGetRootElement(doc.get()), "Message", message, sizeof message), 0);
    // 255 characters take 510 bytes; byte 511 would be the first half of the next one.
    EXPECT_EQ(std::string(message), repeat(e, 255)) << "511 bytes would end in half a character";
    char fqdd[KQL_XML_FQDD_BUF];
    ASSERT_EQ(GetChildNodeContents(xmlDocGetRootElement(doc.get()), "FQDD", fqdd, sizeof fqdd), 0);
    EXPECT_EQ(std::string(fqdd), "x" + repeat(e, 127)) << "255 bytes would end in half a character";

    // An argument cut to the room left in the 1024-byte list (1022 bytes and its NUL).
    EXPECT_EQ(submit(KQ_LOG_EVENT_INSERT_EVENT_XML,
                     "<Records><Event Category=\"4\" Severity=\"3\" AgentID=\"66\"><MessageID>ARG0001</MessageID>"
                     "<MessageArguments><Arg>a" + repeat(e, 550) + "</Arg><Arg>dropped</Arg></MessageArguments>"
                     "</Event></Records>"),
              0u);
    auto events = held();
    ASSERT_EQ(events.size(), 1u);
    // The a and 510 two-byte characters make 1021 bytes; one more would make 1023, above the 1022
    // available. The second argument finds no room and is left out entirely.
    EXPECT_EQ(events[0].additionalData().at("MessageArguments"), "[\"a" + repeat(e, 510) + "\"]");
}

// Numbers beyond 32 bits read the same on 32-bit and 64-bit targets: the
// whole decimal value is taken, then its low bits, never a value that the C
// library's 32-bit long has clamped.
TEST_F(XmlInput, WideNumbersKeepTheirLowBitsOnEveryTarget)
{
    struct Case {
        const char *category, *severity, *agent;
        uint16_t wantCategory, wantSeverity, wantAgent;
    };
    // The fields are 16 bits wide, so 2^31 + 2^16 + 2 must come out as 2. A value clamped to 2^31
    // - 1 would give 65535 instead, and one clamped to -2^31 would give 0.
    const Case cases[] = {
        {"2", "1", "66", 2, 1, 66},
        {"4294967298", "8589934593", "4294967362", 2, 1, 66},    // 2^32 + n, 2^33 + 1
        {"2147549186", "2147549185", "2147549250", 2, 1, 66},    // 2^31 + 2^16 + n
        {"-4294967294", "-8589934591", "-4294967230", 2, 1, 66}, // n - 2^32, 1 - 2^33
    };
    std::string xml = "<Records>";
    int n = 0;
    for (const auto &c : cases)  // distinct message IDs: no repeat is dropped
        xml += std::string("<Event Category=\"") + c.category + "\" Severity=\"" + c.severity +
               "\" AgentID=\"" + c.agent + "\"><MessageID>NUM000" + std::to_string(++n) +
               "</MessageID></Event>";
    xml += "</Records>";
    EXPECT_EQ(submit(KQ_LOG_EVENT_INSERT_EVENT_XML, xml), 0u);
    auto events = held();
    ASSERT_EQ(events.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].category);
        EXPECT_EQ(events[i].category(), cases[i].wantCategory);
        EXPECT_EQ(events[i].severity(), cases[i].wantSeverity);
        EXPECT_EQ(events[i].agentID(), cases[i].wantAgent);
    }

    // A comment's EvtSeqNum: the low 32 bits of the whole number.
    EXPECT_EQ(submit(3, "<Records><Comment EvtSeqNum=\"4294967297\" Username=\"admin\">wide</Comment></Records>"), 0u);
    // 4294967297 is 2^32 + 1, whose low 32 bits are 1, so the comment lands on the first event.
    EXPECT_NE(held()[0].additionalData().at("Comment").find("wide"), std::string::npos);
}
