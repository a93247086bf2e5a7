// The service loop on a real private bus: start-up and teardown, the ways it
// ends (stop request, SIGTERM, lost connection) and fails (no bus, name not
// obtained), and send_dbus_signal from another thread to the bus.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbus/kqlserviceloop.h"
#include "dbus/kqlserviceloop.hpp"
#include "platform/onewaychannel.hpp"
#include "records/kqlogsupt.h"
#include "tests/support/private_bus.hpp"
#include "tests/support/service_loop.hpp"
#include "tests/support/test_root.hpp"

namespace {

using kqltest::BusClient;
using namespace std::chrono_literals;

// A notification socket standing in for systemd's: NOTIFY_SOCKET while the
// object lives.
class NotifySocket {
public:
    explicit NotifySocket(const std::string &path) : path_(path)
    {
        // Datagrams keep one notification apart from the next, and the non-blocking flag lets the
        // read loop in messages() end when nothing is queued instead of hanging the test.
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and at most size - 1 bytes are copied, so sun_path stays
        // NUL-terminated.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ::unlink(path.c_str());
        // The path is unlinked first because bind fails on a name that exists. A failure here is
        // recorded without leaving the constructor.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            ADD_FAILURE() << "notify socket";
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    ~NotifySocket()
    {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // Every notification received so far, in order.
    std::vector<std::string> &messages()
    {
        char buffer[4096];
        ssize_t n;
        // One recv takes one datagram. The loop ends on the error for an empty queue, and would
        // also end on an empty datagram.
        while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0)
            messages_.emplace_back(buffer, static_cast<size_t>(n));
        // The list grows over the object's life, so indexes keep their meaning between calls: 0
        // and 1 are the start-up messages even when read again after the stop.
        return messages_;
    }

private:
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> messages_;
};

// The fixture starts neither bus nor loop by itself, because some tests need to act before a bus
// or a loop exists, or to do without one.
class ServiceLoopTest : public kqltest::KqlTest {
protected:
    void TearDown() override
    {
        // The loop goes while its bus still runs, since losing the bus is a failure of its own
        // that ends the loop with status 1. The resets come before the base TearDown so that
        // nothing started by the test outlives the base fixture's part.
        loop_.reset();
        client_.reset();
        bus_.reset();
        KqlTest::TearDown();
    }
    void startBus()
    {
        bus_ = std::make_unique<kqltest::PrivateBus>();
        client_ = std::make_unique<BusClient>();
    }
    // Needs startBus() first, because bus_ is dereferenced. On a second call the new loop is built
    // before the old object is released, so the old one must have been stopped by then: a second
    // loop is refused while one runs.
    void startLoop()
    {
        loop_ = std::make_unique<kqltest::ServiceLoop>();
        ASSERT_TRUE(loop_->waitServing(*bus_));
    }
    std::unique_ptr<kqltest::PrivateBus> bus_;
    std::unique_ptr<BusClient> client_;
    std::unique_ptr<kqltest::ServiceLoop> loop_;
};

TEST_F(ServiceLoopTest, ServesUntilStoppedFromAnotherThreadThenTearsDown)
{
    // With no loop running, a stop request just logs and returns, so it may come at any time.
    KQL_stop_dbus_loop();
    EXPECT_TRUE(logContains("KQL_stop_dbus_loop: SD Event already exited"));

    startBus();
    NotifySocket notify(resolve("/notify.sock"));
    startLoop();
    // The notifications may arrive a little after the service can be reached, so the check polls,
    // and each poll drains the socket again.
    ASSERT_TRUE(kqltest::eventually([&] { return notify.messages().size() >= 2; }));
    EXPECT_EQ(notify.messages()[0], "READY=1");
    EXPECT_EQ(notify.messages()[1], "STATUS=kqlmanager is processing messages.");
    // The test thread does not block SIGTERM and SIGINT: the sources fail and
    // the service runs without them.
    EXPECT_TRUE(logContains("KQL_dbus_main_loop: Failed to register SIGTERM handler: "));
    EXPECT_TRUE(logContains("KQL_dbus_main_loop: Failed to register SIGINT handler: "));
    // A second loop is refused and leaves the first one serving.
    KQL_dbus_main_loop();
    EXPECT_TRUE(logContains("KQL_dbus_main_loop: a loop is already running"));
    // A Ping has no arguments and no effect, so a non-negative result shows just that the first
    // loop still handles calls after the refusal.
    auto reply = client_->call(KQL_MANAGER_PATH, "org.freedesktop.DBus.Peer", "Ping", nullptr);
    EXPECT_GE(reply.result, 0) << reply.errorName;
    EXPECT_NE(KQLServiceManager(), nullptr);

    loop_->stop();
    EXPECT_TRUE(logInOrder({"KQL_dbus_main_loop: enter", "KQL_dbus_main_loop: OneWayChannel registered",
                            "KQL_dbus_main_loop: D-Bus event loop starting",
                            "KQL_stop_dbus_loop: enter", "KQL_send_sdevent_exit Enter",
                            "KQL_dbus_main_loop: D-Bus event loop stopped",
                            "KQL_dbus_main_loop: exit"}));
    // Checked apart from the ordered list: this line comes from the thread that asked for the
    // stop, so its place among the loop thread's last lines is not fixed.
    EXPECT_TRUE(logContains("KQL_stop_dbus_loop: exit"));
    EXPECT_EQ(KQL_dbus_main_loop_status(), 0);
    // Two messages from the start and two from the stop. The loop has ended by now, so one drain
    // finds them without polling.
    EXPECT_EQ(notify.messages().size(), 4u);
    EXPECT_EQ(notify.messages().at(2), "STOPPING=1");
    EXPECT_EQ(notify.messages().at(3), "STATUS=kqlmanager is exiting.");
    EXPECT_EQ(KQLServiceManager(), nullptr);
    EXPECT_FALSE(infrautils::OneWayChannel::IsRegistered());
    EXPECT_FALSE(client_->nameHasOwner(KQL_SERVICE_NAME));
    EXPECT_FALSE(logContains("exception"));

    KQL_stop_dbus_loop();
    std::string log = debugLog();
    // The same text was already logged by the call at the top of the test, so the search begins at
    // the loop's exit line. If that line were absent, the inner find would give npos and the outer
    // one would fail as well.
    EXPECT_NE(log.find("SD Event already exited", log.find("KQL_dbus_main_loop: exit")),
              std::string::npos);

    // The loop can serve again in the same process.
    startLoop();
    loop_->stop();
}

TEST_F(ServiceLoopTest, WithoutABusItLogsTheOuterExceptionAndReturns)
{
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + resolve("/no-bus")).c_str(), 1);
    // Runs on the test thread, with no one to stop it: the call has to return by itself once
    // connecting to the absent socket fails.
    KQL_dbus_main_loop();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_TRUE(logInOrder({"KQL_dbus_main_loop: enter", "KQL_dbus_main_loop: outer exception: ",
                            "KQL_dbus_main_loop: exit"}));
    EXPECT_FALSE(logContains("D-Bus event loop starting"));
    EXPECT_FALSE(infrautils::OneWayChannel::IsRegistered());
    // Status 1 tells a failed run from a requested stop, which leaves 0.
    EXPECT_EQ(KQL_dbus_main_loop_status(), 1);
    KQL_stop_dbus_loop();
    EXPECT_TRUE(logContains("KQL_stop_dbus_loop: SD Event already exited"));
}

TEST_F(ServiceLoopTest, ANameHeldWithoutReplacementEndsInTheInnerExceptionAndTeardown)
{
    startBus();
    // Flags 0 take the name without allowing replacement, so the service cannot take it over from
    // this client.
    ASSERT_GE(sd_bus_request_name(client_->get(), KQL_SERVICE_NAME, 0), 0);
    KQL_dbus_main_loop();  // returns by itself
    EXPECT_TRUE(logInOrder({"KQL_dbus_main_loop: enter",
                            "KQL_dbus_main_loop: inner exception: sd_bus_request_name",
                            "KQL_dbus_main_loop: exit"}));
    EXPECT_FALSE(logContains("D-Bus event loop starting"));
    EXPECT_FALSE(logContains("STOPPING"));
    EXPECT_EQ(KQL_dbus_main_loop_status(), 1);
    EXPECT_EQ(KQLServiceManager(), nullptr);
    EXPECT_FALSE(infrautils::OneWayChannel::IsRegistered());
    KQL_stop_dbus_loop();
    EXPECT_TRUE(logContains("KQL_stop_dbus_loop: SD Event already exited"));
}

// A dead bus ends the loop through its normal teardown instead of leaving it
// waiting for ever.
TEST_F(ServiceLoopTest, ALostBusConnectionEndsTheLoop)
{
    startBus();
    startLoop();
    struct ucred peer {};
    socklen_t length = sizeof peer;
    // SO_PEERCRED on the client's bus connection gives the process at its other end, so the test
    // finds the daemon's pid without asking the bus object for it.
    ASSERT_EQ(::getsockopt(sd_bus_get_fd(client_->get()), SOL_SOCKET, SO_PEERCRED, &peer, &length), 0);
    // Guards the kill below: a pid of 0 would signal the test's own process group.
    ASSERT_GT(peer.pid, 0);
    ASSERT_EQ(::kill(peer.pid, SIGKILL), 0);  // the private dbus-daemon
    // The bounded wait comes before join(), so a loop that hangs shows up as a failed assertion
    // rather than a test that never ends.
    ASSERT_TRUE(loop_->waitDone(30s));
    loop_->join();
    EXPECT_TRUE(logInOrder({"KQL_dbus_main_loop: bus connection lost",
                            "KQL_dbus_main_loop: D-Bus event loop stopped",
                            "KQL_dbus_main_loop: exit"}));
    EXPECT_FALSE(infrautils::OneWayChannel::IsRegistered());
    // The loop went through its normal teardown, yet the status is 1, which sets a lost bus apart
    // from a requested stop.
    EXPECT_EQ(KQL_dbus_main_loop_status(), 1);
}

// SIGTERM to the process, blocked in every thread, reaches the loop's signal
// source on its thread. Run in a child so the signal mask stays local.
TEST_F(ServiceLoopTest, SigtermEndsTheLoopGracefully)
{
    startBus();
    NotifySocket notify(resolve("/notify.sock"));
    // The notify socket exists before the fork, so the child inherits NOTIFY_SOCKET while the
    // parent reads what the child sends. The child leaves through _exit, which skips the
    // destructors and the test framework's own exit work that belong to the parent.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        // The mask is set before the loop's thread is created because a thread inherits its
        // creator's mask. A thread with SIGTERM unblocked would let the default action kill the
        // process before the event loop could read the signal.
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread loop([] { KQL_dbus_main_loop(); });
        loop.join();
        ::_exit(0);
    }
    ASSERT_TRUE(bus_->waitForName(KQL_SERVICE_NAME, 20s));
    // A SIGTERM sent before the child has set its mask would simply kill it, so the parent waits
    // for both the name and the log line.
    ASSERT_TRUE(kqltest::eventually([&] { return logContains("D-Bus event loop starting"); }));
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    int status = -1;
    // WNOHANG turns the wait into a poll with a 30 s limit. The poll ends at the first success,
    // which matters because a child can be reaped just once.
    ASSERT_TRUE(kqltest::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 30s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(logInOrder({"KQL_dbus_main_loop: SIGTERM handler registered",
                            "KQL_dbus_main_loop: SIGINT handler registered",
                            "Received signal 15, initiating graceful shutdown",
                            "KQL_dbus_main_loop: D-Bus event loop stopped",
                            "KQL_dbus_main_loop: exit"}));
    auto &messages = notify.messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[2], "STOPPING=1");
    EXPECT_EQ(messages[3], "STATUS=kqlmanager is exiting.");
}

// --- send_dbus_signal ---

// A record in a full-size buffer: header fields, a Message item and more.
struct Record {
    // send_dbus_signal appends items to the caller's record and is told no capacity, so the buffer
    // has the full event size however short the record is.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(KQL_EVENT_BUF_SIZE, 0);
    KQLogEventHeader *get() { return reinterpret_cast<KQLogEventHeader *>(buffer.data()); }

    Record(uint16_t category, uint32_t seq, const char *messageID)
    {
        // The record starts as a bare header, and add() makes it grow from there. The fixed agent,
        // severity and timestamp are the values the tests read back from the signals.
        KQLRecSetSize(get(), KQL_HDR_LEN);
        KQLRecSetCategory(get(), category);
        KQLRecSetSeqNumber(get(), seq);
        KQLRecSetAgentID(get(), 66);
        KQLRecSetSeverity(get(), 2);
        KQLRecSetTimestamp(get(), 1700000123);
        KQLRecSetMessageID(get(), messageID, 11);
    }
    // The length is passed as it is, so text callers add their own '\0' and it counts as part of
    // the item. The size has to fit in 16 bits.
    void add(uint16_t tag, const std::string &value)
    {
        ASSERT_EQ(KQLOGSUPTAddEventTLV(get(), KQL_EVENT_BUF_SIZE, tag,
                                       static_cast<uint16_t>(value.size()), value.data()),
                  0u);
    }
};

class SendSignal : public ServiceLoopTest {
protected:
    void SetUp() override
    {
        ServiceLoopTest::SetUp();
        startBus();
        // The subscription is made before any loop starts, so not even the first signal of a test
        // can be missed.
        client_->subscribe(std::string("type='signal',path='") + KQL_MANAGER_PATH + "'");
    }
    // The signals with that member, once count of them have arrived.
    std::vector<kqltest::Received> waitSignals(const char *member, size_t count = 1)
    {
        // The count covers the whole test, not what is new since the last call. A second signal of
        // the same member therefore needs a count of 2 and is found at index 1.
        EXPECT_TRUE(client_->waitFor([&] { return client_->named(member).size() >= count; }))
            << member;
        return client_->named(member);
    }
    // After a round trip to the loop, every signal it emitted before has arrived.
    void barrier()
    {
        // The reply comes over the same connection as the signals, and the bus keeps the order of
        // one sender's messages, so the signals sent before the reply are ahead of it.
        auto reply = client_->call(KQL_MANAGER_PATH, "org.freedesktop.DBus.Peer", "Ping", nullptr);
        EXPECT_GE(reply.result, 0);
        client_->drain();
    }
};

// Announcements made before the first loop serves (the commands the worker
// handles while the daemon connects) wait for it and go out, in the order
// they were made, once it does; after a loop has stopped nothing is posted
// and the record stays as it was.
TEST_F(SendSignal, AnnouncementsWaitForTheFirstServeAndNoneFollowAStop)
{
    // The call returns 0 although it refuses the missing record, so the log is where the refusal
    // shows.
    EXPECT_EQ(send_dbus_signal(nullptr, 0, 0, 0, KQL_SIGNAL_EVENT_ADDED), 0u);
    EXPECT_TRUE(logContains("invalid input, signal can not be sent"));
    EXPECT_EQ(send_dbus_signal(nullptr, 0, 0, 5, KQL_SIGNAL_ARCHIVE_ADDED), 0u);
    std::string log = debugLog();
    // First and last match at the same place mean the text occurs once: the archive call, which
    // carries its number instead of a record, added no complaint.
    EXPECT_EQ(log.find("invalid input"), log.rfind("invalid input")) << "codes needing a record only";

    Record record(4, 7, "USR0030");
    record.add(TLV_TAG_KQL_Message, std::string("hello") + '\0');
    EXPECT_EQ(send_dbus_signal(record.get(), 1, 2, 0, KQL_SIGNAL_EVENT_ADDED), 0u);
    Record comment(4, 7, "USR0030");
    // The zero bytes are built with a count because a literal would end at its first NUL. The item
    // is 8 + 5 + 5 = 18 bytes long.
    comment.add(TLV_TAG_KQL_Comment, std::string(8, '\0') + "root" + '\0' + "seen" + '\0');
    EXPECT_EQ(send_dbus_signal(comment.get(), 0, 0, 0, KQL_SIGNAL_COMMENT_ADDED), 0u);
    client_->drain();
    EXPECT_TRUE(client_->received.empty()) << "no loop serves yet";


    startLoop();
    // The comment was announced last, so its arrival implies the two before it. The barrier then
    // gives a surplus signal the chance to show up.
    waitSignals("KQLEntryEventCommentAdded");
    barrier();
    std::vector<std::string> members;
    // The subscription matches by path alone, so signals of other interfaces on that path are left
    // out of the comparison.
    for (const auto &r : client_->received)
        if (r.interface == KQL_MANAGER_INTERFACE)
            members.push_back(r.member);
    EXPECT_EQ(members, (std::vector<std::string>{"KQLEventArchiveAdded", "KQLEntryEventAdded",
                                                 "KQLEntryEventCommentAdded"}));
    EXPECT_EQ(kqltest::readEventSignal(client_->named("KQLEntryEventAdded").at(0).message.get(), true).seqNumber, 7u);

    loop_->stop();
    Record late(4, 8, "USR0030");
    late.add(TLV_TAG_KQL_Message, std::string("late") + '\0');
    // Taken after the item was added. A call that goes through would append the host name and
    // alert items, so an equal buffer shows that nothing was appended.
    std::vector<uint8_t> before = late.buffer;
    EXPECT_EQ(send_dbus_signal(late.get(), 1, 2, 0, KQL_SIGNAL_EVENT_ADDED), 0u);
    EXPECT_EQ(late.buffer, before) << "after the stop: the record stays as it was";
    startLoop();
    barrier();
    // The one signal is the one from the first serve, still in the client's list; the late record
    // would have made it two.
    EXPECT_TRUE(client_->named("KQLEntryEventAdded").size() == 1) << "nothing of the time between";
}

// What waits for the first serve is bounded: beyond 4096 announcements the
// rest is dropped, counted and logged, and the first 4096 go out in order.
TEST_F(SendSignal, AnnouncementsWaitingForTheFirstServeAreBounded)
{
    constexpr uint32_t kSent = 4100;
    for (uint32_t seq = 1; seq <= kSent; seq++)
        EXPECT_EQ(send_dbus_signal(nullptr, 0, 0, seq, KQL_SIGNAL_ARCHIVE_ADDED), 0u);
    startLoop();
    auto archives = waitSignals("KQLEventArchiveAdded", 4096);
    barrier();
    // Read again after the barrier, because the wait above is content with 4096 and would not
    // notice a 4097th. Of 4100 sent, 4 are dropped.
    archives = client_->named("KQLEventArchiveAdded");
    ASSERT_EQ(archives.size(), 4096u);
    // Samples the indexes 0, 1000, 2000, 3000 and 4000, which must carry the numbers 1, 1001,
    // 2001, 3001 and 4001.
    for (uint32_t i = 0; i < archives.size(); i += 1000) {
        uint32_t number = 0;
        sd_bus_message_rewind(archives[i].message.get(), 1);
        ASSERT_GE(sd_bus_message_read(archives[i].message.get(), "u", &number), 0);
        EXPECT_EQ(number, i + 1);
    }
    EXPECT_TRUE(logContains("4 announcements made before the bus was served were dropped"));
}

TEST_F(SendSignal, EachOperationEmitsItsSignalWithTheRecordsFields)
{
    startLoop();
    tzset();
    // The C library's timezone counts seconds west of UTC and is negative to the east. Widening it
    // as signed first keeps the sign bits: -3600 becomes 18446744073709548016.
    const uint64_t zone = static_cast<uint64_t>(static_cast<int64_t>(timezone));
    struct Case {
        uint32_t operation;
        const char *member;
        // Tells whether the signal also carries the filter actions, the event ID and the time
        // zone, and so how readEventSignal has to read it.
        bool withFilter;
    };
    const std::vector<Case> cases = {
        {KQL_SIGNAL_EVENT_ADDED, "KQLEntryEventAdded", true},
        {KQL_SIGNAL_COMMENT_ADDED, "KQLEntryEventCommentAdded", false},
        {KQL_SIGNAL_PREVIOUS_SEQUENCE, "KQLEventPreviousSequenceLogsAdded", false},
        {KQL_SIGNAL_PRE_HANDLING, "KQLEventPreHandling", true},
        {KQL_SIGNAL_SNMP_TEST_TRAP, "KQLEventSNMPTestTrap", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.member);
        Record record(4, 100 + c.operation, "USR0030");
        record.add(TLV_TAG_KQL_Message, std::string("User root logged in.") + '\0');
        record.add(TLV_TAG_KQL_FQDD, std::string("Tamrel.Embedded.1") + '\0');
        const uint16_t sizeBefore = KQLRecSize(record.get());
        const uint32_t countBefore = KQLRecTlvCount(record.get());
        EXPECT_EQ(send_dbus_signal(record.get(), 0x1234, 0x1ABCD, 0, c.operation), 0u);

        // The host name and the alert items were appended to the caller's
        // record; the service tag only when its provider answers (there is
        // none on this bus).
        std::vector<uint16_t> appended;
        // Walks the items behind the old end of the record: 4 header bytes, then the value's
        // length, until no whole header fits.
        uint32_t offset = sizeBefore;
        while (offset + 4 <= KQLRecSize(record.get())) {
            appended.push_back(KQLTlvTag(record.buffer.data() + offset));
            offset += 4 + KQLTlvLength(record.buffer.data() + offset);
        }
        ASSERT_EQ(appended, (std::vector<uint16_t>{TLV_TAG_KQL_FQDN_Host, TLV_TAG_KQL_RedfishAlert}));
        ASSERT_EQ(KQLRecTlvCount(record.get()), countBefore + 2);
        // The alert item is the last one, with 4 header bytes and a 4-byte value, so it begins 8
        // bytes before the end. Its number 1 reaches the signal as the text "1".
        const uint8_t *item = record.buffer.data() + KQLRecSize(record.get()) - 8;
        EXPECT_EQ(KQLTlvTag(item), TLV_TAG_KQL_RedfishAlert);
        EXPECT_EQ(KQLTlvLength(item), 4u);
        EXPECT_EQ(kql_get_u32(KQLTlvValue(item)), 1u);

        auto received = waitSignals(c.member);
        ASSERT_EQ(received.size(), 1u);
        auto s = kqltest::readEventSignal(received[0].message.get(), c.withFilter);
        if (c.withFilter) {
            EXPECT_EQ(s.filterActions, 0x1234u);
            EXPECT_EQ(s.eventID, 0xABCDu) << "low 16 bits";
            EXPECT_EQ(s.timezone, zone);
        }
        EXPECT_EQ(s.size, 36u) << "the header length, not the record's " << sizeBefore;
        EXPECT_EQ(s.category, 4u);
        EXPECT_EQ(s.seqNumber, 100 + c.operation);
        EXPECT_EQ(s.agentID, 66u);
        EXPECT_EQ(s.severity, 2u);
        EXPECT_EQ(s.timestamp, 1700000123u);
        EXPECT_EQ(s.messageID, "USR0030");
        EXPECT_EQ(std::get<std::string>(s.items.at("Message")), "User root logged in.");
        EXPECT_EQ(std::get<std::string>(s.items.at("FQDD")), "Tamrel.Embedded.1");
        EXPECT_EQ(std::get<std::string>(s.items.at("RedfishAlert")), "1");
        EXPECT_EQ(s.items.count("ServiceTag"), 0u);
        EXPECT_EQ(s.items.count("FQDN_Host"), 1u);
    }

    // The archive signal carries the low 32 bits of the archive number.
    Record record(4, 1, "LOG203");
    EXPECT_EQ(send_dbus_signal(record.get(), 0, 0, 0x100000005ull, KQL_SIGNAL_ARCHIVE_ADDED), 0u);
    auto archive = waitSignals("KQLEventArchiveAdded");
    uint32_t number = 0;
    ASSERT_GE(sd_bus_message_read(archive.at(0).message.get(), "u", &number), 0);
    EXPECT_EQ(number, 5u);

    barrier();
    // Five operations and one archive make 6. Counting the whole list also catches a signal under
    // an unexpected member name.
    EXPECT_EQ(client_->received.size(), cases.size() + 1) << "one signal per call";
}

TEST_F(SendSignal, AnUnknownOperationIsLoggedOnTheLoopThread)
{
    startLoop();
    Record record(4, 1, "USR0030");
    // The caller still gets 0, because the code is judged later on the loop's thread; hence the
    // wait for the log line.
    EXPECT_EQ(send_dbus_signal(record.get(), 0, 0, 0, 6), 0u);
    EXPECT_TRUE(kqltest::eventually(
        [&] { return logContains("_apply_dbus_signal: Unknown operation 6"); }));
    barrier();
    EXPECT_TRUE(client_->received.empty());
}

// Neither a full record buffer nor item bytes that are no text keep a signal
// from going out.
TEST_F(SendSignal, FullOrBinaryRecordsStillProduceTheSignal)
{
    startLoop();

    Record full(4, 1, "USR0030");
    full.add(TLV_TAG_KQL_Message, std::string("full") + '\0');
    // Leaves room for this item's own header, so the record ends exactly at the end of the buffer.
    // The message has to be added first, as its size is part of the sum.
    std::string filler(KQL_EVENT_BUF_SIZE - KQLRecSize(full.get()) - KQL_TLV_HDR_LEN, 'x');
    full.add(TLV_TAG_KQL_ConfigResults, filler);
    ASSERT_EQ(KQLRecSize(full.get()), KQL_EVENT_BUF_SIZE);
    std::vector<uint8_t> before = full.buffer;
    EXPECT_EQ(send_dbus_signal(full.get(), 0, 0, 0, KQL_SIGNAL_EVENT_ADDED), 0u);
    EXPECT_EQ(full.buffer, before) << "no room for the appended items";
    EXPECT_TRUE(logContains("RedfishAlert TLV failed"));
    auto s = kqltest::readEventSignal(waitSignals("KQLEntryEventAdded").at(0).message.get(), true);
    EXPECT_EQ(s.items.count("RedfishAlert"), 0u);
    EXPECT_EQ(std::get<std::string>(s.items.at("ConfigResults")).size(), filler.size());

    Record binary(4, 2, "USR0030");
    // 0xC3 opens a two-byte sequence but 0x28 cannot continue it, so one replacement character
    // stands for 0xC3 and the "(" survives.
    binary.add(TLV_TAG_KQL_Message, std::string("bad \xC3\x28 text") + '\0');
    // The explicit length keeps the NUL and the byte after it in the item. The signal then shows
    // four replacement characters for the first four bytes, the 0x01, and nothing from the NUL on.
    binary.add(TLV_TAG_KQL_RawEventData, std::string("\xFF\xFE\xC0\x80\x01\x00\x02", 7));
    EXPECT_EQ(send_dbus_signal(binary.get(), 0, 0, 0, KQL_SIGNAL_EVENT_ADDED), 0u);
    s = kqltest::readEventSignal(waitSignals("KQLEntryEventAdded", 2).at(1).message.get(), true);
    EXPECT_EQ(s.seqNumber, 2u);
    EXPECT_EQ(std::get<std::string>(s.items.at("Message")), "bad \xEF\xBF\xBD( text");
    EXPECT_EQ(std::get<std::string>(s.items.at("RawEventData")),
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\x01")
        << "cut at its first NUL, invalid bytes replaced";
    EXPECT_EQ(std::get<std::string>(s.items.at("RedfishAlert")), "1");
}

// Signals keep the order of the send_dbus_signal calls, from several threads.
TEST_F(SendSignal, SignalsFromSeveralThreadsKeepEachThreadsOrder)
{
    startLoop();
    constexpr int kThreads = 3;
    constexpr int kEach = 40;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; t++) {
        senders.emplace_back([t] {
            for (int i = 0; i < kEach; i++) {
                // The category carries the thread's number and the sequence number its position,
                // so the receiver can sort the signals out. The record dies at the end of each
                // round, though the signal goes out on the loop's thread.
                Record record(static_cast<uint16_t>(t), static_cast<uint32_t>(i), "USR0030");
                send_dbus_signal(record.get(), 0, 0, 0, KQL_SIGNAL_EVENT_ADDED);
            }
        });
    }
    for (auto &t : senders)
        t.join();
    auto received = waitSignals("KQLEntryEventAdded", kThreads * kEach);
    ASSERT_EQ(received.size(), static_cast<size_t>(kThreads * kEach));
    // Holds the next sequence number expected from each thread. The threads may interleave freely,
    // but the numbers of one thread must run from 0 to 39 without a gap.
    std::vector<int> next(kThreads, 0);
    for (auto &r : received) {
        auto s = kqltest::readEventSignal(r.message.get(), true);
        // The category comes from the message and indexes next, so it is checked first.
        ASSERT_LT(s.category, kThreads);
        EXPECT_EQ(s.seqNumber, static_cast<uint32_t>(next[s.category]++));
    }
}

}  // namespace

// A stop requested while the loop is busy in an iteration: what was posted
// before the stop still runs, the signal goes out, and the loop ends in the
// posted exit, not at the end of the busy iteration.
TEST_F(SendSignal, WorkPostedBeforeAStopIsDoneBeforeTheLoopEnds)
{
    startLoop();
    std::atomic<bool> busy {false};
    std::atomic<bool> release {false};
    // The callback is a plain function pointer and cannot capture, so the flags reach it through
    // this struct. It holds pointers, so a copy of it would still act on the test's own flags.
    struct Latch {
        std::atomic<bool> *busy;
        std::atomic<bool> *release;
    } latch {&busy, &release};
    ASSERT_EQ(OneWayChannel_Execute(
                  [](void *, void *data, uint32_t) {
                      auto *l = static_cast<Latch *>(data);
                      *l->busy = true;
                      // The wait has a time limit, so the loop is not held for ever if the test
                      // fails before it sets release.
                      kqltest::eventually([l] { return l->release->load(); });
                      return 0;
                  },
                  &latch, sizeof latch, 0),
              0);
    // Once busy is set the loop is inside the callback, so the record and the stop below are both
    // requested during that iteration.
    ASSERT_TRUE(kqltest::eventually([&] { return busy.load(); }));

    Record record(4, 9, "USR0030");
    record.add(TLV_TAG_KQL_Message, std::string("posted before the stop") + '\0');
    EXPECT_EQ(send_dbus_signal(record.get(), 1, 0, 0, KQL_SIGNAL_EVENT_ADDED), 0u);
    // Must return while the loop is still held, since release is set only afterwards.
    KQL_stop_dbus_loop();
    release = true;
    ASSERT_TRUE(loop_->waitDone());

    auto signals = waitSignals("KQLEntryEventAdded");
    ASSERT_EQ(signals.size(), 1u) << client_->describeReceived();
    EXPECT_TRUE(logInOrder({"KQL_stop_dbus_loop: enter", "KQL_send_sdevent_exit Enter",
                            "KQL_dbus_main_loop: D-Bus event loop stopped", "KQL_dbus_main_loop: exit"}));
}
