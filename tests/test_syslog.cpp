// The syslog lines on a real socket: the path from the settings, the line as
// the C library's syslog() forms it, datagram and stream sockets, and a
// socket that is missing or full, which costs the caller at most a bounded
// wait and is reported once.
#include <gtest/gtest.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "engine/kqlalert.h"
#include "platform/kqlpaths.h"
#include "platform/kqlsyslog.h"
#include "records/kqlogsupt.h"
#include "tests/support/test_root.hpp"

namespace {

// A listening syslog socket of the test.
class Listener {
public:
    // A failed bind or listen is kept in ok_ for the test to assert on, because a constructor
    // cannot use the ASSERT macros.
    Listener(const std::string &path, int type) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        // A datagram socket can take lines once it is bound, while a stream socket must also
        // listen. A client can then connect and send before accept() runs, so one thread can send
        // first and receive afterwards.
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
              (type != SOCK_STREAM || ::listen(fd_, 8) == 0);
    }
    ~Listener()
    {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool ok() const { return ok_; }

    // The next datagram, or what one stream connection carried until it closed.
    std::string receive(bool stream = false)
    {
        // The wait ends after five seconds, so a line that does not arrive fails the test instead
        // of hanging it.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return "(nothing)";
        char buffer[4096];
        if (!stream) {
            // One recv() takes exactly one datagram and would cut off what exceeds the buffer. The
            // longest text sent here has 2000 characters, so it fits with its prefix.
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            return n < 0 ? "(error)" : std::string(buffer, static_cast<size_t>(n));
        }
        int conn = ::accept(fd_, nullptr, nullptr);
        std::string all;
        // The end of the line is known by the sender closing its connection, when recv() returns
        // 0. A sender that kept the connection open would block this loop.
        for (ssize_t n; (n = ::recv(conn, buffer, sizeof buffer, 0)) > 0;)
            all.append(buffer, static_cast<size_t>(n));
        ::close(conn);
        return all;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
};

struct Event {
    // The storage is initialised before the constructor body runs, so get() already has a
    // full-size zeroed buffer to hand out there.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(KQL_EVENT_BUF_SIZE, 0);
    explicit Event(const char *text, uint16_t severity = 3)
    {
        EXPECT_EQ(KQLOGSUPTCreateEvent(66, 4, severity, "TST001", text, nullptr, nullptr, get(),
                                       KQL_EVENT_BUF_SIZE),
                  0u);
    }
    KQLogEventHeader *get() { return reinterpret_cast<KQLogEventHeader *>(buffer.data()); }
};

// "<PRI>Mmm dd hh:mm:ss test_syslog[PID]: " and the text.
std::regex lineOf(int priority, const std::string &text)
{
    // The text goes into the pattern unescaped, so a caller must not pass regex metacharacters it
    // means literally. A day below 10 is padded with a blank, as in "Jan  5", and the process ID
    // ties the line to this very process.
    return std::regex("<" + std::to_string(priority) +
                      R"(>[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] test_syslog\[)" +
                      std::to_string(::getpid()) + R"(\]: )" + text);
}

class Syslog : public kqltest::KqlTest {
protected:
    void TearDown() override
    {
        for (const char *name : {"KQL_SYSLOG_SOCKET", "KQL_SYSLOG_FORMAT", "KQL_SYSLOG_ENTERPRISE", "TZ"})
            ::unsetenv(name);
        ::tzset();
        KqlTest::TearDown();
    }
};

}  // namespace

TEST_F(Syslog, TheSocketIsDevLogUnderTheDataRootUnlessTheSettingNamesOne)
{
    char path[KQL_PATH_MAX];
    ASSERT_EQ(KQLSyslogSocketPath(path, sizeof path), 0);
    EXPECT_EQ(std::string(path), root().path() + "/dev/log");
    ::setenv("KQL_SYSLOG_SOCKET", "/elsewhere/log", 1);
    ASSERT_EQ(KQLSyslogSocketPath(path, sizeof path), 0);
    EXPECT_STREQ(path, "/elsewhere/log") << "a setting is used as given";
    ::setenv("KQL_SYSLOG_SOCKET", "", 1);
    // An empty setting counts as no setting and leads back to the default path.
    ASSERT_EQ(KQLSyslogSocketPath(path, sizeof path), 0);
    EXPECT_EQ(std::string(path), root().path() + "/dev/log");
    // "/dev/log" alone takes 8 characters and a terminator, so the path cannot fit in here
    // whatever the root is.
    char tiny[8];
    EXPECT_EQ(KQLSyslogSocketPath(tiny, sizeof tiny), -1);
}

TEST_F(Syslog, AnEventsLineArrivesWithFacilityLocal5AndItsPriority)
{
    struct Case {
        const char *setting;  // "" for the default
        uint16_t severity;
        int priority;
        const char *severityName;
    };
    // LOG_LOCAL5 is 21 * 8 = 168, so the lines begin with <174>, <172> and <171>. Severity 1 is
    // named Critical in the text but is sent as LOG_ERR. The last case also takes its socket from
    // the setting.
    const Case cases[] = {
        {"", 3, LOG_LOCAL5 | LOG_INFO, "Informational"},
        {"", 2, LOG_LOCAL5 | LOG_WARNING, "Warning"},
        {"relay.sock", 1, LOG_LOCAL5 | LOG_ERR, "Critical"},
    };
    ::mkdir((root().path() + "/dev").c_str(), 0755);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.severityName);
        const std::string path =
            *c.setting == '\0' ? root().path() + "/dev/log" : root().path() + "/" + c.setting;
        if (*c.setting != '\0')
            ::setenv("KQL_SYSLOG_SOCKET", path.c_str(), 1);
        // The socket has to exist before the event is sent. It goes away at the end of each pass,
        // which frees the default path that the first two cases share.
        Listener listener(path, SOCK_DGRAM);
        ASSERT_TRUE(listener.ok());
        Event event("fan 2 replaced", c.severity);
        AddToSyslog(event.get());
        const std::string line = listener.receive();
        EXPECT_TRUE(std::regex_match(
            line, lineOf(c.priority, std::string(c.severityName) +
                                         ", Category: Audit, MessageID: TST001, Message: fan 2 replaced")))
            << line;
        ::unsetenv("KQL_SYSLOG_SOCKET");
    }
}

TEST_F(Syslog, AStreamSocketGetsTheLineEndedByANul)
{
    const std::string path = root().path() + "/stream.sock";
    Listener listener(path, SOCK_STREAM);
    ASSERT_TRUE(listener.ok());
    ::setenv("KQL_SYSLOG_SOCKET", path.c_str(), 1);
    ASSERT_EQ(KQLSyslogSend(LOG_LOCAL5 | LOG_NOTICE, "over a stream"), 0) << std::strerror(errno);
    const std::string got = listener.receive(true);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), '\0');
    // The closing NUL is cut off first, as the pattern has to match the whole string. 173 is 168
    // for LOG_LOCAL5 plus 5 for LOG_NOTICE.
    EXPECT_TRUE(std::regex_match(got.substr(0, got.size() - 1), lineOf(173, "over a stream"))) << got;
}

// Nothing listening: the first dropped line is an error in the debug log,
// the next ones are progress lines, and the recovery is reported.
TEST_F(Syslog, ASocketThatTakesNoLinesIsReportedOnceAndSoIsItsRecovery)
{
    const std::string path = root().path() + "/absent.sock";
    ::setenv("KQL_SYSLOG_SOCKET", path.c_str(), 1);
    EXPECT_EQ(KQLSyslogSend(LOG_LOCAL5 | LOG_INFO, "x"), -1);
    // errno is checked straight after the send, before another call can change it.
    EXPECT_EQ(errno, ENOENT);
    Event event("dropped");
    AddToSyslog(event.get());
    AddToSyslog(event.get());
    const std::string log = debugLog();
    const std::string error = " l2 AddToSyslog: the syslog socket " + path + " takes no lines";
    EXPECT_NE(log.find(error), std::string::npos) << log;
    // The first and the last occurrence are the same one, so the second dropped event added no
    // further error line.
    EXPECT_EQ(log.find(error), log.rfind(error)) << "reported once";
    EXPECT_NE(log.find(" l8 AddToSyslog: line dropped, the syslog socket " + path), std::string::npos);

    // The setting stays as it was. Creating the socket at the same path is what lets the next
    // event through.
    Listener listener(path, SOCK_DGRAM);
    ASSERT_TRUE(listener.ok());
    Event back("taken again");
    AddToSyslog(back.get());
    EXPECT_NE(listener.receive().find("Message: taken again"), std::string::npos);
    EXPECT_TRUE(logContains(" l4 AddToSyslog: the syslog socket " + path + " takes lines again"));
}

// A syslog daemon that stopped reading fills its socket's queue: the sender
// waits for a bounded time and then drops the line instead of stalling the
// worker thread for ever.
TEST_F(Syslog, AFullSocketDropsTheLineInsteadOfBlocking)
{
    const std::string path = root().path() + "/full.sock";
    Listener listener(path, SOCK_DGRAM);
    ASSERT_TRUE(listener.ok());
    ::setenv("KQL_SYSLOG_SOCKET", path.c_str(), 1);
    const std::string text(2000, 'f');
    int sent = 0;
    int result = 0;
    // Nothing reads the socket, so its queue fills up. The count limits the loop in case the sends
    // go on succeeding.
    while (sent < 100000 && (result = KQLSyslogSend(LOG_LOCAL5 | LOG_INFO, text.c_str())) == 0)
        sent++;
    EXPECT_EQ(result, -1);
    // EAGAIN tells a full queue from a missing socket, which gives ENOENT, and the check on sent
    // shows that lines were accepted before the queue filled.
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GT(sent, 0);
    // Once read, the socket takes lines again.
    EXPECT_NE(listener.receive().find(text), std::string::npos);
    EXPECT_EQ(KQLSyslogSend(LOG_LOCAL5 | LOG_INFO, "after"), 0);
}

// The path has 201 characters, while sun_path holds 108 bytes on Linux. Cutting it short would
// address a different socket, so the send has to fail with its own error.
TEST_F(Syslog, APathLongerThanASocketAddressIsRefused)
{
    ::setenv("KQL_SYSLOG_SOCKET", ("/" + std::string(200, 'p')).c_str(), 1);
    EXPECT_EQ(KQLSyslogSend(LOG_LOCAL5 | LOG_INFO, "x"), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// The RFC 5424 form, on a real socket: the event's own time with its offset,
// this host, the program and its process, the message ID as MSGID, the
// structured data with every value escaped as RFC 5424 asks, and the text as
// it was submitted.
TEST_F(Syslog, TheRfc5424FormCarriesTheEventsTimeIdentityAndText)
{
    const std::string path = root().path() + "/relay.sock";
    Listener listener(path, SOCK_DGRAM);
    ASSERT_TRUE(listener.ok());
    ::setenv("KQL_SYSLOG_SOCKET", path.c_str(), 1);
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    const std::string head = " " + std::string(host) + " test_syslog " + std::to_string(::getpid()) + " ";

    struct Case {
        const char *format;      // KQL_SYSLOG_FORMAT
        const char *enterprise;  // KQL_SYSLOG_ENTERPRISE, nullptr: unset
        uint16_t severity;
        const char *fqdd;
        const char *message;
        int64_t time;
        const char *expected;  // after "<PRI>1 TIME": the message from the host on
    };
    const Case cases[] = {
        {"rfc5424", nullptr, 2, "Fan.Embedded.2", "fan 2 <slow> & loud", 2224749600,
         R"(<172>1 2040-07-01T12:00:00+02:00@TST001 [kql@32473 seq="77" severity="Warning" category="Audit" fqdd="Fan.Embedded.2"] fan 2 <slow> & loud)"},
        // Quotes, backslashes and brackets in a value are escaped; the text needs no escape.
        {"RFC5424", "1.3.6", 1, "Disk.\"x\"]\\", "\"quoted\" ]", 1772716029,
         R"(<171>1 2026-03-05T14:07:09+01:00@TST001 [kql@1.3.6 seq="77" severity="Critical" category="Audit" fqdd="Disk.\"x\"\]\\"] "quoted" ])"},
        // No FQDD, no text; an enterprise number that is not one takes the example number.
        {"rfc5424", "12a", 3, nullptr, nullptr, 253402297200,
         R"(<174>1 -@TST001 [kql@32473 seq="77" severity="Informational" category="Audit"])"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        ::setenv("KQL_SYSLOG_FORMAT", c.format, 1);
        if (c.enterprise != nullptr)
            ::setenv("KQL_SYSLOG_ENTERPRISE", c.enterprise, 1);
        else
            ::unsetenv("KQL_SYSLOG_ENTERPRISE");
        std::vector<uint8_t> buffer(KQL_EVENT_BUF_SIZE, 0);
        auto *record = reinterpret_cast<KQLogEventHeader *>(buffer.data());
        ASSERT_EQ(KQLOGSUPTCreateEvent(66, 4, c.severity, "TST001", c.message, c.fqdd, nullptr, record,
                                       KQL_EVENT_BUF_SIZE),
                  0u);
        uint8_t seq[4];
        kql_put_u32(seq, 77);
        ASSERT_EQ(KQLOGSUPTAddEventTLV(record, KQL_EVENT_BUF_SIZE, TLV_TAG_KQL_EventSeqNumber, 4, seq), 0u);
        KQLRecSetTimestamp(record, c.time);
        AddToSyslog(record);
        std::string expected = c.expected;
        expected.replace(expected.find('@'), 1, head);
        EXPECT_EQ(listener.receive(), expected);
    }
    ::setenv("KQL_SYSLOG_FORMAT", "rfc3164", 1);
    Event event("the default form, escaped &");
    AddToSyslog(event.get());
    const std::string line = listener.receive();
    EXPECT_TRUE(std::regex_match(line, lineOf(LOG_LOCAL5 | LOG_INFO, ".*Message: the default form, escaped &amp;")))
        << "any other value keeps the default form: " << line;
}
