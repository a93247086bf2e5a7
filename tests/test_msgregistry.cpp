// The message registry: the shipped file holds every ID the service logs
// about itself; arguments fill the slots within their bytes; texts stay
// within their buffers; a missing or broken file, and a changed one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/msgregistry.h"
#include "tests/support/test_root.hpp"

namespace {

using namespace std::chrono_literals;

// Encodes arguments as a flat byte list: the text of an argument, a NUL after it, and one more NUL
// to close the list. {"FAN1", "900"} becomes FAN1, NUL, 900, NUL, NUL, which is 10 bytes. An empty
// input still yields one byte, so it is not the same as passing an empty vector.
std::vector<uint8_t> argumentList(const std::vector<std::string> &args)
{
    std::vector<uint8_t> bytes;
    for (const auto &a : args) {
        bytes.insert(bytes.end(), a.begin(), a.end());
        bytes.push_back(0);
    }
    // The closing NUL looks just like an empty argument, which is why {"FAN1", "", "1200"} is read
    // as a list of one.
    bytes.push_back(0);
    return bytes;
}

class MsgRegistry : public kqltest::KqlTest {
protected:
    // The variable belongs to the whole process, so without this a path set by one test would
    // still be in force in the next.
    void TearDown() override
    {
        ::unsetenv("KQL_MESSAGE_REGISTRY");
        KqlTest::TearDown();
    }
    // Returns the raw status so that tests can check failures too. An empty vector goes in as a
    // null pointer with size 0, the "no arguments" form; argumentList({}) would pass a one-byte
    // list instead.
    static uint32_t content(const char *id, const std::vector<uint8_t> &args, MsgRegContent &out)
    {
        return MsgRegGetContentWNByMsgID(id, "en", args.empty() ? nullptr : args.data(),
                                         static_cast<uint32_t>(args.size()), &out);
    }
    // For lookups that must succeed. It uses EXPECT rather than ASSERT because a gtest ASSERT
    // needs a function that returns void; the zeroed struct gives an empty string if the lookup
    // fails without writing.
    static std::string message(const char *id, const std::vector<uint8_t> &args)
    {
        MsgRegContent c{};
        EXPECT_EQ(content(id, args, c), 0u) << id;
        return c.message;
    }
    // Each call writes a file of its own, unless told to rewrite the last one.
    void useRegistry(const std::string &json, bool rewrite = false)
    {
        // A new number means a new path, starting at registry1.json. With rewrite the path stays
        // the same, so that nothing but the file's contents can tell the registry that something
        // changed.
        if (!rewrite)
            files_++;
        const std::string path = root().path() + "/registry" + std::to_string(files_) + ".json";
        kqltest::writeText(path, json);
        ::setenv("KQL_MESSAGE_REGISTRY", path.c_str(), 1);
    }

private:
    int files_ = 0;
};

TEST_F(MsgRegistry, HoldsEveryMessageTheServiceLogsAboutItself)
{
    // These IDs are looked up without arguments, so their slots are empty, but the wording around
    // them must still be there. None may be marked debug or re-parse, since the pipeline sends
    // such events elsewhere than to the log.
    for (const char *id : {"LOG007", "LOG008", "LOG009", "LOG201", "LOG202", "LOG203", "LOG204",
                           "RAC1287", "RAC0312", "USR0036", "TST001", "USR0030", "USR0032",
                           "SRV001", "MUT001"}) {
        MsgRegContent c{};
        ASSERT_EQ(content(id, {}, c), 0u) << id;
        EXPECT_NE(c.message[0], '\0') << id;
        EXPECT_GE(c.severity, 1u) << id;
        EXPECT_GE(c.category, 1u) << id;
        EXPECT_EQ(MsgRegGetIsDebugMsgID(id, "en"), 0u) << id;
        EXPECT_EQ(MsgGetReParsingMsgID(id, "en"), 0u) << id;
    }
    // The two marks are independent: DBG001 carries the debug mark alone, PRH001 the re-parse mark
    // alone.
    EXPECT_EQ(MsgRegGetIsDebugMsgID("DBG001", "en"), 1u);
    EXPECT_EQ(MsgGetReParsingMsgID("DBG001", "en"), 0u);
    EXPECT_EQ(MsgGetReParsingMsgID("PRH001", "en"), 1u);
    EXPECT_EQ(MsgRegGetIsDebugMsgID("PRH001", "en"), 0u);

    MsgRegContent c{};
    // 295 says that the registry was read but lacks the ID; 271 below is for a null ID. The debug
    // query has no such status: it answers 0 for an unknown ID, the same as for an ordinary
    // message.
    EXPECT_EQ(content("ZZZ0001", {}, c), 295u);
    EXPECT_EQ(MsgRegGetIsDebugMsgID("ZZZ0001", "en"), 0u);
    EXPECT_EQ(content(nullptr, {}, c), 271u);
}

TEST_F(MsgRegistry, ArgumentsFillTheSlotsWithinTheirBytes)
{
    struct Case {
        const char *id;
        std::vector<uint8_t> args;
        const char *expected;
    };
    // Four bytes and no NUL at all: the argument has to end where the given size ends.
    const std::vector<uint8_t> unterminated = {'F', 'A', 'N', '7'};
    // A slot without an argument becomes empty text and the words around it stay, hence the double
    // spaces in the expected strings. Unescaping is done once: "&amp;amp;" becomes "&amp;" and not
    // "&", and "&x", which is no entity, is kept as it is.
    const Case cases[] = {
        {"LOG007", argumentList({"2"}), "The previous log entry was repeated 2 times."},
        {"FAN0001", argumentList({"FAN1", "900", "1200"}), "Fan FAN1 is running at 900 RPM, below its 1200 RPM threshold."},
        {"FAN0001", argumentList({"FAN1"}), "Fan FAN1 is running at  RPM, below its  RPM threshold."},
        {"FAN0001", {}, "Fan  is running at  RPM, below its  RPM threshold."},
        {"FAN0001", unterminated, "Fan FAN7 is running at  RPM, below its  RPM threshold."},
        // An empty argument ends the list.
        {"FAN0001", argumentList({"FAN1", "", "1200"}), "Fan FAN1 is running at  RPM, below its  RPM threshold."},
        // Arguments arrive XML-escaped and fill the slots as their plain text.
        {"FAN0001", argumentList({"A&amp;B", "&lt;9&gt;", "&quot;1&apos; &amp;amp; &x"}),
         "Fan A&B is running at <9> RPM, below its \"1' &amp; &x RPM threshold."},
        // A percent sign that is no slot stays.
        {"RAC1287", argumentList({"70%"}),
         "The KQ Log storage space in the Archived category is 70% utilized. Older KQ Log data will be "
         "automatically deleted when the Archived storage space is full (100%)."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(message(c.id, c.args), c.expected) << c.id;

    // Only argsLength bytes are read: the argument is cut there.
    const std::vector<uint8_t> longer = argumentList({"FAN1234"});
    MsgRegContent c{};
    // The list holds 9 bytes, FAN1234 and two NULs, but the size says 4, so the slot gets "FAN1"
    // although the bytes after it are readable.
    ASSERT_EQ(MsgRegGetContentWNByMsgID("FAN0001", "en", longer.data(), 4, &c), 0u);
    EXPECT_STREQ(c.message, "Fan FAN1 is running at  RPM, below its  RPM threshold.");
}

TEST_F(MsgRegistry, TextsStayWithinTheirBuffers)
{
    // Longer than the resolution and description fields, which keep 2047 characters and the NUL.
    const std::string huge(5000, 'r');
    useRegistry(R"({"Messages": {
        "BIG001": {"Severity": 1, "Category": 2, "Message": "%1%1%1%1", "Resolution": ")" + huge +
                R"(", "DetailedDescription": ")" + huge + R"("},
        "BAD001": {"Severity": 4, "Category": 2, "Message": "x"},
        "BAD002": {"Severity": 1, "Message": "x"}}})");
    MsgRegContent c{};
    // Four slots of 255 characters make 1020, while the message field keeps 511 and the NUL. The
    // overlong text is cut and the status stays 0.
    ASSERT_EQ(content("BIG001", argumentList({std::string(255, 'a')}), c), 0u);
    EXPECT_EQ(std::string(c.message), std::string(511, 'a'));
    EXPECT_EQ(std::string(c.resolution), std::string(2047, 'r'));
    EXPECT_EQ(std::string(c.detailedDescription), std::string(2047, 'r'));
    EXPECT_EQ(c.severity, 1u);
    EXPECT_EQ(c.category, 2u);
    // Entries without a usable severity or category are not held.
    EXPECT_EQ(content("BAD001", {}, c), 295u);
    // BAD001 fails because severity 4 is above the range of 1 to 3, BAD002 because it has no
    // category. Both give the status of an ID that does not exist.
    EXPECT_EQ(content("BAD002", {}, c), 295u);
    // A message ID is read within its 12-byte field.
    char field[12];
    // All 12 bytes are letters with no NUL, so a plain strlen on the field would run past its end.
    std::memset(field, 'B', sizeof field);
    EXPECT_EQ(MsgRegGetContentWNByMsgID(field, "en", nullptr, 0, &c), 295u);
}

TEST_F(MsgRegistry, AMissingOrBrokenFileHoldsNothingAndAChangedOneIsReadAgain)
{
    MsgRegContent c{};
    ::setenv("KQL_MESSAGE_REGISTRY", (root().path() + "/none.json").c_str(), 1);
    // Two checks on one call: it must fail, and with something other than 295, so that callers can
    // tell a registry they cannot read from an ID it lacks.
    EXPECT_NE(content("LOG007", {}, c), 0u);
    EXPECT_NE(content("LOG007", {}, c), 295u) << "an unreadable registry is not a missing ID";
    EXPECT_EQ(MsgRegGetIsDebugMsgID("DBG001", "en"), 0u);

    // The JSON stops after the key, so the file exists and opens but does not parse.
    useRegistry("{\"Messages\": ");
    EXPECT_NE(content("LOG007", {}, c), 0u);

    useRegistry(R"({"Messages": {"NEW001": {"Severity": 2, "Category": 3, "Message": "first"}}})");
    // A new path takes effect on the next lookup without a wait; the pause below is needed for a
    // change under the same path.
    EXPECT_EQ(message("NEW001", {}), "first");
    // The file is looked at again after a second.
    std::this_thread::sleep_for(1100ms);
    useRegistry(R"({"Messages": {"NEW001": {"Severity": 2, "Category": 3, "Message": "second wording"}}})",
                true);
    EXPECT_EQ(message("NEW001", {}), "second wording");
}

TEST_F(MsgRegistry, SeverityAndCategoryNames)
{
    // A null name means that the call must fail for this value. Severity names cover 1 to 3 and
    // category names 1 to 6, so 0 and 7 fail for both and 4 to 6 for severity alone.
    struct Case {
        uint32_t value;
        const char *severity;
        const char *category;
    };
    const Case cases[] = {{0, nullptr, nullptr},     {1, "Critical", "System Health"},
                          {2, "Warning", "Storage"}, {3, "Informational", "Updates"},
                          {4, nullptr, "Audit"},     {5, nullptr, "Configuration"},
                          {6, nullptr, "Work Notes"}, {7, nullptr, nullptr}};
    for (const auto &c : cases) {
        // The preset text shows up a call that returns 0 without writing a name.
        char buffer[32] = "unchanged";
        uint32_t status = MsgRegGetSeverityStr(c.value, "en", buffer, sizeof buffer);
        if (c.severity != nullptr) {
            EXPECT_EQ(status, 0u) << c.value;
            EXPECT_STREQ(buffer, c.severity);
        } else {
            EXPECT_NE(status, 0u) << c.value;
        }
        status = MsgRegGetCategoryStr(c.value, "en", buffer, sizeof buffer);
        if (c.category != nullptr) {
            EXPECT_EQ(status, 0u) << c.value;
            EXPECT_STREQ(buffer, c.category);
        } else {
            EXPECT_NE(status, 0u) << c.value;
        }
    }
    // "System Health" needs 14 bytes with its NUL. A name that does not fit is an error here,
    // unlike the long message texts, which are cut.
    char small[8];
    EXPECT_NE(MsgRegGetCategoryStr(1, "en", small, sizeof small), 0u) << "a name that does not fit";
    EXPECT_NE(MsgRegGetSeverityStr(1, "en", nullptr, 32), 0u);
}

}  // namespace

TEST_F(MsgRegistry, FromTheBuildTreeTheDefaultIsTheSourceTreesCopy)
{
    // Installed copies find theirs beside the library (the package test).
    EXPECT_STREQ(MsgRegGetDefaultPath(), KQL_SOURCE_DIR "/data/msgregistry.json");
    ::unsetenv("KQL_MESSAGE_REGISTRY");
    // The path alone would not show that the file is usable; finding LOG007 with the variable
    // unset does.
    MsgRegContent c{};
    EXPECT_EQ(content("LOG007", {}, c), 0u);
}

TEST_F(MsgRegistry, TheIdentityIsTheFilesOrTheDefaultForAValueThatCannotNameARegistry)
{
    // The members text is pasted straight in front of "Messages", so it must be empty or end with
    // a comma, or the file would not parse.
    struct Case {
        const char *members;  // identity members of the file
        const char *prefix, *version, *owner;
        uint32_t major, minor;
    };
    // Major and minor are the first two parts of the version as numbers: "2.13.4" gives 2 and 13,
    // and the 4 stays in the text alone. Refused values are a prefix with a dot or a space or an
    // empty one, a version of four parts or with a leading dot, and an owner that is not a string.
    const Case cases[] = {
        {R"("RegistryPrefix": "Acme", "RegistryVersion": "2.13.4", "OwningEntity": "Acme Inc.",)", "Acme",
         "2.13.4", "Acme Inc.", 2, 13},
        {"", MSGREG_DEFAULT_PREFIX, MSGREG_DEFAULT_VERSION, MSGREG_DEFAULT_OWNER, 1, 0},
        // A prefix must stay one word of a MessageId "PREFIX.MAJOR.MINOR.ID".
        {R"("RegistryPrefix": "KQ.Log", "RegistryVersion": "1.0",)", MSGREG_DEFAULT_PREFIX,
         MSGREG_DEFAULT_VERSION, MSGREG_DEFAULT_OWNER, 1, 0},
        {R"("RegistryPrefix": "", "RegistryVersion": "1.2.3.4", "OwningEntity": 7,)", MSGREG_DEFAULT_PREFIX,
         MSGREG_DEFAULT_VERSION, MSGREG_DEFAULT_OWNER, 1, 0},
        {R"("RegistryPrefix": "A b", "RegistryVersion": ".1.2",)", MSGREG_DEFAULT_PREFIX, MSGREG_DEFAULT_VERSION,
         MSGREG_DEFAULT_OWNER, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.members);
        // B001 is written before A001 so that the walk further down can show an order by ID and
        // not by position in the file.
        useRegistry(std::string("{") + c.members +
                    R"( "Messages": {"B001": {"Severity": 1, "Category": 1, "Message": "b %1"},
                                    "A001": {"Severity": 3, "Category": 4, "Message": "a"}}})");
        MsgRegIdentity identity{};
        ASSERT_EQ(MsgRegGetIdentity(&identity), 0u);
        EXPECT_STREQ(identity.prefix, c.prefix);
        EXPECT_STREQ(identity.version, c.version);
        EXPECT_STREQ(identity.owningEntity, c.owner);
        EXPECT_EQ(identity.major, c.major);
        EXPECT_EQ(identity.minor, c.minor);
    }
    // Every message, in the order of the IDs, with its slots open.
    std::vector<std::string> seen;
    // Runs on the registry of the last case, whose prefix and version were refused: a bad identity
    // does not cost the file its messages. The lambda captures nothing, as a plain function
    // pointer requires, so the vector travels through the user pointer.
    ASSERT_EQ(MsgRegForEachMessage(
                  [](const MsgRegMessage *m, void *out) {
                      static_cast<std::vector<std::string> *>(out)->push_back(std::string(m->messageID) + ":" +
                                                                              m->message);
                      return 0;
                  },
                  &seen),
              0u);
    EXPECT_EQ(seen, (std::vector<std::string>{"A001:a", "B001:b %1"}));

    ::setenv("KQL_MESSAGE_REGISTRY", (root().path() + "/none.json").c_str(), 1);
    MsgRegIdentity identity{};
    // The defaults stand in for members that a readable file lacks or has wrong. Without a
    // readable file there is no identity at all, just this status.
    EXPECT_EQ(MsgRegGetIdentity(&identity), MSGREG_STATUS_UNAVAILABLE);
    EXPECT_EQ(MsgRegForEachMessage([](const MsgRegMessage *, void *) { return 0; }, nullptr),
              MSGREG_STATUS_UNAVAILABLE);
}
