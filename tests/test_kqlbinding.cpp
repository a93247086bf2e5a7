// The manager binding on a real private bus: the published table, the
// privilege checks of the bus library, the property setters, the test trap
// signal, and the text mend that keeps any record item from breaking a signal.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "dbus/com/zarvane/tamrel/kqlmanager/KQL/server.hpp"
#include "dbus/kqlserviceloop.h"
#include "dbus/kqlserviceloop.hpp"
#include "dbus/sdbus/bus.hpp"
#include "engine/ikqlglobals.h"
#include "platform/datacache.hpp"
#include "platform/onewaychannel.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/service_loop.hpp"
#include "tests/support/test_root.hpp"

namespace {

using kqltest::BusClient;

// Each test gets its own private bus and a client on it. The service loop is left for the test to
// start, so a test can subscribe before the service says anything, and the text and dispatch tests
// below can do without the service altogether.
class ManagerBinding : public kqltest::KqlTest {
protected:
    // The order matters: the globals are allocated before a test can start a loop that works on
    // them, and the bus exists before the client, which is given no address. If the allocation
    // fails, gtest skips the test body but still runs TearDown, where resetting the empty pointers
    // does nothing.
    void SetUp() override
    {
        KqlTest::SetUp();
        ASSERT_EQ(IKQLGlobalsAlloc(), 0u);
        bus_ = std::make_unique<kqltest::PrivateBus>();
        client_ = std::make_unique<BusClient>();
    }
    // Takes things down in the reverse order of use: first the loop, which serves on the bus, then
    // the client, then the bus. The globals and the record cache go after the loop object, and the
    // cache is destroyed so that no record is left for the next test, one of which expects a count
    // of zero.
    void TearDown() override
    {
        loop_.reset();
        client_.reset();
        bus_.reset();
        IKQLGlobalsFree();
        datacache_kqlentry_destroy();
        KqlTest::TearDown();
    }
    // Call it after any subscription that has to see the service's first signals. A failed wait is
    // a fatal failure, but the ASSERT returns from this helper and not from the test that called
    // it.
    void startLoop()
    {
        loop_ = std::make_unique<kqltest::ServiceLoop>();
        ASSERT_TRUE(loop_->waitServing(*bus_));
    }
    // Runs fn on the service-loop thread and waits until it has run.
    void onLoop(std::function<void()> fn)
    {
        // The job is shared between the test thread and the loop thread, so it stays alive for a
        // late callback even when the wait below has given up. The flag is atomic because one
        // thread sets it while the other polls it.
        struct Job {
            std::function<void()> fn;
            std::atomic<bool> done{false};
        };
        auto job = std::make_shared<Job>();
        job->fn = std::move(fn);
        // The channel carries a plain pointer, so the shared pointer itself is put on the heap.
        // The callback deletes what it is handed, so the pointer that arrives there has to be this
        // very one and not a copy of the bytes behind it.
        auto *held = new std::shared_ptr<Job>(job);
        ASSERT_EQ(OneWayChannel_Execute(
                      [](void *, void *data, uint32_t) {
                          // Takes the heap cell back, so it is freed when the callback returns,
                          // while the test thread's own reference keeps the job alive for the
                          // wait.
                          std::unique_ptr<std::shared_ptr<Job>> j(
                              static_cast<std::shared_ptr<Job> *>(data));
                          (*j)->fn();
                          (*j)->done = true;
                          return 0;
                      },
                      held, sizeof *held, 0),
                  0);
        // The flag is set after fn has returned, so once this wait succeeds the test thread also
        // sees whatever fn wrote.
        ASSERT_TRUE(kqltest::eventually([&] { return job->done.load(); }));
    }
    // Runs busctl against the private bus and returns its output, with the exit status in status.
    // For asNobody, setpriv changes user, group and supplementary groups before it starts busctl,
    // so the bus sees the connection come from uid 65534; this needs root.
    std::string busctl(const std::vector<std::string> &args, int &status, bool asNobody = false)
    {
        std::vector<std::string> argv;
        if (asNobody)
            argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.push_back("/usr/bin/busctl");
        argv.push_back("--address=" + bus_->address());
        argv.insert(argv.end(), args.begin(), args.end());
        std::string output;
        status = kqltest::runCommand(argv, output);
        return output;
    }

    // Members are destroyed from the last to the first, so this declaration order gives the same
    // sequence as TearDown: loop, client, bus.
    std::unique_ptr<kqltest::PrivateBus> bus_;
    std::unique_ptr<BusClient> client_;
    std::unique_ptr<kqltest::ServiceLoop> loop_;
};

TEST_F(ManagerBinding, IntrospectionListsExactlyTheInterfaceWithoutArgumentNames)
{
    startLoop();
    int status = 0;
    std::string out = busctl({"introspect", "--no-pager", KQL_SERVICE_NAME, KQL_MANAGER_PATH}, status);
    ASSERT_EQ(status, 0) << out;

    // name -> (type, signature, result or value)
    using Row = std::tuple<std::string, std::string, std::string>;
    std::map<std::string, Row> members;
    bool inInterface = false;
    std::istringstream lines(out);
    // Splits each row of busctl's table at white space. An empty signature or result is printed as
    // "-", so the columns do not shift: ".ClearKQLog method - i" becomes ClearKQLog with method,
    // "-" and "i".
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name, type, signature, result;
        fields >> name >> type >> signature >> result;
        // An interface row switches collecting on or off for the member rows after it, which begin
        // with a dot. This keeps the members of the standard interfaces on the same object out of
        // the comparison.
        if (type == "interface") {
            inInterface = name == KQL_MANAGER_INTERFACE;
            continue;
        }
        if (inInterface && !name.empty() && name[0] == '.')
            members[name.substr(1)] = Row{type, signature, result};
    }
    const std::map<std::string, Row> expected = {
        {"SubmitKQLog", {"method", "qqquqqtsqa{ss}", "i"}},
        {"SubmitKQLogXml", {"method", "sq", "i"}},
        {"ClearKQLog", {"method", "-", "i"}},
        {"ExportKQLog", {"method", "qb", "s"}},
        {"GetHelvoraKQLFromJobId", {"method", "s", "iua(ttsss)"}},
        {"GetKQLogFileSize", {"method", "-", "u"}},
        {"GetAlertBitMask", {"method", "sqq", "iu"}},
        {"TestSNMPTrap", {"method", "u", "i"}},
        {"SubmitKQLogDurable", {"method", "qqquqqtsqa{ss}", "iu"}},
        {"KQLEntryEventAdded", {"signal", "qqtqquqqtsa{sv}", "-"}},
        {"KQLEntryEventCommentAdded", {"signal", "qquqqtsa{sv}", "-"}},
        {"KQLEventArchiveAdded", {"signal", "u", "-"}},
        {"KQLEventPreviousSequenceLogsAdded", {"signal", "qquqqtsa{sv}", "-"}},
        {"KQLEventPreHandling", {"signal", "qqtqquqqtsa{sv}", "-"}},
        {"KQLEventSNMPTestTrap", {"signal", "qqtqquqqtsa{sv}", "-"}},
        {"StartSeqNum", {"property", "u", "0"}},
        {"EndSeqNum", {"property", "u", "0"}},
    };
    // Comparing whole maps makes a member too many fail just as a missing one or a changed
    // signature does. A change to the interface therefore needs a change to this table.
    EXPECT_EQ(members, expected) << out;
    // The flags stand after the four columns read above, so they are looked up in the raw text.
    // The blank at the end of each name keeps it from matching a longer name that begins the same
    // way.
    for (const std::string property : {".StartSeqNum ", ".EndSeqNum "}) {
        std::string line = out.substr(out.find(property));
        line = line.substr(0, line.find('\n'));
        EXPECT_NE(line.find("emits-change"), std::string::npos) << line;
        EXPECT_EQ(line.find("writable"), std::string::npos) << line;
    }

    // The interface's part of the XML names no argument.
    auto reply = client_->call(KQL_MANAGER_PATH, "org.freedesktop.DBus.Introspectable",
                               "Introspect", nullptr);
    ASSERT_GE(reply.result, 0);
    const char *xml = nullptr;
    ASSERT_GE(sd_bus_message_read(reply.message.get(), "s", &xml), 0);
    std::string text(xml);
    size_t begin = text.find(std::string("<interface name=\"") + KQL_MANAGER_INTERFACE + "\"");
    ASSERT_NE(begin, std::string::npos);
    // Cut down to the one interface, because the same XML also describes the standard interfaces,
    // whose arguments may well have names.
    std::string part = text.substr(begin, text.find("</interface>", begin) - begin);
    EXPECT_EQ(part.find("<arg name="), std::string::npos) << part;
    // The check above finds a name just where it is the first attribute. This loop looks through
    // each tag up to its closing bracket, so an argument written with its type first and its name
    // second is caught too.
    for (size_t at = part.find("<arg"); at != std::string::npos; at = part.find("<arg", at + 1)) {
        std::string arg = part.substr(at, part.find('>', at) - at);
        EXPECT_EQ(arg.find("name="), std::string::npos) << arg;
    }
}

// The bus library checks the privileged methods; the unprivileged ones
// answer any caller. Root passes every check.
TEST_F(ManagerBinding, OtherUsersAreRefusedThePrivilegedMethodsOnly)
{
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv";
    startLoop();
    struct Case {
        std::vector<std::string> call;
        bool privileged;
    };
    // Each call is written as busctl takes it: member, signature, then one word per value. The
    // last "0" of the submit calls is the entry count of an empty a{ss}, not a value of its own.
    const std::vector<Case> cases = {
        {{"SubmitKQLog", "qqquqqtsqa{ss}", "0", "36", "1", "0", "66", "3", "0", "USR0030", "0", "0"}, false},
        {{"SubmitKQLogXml", "sq", "<Events/>", "1"}, false},
        {{"SubmitKQLogDurable", "qqquqqtsqa{ss}", "0", "36", "1", "0", "66", "3", "0", "USR0030", "0", "0"}, false},
        {{"ExportKQLog", "qb", "1", "false"}, false},
        {{"GetHelvoraKQLFromJobId", "s", "JID_1"}, false},
        {{"GetKQLogFileSize"}, false},
        {{"ClearKQLog"}, true},
        {{"GetAlertBitMask", "sqq", "USR0030", "1", "3"}, true},
        {{"TestSNMPTrap", "u", "1"}, true},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"call", KQL_SERVICE_NAME, KQL_MANAGER_PATH,
                                         KQL_MANAGER_INTERFACE};
        args.insert(args.end(), c.call.begin(), c.call.end());
        int status = 0;
        std::string out = busctl(args, status, true);
        // A privileged call must fail for uid 65534 and is then repeated as root. That overwrites
        // status and out, so the two checks after this block judge root's run here and the other
        // user's run for an unprivileged method.
        if (c.privileged) {
            EXPECT_NE(status, 0) << c.call[0] << ": " << out;
            EXPECT_NE(out.find("Access denied"), std::string::npos) << c.call[0] << ": " << out;
            out = busctl(args, status, false);
        }
        EXPECT_EQ(status, 0) << c.call[0] << ": " << out;
        EXPECT_EQ(out.find("Access denied"), std::string::npos) << c.call[0] << ": " << out;
    }
    // The error name, as a client of another uid sees it.
    pid_t child = ::fork();
    // A child does this because giving up root cannot be undone in the test process. The group is
    // changed before the user, since afterwards the right to do so is gone, and the connection is
    // opened last so that it carries the new uid. _exit leaves the parent's fixture objects and
    // gtest's own end alone.
    if (child == 0) {
        int wrong = 0;
        sd_bus *b = nullptr;
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || sd_bus_open_system(&b) < 0)
            ::_exit(100);
        const char *members[] = {"ClearKQLog", "GetAlertBitMask", "TestSNMPTrap"};
        for (int i = 0; i < 3; i++) {
            sd_bus_error e = SD_BUS_ERROR_NULL;
            // The calls are spelled out one by one because the variable arguments must match each
            // signature. The plain 1 and 3 are right for "q", as 16-bit values travel as int
            // there.
            int r = i == 0 ? sd_bus_call_method(b, KQL_SERVICE_NAME, KQL_MANAGER_PATH,
                                                KQL_MANAGER_INTERFACE, members[i], &e, nullptr, "")
                  : i == 1 ? sd_bus_call_method(b, KQL_SERVICE_NAME, KQL_MANAGER_PATH,
                                                KQL_MANAGER_INTERFACE, members[i], &e, nullptr,
                                                "sqq", "USR0030", 1, 3)
                           : sd_bus_call_method(b, KQL_SERVICE_NAME, KQL_MANAGER_PATH,
                                                KQL_MANAGER_INTERFACE, members[i], &e, nullptr,
                                                "u", 1u);
            // Both a success and a failure under another error name count as wrong. The exit
            // status is a bit mask: 5 would mean that ClearKQLog and TestSNMPTrap were not refused
            // as expected, while 100 means the child could not get as far as calling.
            if (r >= 0 || !sd_bus_error_has_name(&e, SD_BUS_ERROR_ACCESS_DENIED))
                wrong |= 1 << i;
            sd_bus_error_free(&e);
        }
        ::_exit(wrong);
    }
    int childStatus = 0;
    ASSERT_EQ(::waitpid(child, &childStatus, 0), child);
    // The exit status has a meaning only after a normal exit, so a child killed by a signal has to
    // fail here first.
    ASSERT_TRUE(WIFEXITED(childStatus));
    EXPECT_EQ(WEXITSTATUS(childStatus), 0) << "bit mask of methods not refused with "
                                           << SD_BUS_ERROR_ACCESS_DENIED;
}

// Internal setters: an unchanged value emits nothing, a changed one emits
// PropertiesChanged unless skipped; construction emits nothing.
TEST_F(ManagerBinding, SequenceNumberPropertiesSignalOnlyRealChanges)
{
    // Subscribed before the loop starts; otherwise a signal sent during construction would be
    // missed and the test would pass without having checked for it.
    client_->subscribe(std::string("type='signal',path='") + KQL_MANAGER_PATH +
                       "',interface='org.freedesktop.DBus.Properties'");
    startLoop();
    // The setters run on the service-loop thread, which serves the bus they emit on. StartSeqNum
    // goes 0, 5, 9, 10 and EndSeqNum 0, 7; the step to 9 is silent, so 5, 7 and 10 are what a
    // listener may see.
    onLoop([] {
        auto *m = KQLServiceManager();
        m->startSeqNum(0);        // equal: nothing
        m->startSeqNum(5);        // signal
        m->startSeqNum(5);        // equal: nothing
        m->startSeqNum(9, true);  // stored, no signal
        m->endSeqNum(7);          // signal
        m->endSeqNum(7, false);   // equal: nothing
        m->startSeqNum(10);       // signal
    });
    auto reply = client_->call(KQL_MANAGER_PATH, "org.freedesktop.DBus.Properties", "Get", "ss",
                               KQL_MANAGER_INTERFACE, "StartSeqNum");
    ASSERT_GE(reply.result, 0) << reply.errorName;
    uint32_t start = 0;
    ASSERT_GE(sd_bus_message_read(reply.message.get(), "v", "u", &start), 0);
    EXPECT_EQ(start, 10u);
    // Every emission of the callback was queued before the Get's reply.
    client_->drain();

    std::vector<std::pair<std::string, uint32_t>> seen;
    // The body is the interface name, the changed properties and a list of invalidated ones; the
    // last is not read. The inner read returns 0 at the end of the array, which ends the loop. The
    // name points into the message, so it is copied into the vector.
    for (auto &r : client_->named("PropertiesChanged")) {
        sd_bus_message *m = r.message.get();
        const char *iface = nullptr;
        ASSERT_GE(sd_bus_message_read(m, "s", &iface), 0);
        EXPECT_STREQ(iface, KQL_MANAGER_INTERFACE);
        ASSERT_GE(sd_bus_message_enter_container(m, 'a', "{sv}"), 0);
        const char *name = nullptr;
        uint32_t value = 0;
        while (sd_bus_message_read(m, "{sv}", &name, "u", &value) > 0)
            seen.emplace_back(name, value);
    }
    const std::vector<std::pair<std::string, uint32_t>> expected = {
        {"StartSeqNum", 5}, {"EndSeqNum", 7}, {"StartSeqNum", 10}};
    EXPECT_EQ(seen, expected);

    // Read-only on the bus, even for root.
    reply = client_->call(KQL_MANAGER_PATH, "org.freedesktop.DBus.Properties", "Set", "ssv",
                          KQL_MANAGER_INTERFACE, "StartSeqNum", "u", 3u);
    EXPECT_LT(reply.result, 0);
    EXPECT_EQ(reply.errorName, SD_BUS_ERROR_PROPERTY_READ_ONLY);
}

TEST_F(ManagerBinding, TestSNMPTrapEmitsTheTestTrapSignal)
{
    client_->subscribe(std::string("type='signal',path='") + KQL_MANAGER_PATH + "',member='KQLEventSNMPTestTrap'");
    startLoop();
    auto reply = client_->callManager("TestSNMPTrap", "u", 65537u);
    ASSERT_GE(reply.result, 0) << reply.errorName;
    int32_t status = -1;
    ASSERT_GE(sd_bus_message_read(reply.message.get(), "i", &status), 0);
    EXPECT_EQ(status, 0);
    // The method's reply does not show that the signal has reached this client as well, so wait
    // for it before taking element 0 below.
    ASSERT_TRUE(client_->waitFor([&] { return !client_->named("KQLEventSNMPTestTrap").empty(); }));

    auto s = kqltest::readEventSignal(client_->named("KQLEventSNMPTestTrap")[0].message.get(), true);
    EXPECT_EQ(s.category, 1u);
    EXPECT_EQ(s.filterActions, 8u);
    EXPECT_EQ(s.eventID, 10395u);
    EXPECT_EQ(s.size, 36u);
    EXPECT_EQ(s.severity, 3u);
    EXPECT_EQ(s.seqNumber, 0u);
    EXPECT_EQ(s.messageID, "TST001");
    // A missing item or one of another type makes at() or get() throw, which gtest reports as a
    // failure of this test.
    EXPECT_EQ(std::get<std::string>(s.items.at("Message")),
              "The Tamrel generated a test trap event in response to a user request.");
    EXPECT_EQ(std::get<std::string>(s.items.at("RedfishAlert")), "1");
    EXPECT_EQ(datacache_kqlentry_count(), 0u) << "the trap is not stored";
}

// busText changes a text exactly when the bus library would refuse it, and
// what it returns is always accepted.
TEST_F(ManagerBinding, BusTextMendsExactlyWhatTheBusRefuses)
{
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    };
    // The number of marks is part of the contract. E0 80 AF has the shape of a whole three-byte
    // sequence and gives one mark, while the cut-off E2 82 and the pair C0 80 give one per byte.
    // The length 8 is needed for "cut\0here", since a plain literal would end at the NUL before
    // busText saw it.
    const std::vector<Case> cases = {
        {"plain text", "plain text"},
        {std::string("cut\0here", 8), "cut"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xFF\xFE\x01", fffd + fffd + "\x01"},
        {"a\xE2\x82", "a" + fffd + fffd},                 // cut-off sequence
        {"\xC0\x80", fffd + fffd},                         // overlong NUL
        {"\xE0\x80\xAF", fffd},                            // overlong '/'
        {"\xED\xA0\x80", fffd},                            // surrogate
        {"\xEF\xB7\x90", fffd},                            // U+FDD0
        {"\xEF\xBF\xBE", fffd},                            // U+FFFE
        {"\xF4\x8F\xBF\xBF", fffd},                        // U+10FFFF
        {"\xF4\x90\x80\x80", fffd},                        // above U+10FFFF
        {"\x80\xBF", fffd + fffd},                         // stray continuations
        {"\xEF\xBF\xBD", fffd},                            // U+FFFD itself
    };
    // Lets the bus library itself be the judge: appending a string checks its UTF-8 and fails on a
    // bad one. Each text gets a fresh signal message, which is not sent.
    auto accepted = [&](const std::string &text) {
        kqlbus::Message m;
        EXPECT_GE(sd_bus_message_new_signal(client_->get(), m.out(), "/t", "t.t", "T"), 0);
        return sd_bus_message_append_basic(m.get(), 's', text.c_str()) >= 0;
    };
    for (const Case &c : cases) {
        std::string mended = kqlbus::busText(c.in);
        EXPECT_EQ(mended, c.out) << c.in;
        EXPECT_TRUE(accepted(mended)) << c.in;
        // The library reads a C string and stops at the first NUL, so the comparison uses the part
        // before it. For "cut\0here" that is "cut", accepted and unchanged; for FF FE 01 it is
        // refused and changed. Both sides must agree in each case.
        std::string beforeNul = c.in.substr(0, c.in.find('\0'));
        EXPECT_EQ(accepted(beforeNul), mended == beforeNul) << c.in;
    }
}

// A manager whose handlers fail or hand back text the bus would refuse.
class FailingManager : public sdbusplus::server::com::zarvane::tamrel::kqlmanager::KQL {
public:
    using KQL::KQL;
    int32_t submitKQLog(uint16_t, uint16_t, uint16_t, uint32_t, uint16_t, uint16_t, uint64_t,
                        std::string messageID, uint16_t, AdditionalData data) override
    {
        // Packs the length of the message ID and the number of data entries into one result, so
        // the caller can tell that both arrived whole.
        return static_cast<int32_t>(messageID.size() * 100 + data.size());
    }
    int32_t submitKQLogXml(std::string, uint16_t) override
    {
        throw kqlbus::Error("HandleInsertEvent", -ENOMEM);
    }
    int32_t clearKQLog() override { throw std::runtime_error("disk gone"); }
    // The length 10 carries the text past its NUL. The reply should keep "name", turn the FF byte
    // into one U+FFFD and drop the rest.
    std::string exportKQLog(uint16_t, bool) override { return std::string("name\xFF\0rest", 10); }
    HelvoraReply getHelvoraKQLFromJobId(std::string jobID) override
    {
        // Puts the bad byte into a string inside an array of structures, so mending is also tried
        // on nested texts.
        return {0, 1, {{1, 2, jobID + "\xC0", "USR0030", "text"}}};
    }
    uint32_t getKQLogFileSize() override { return 42; }
    std::tuple<int32_t, uint32_t> getAlertBitMask(std::string, uint16_t, uint16_t) override
    {
        return {0, 0x55};
    }
    // An int is not a std::exception, so this reaches whatever handles exceptions of unknown type.
    int32_t testSNMPTrap(uint32_t) override { throw 5; }
};

// Method dispatch: a failing handler becomes an error reply carrying the
// failed operation's error, nothing escapes into the bus library, and reply
// texts are mended.
TEST_F(ManagerBinding, HandlerFailuresBecomeErrorRepliesAndTheServerGoesOn)
{
    // Here a second client connection plays the server, with no service loop. The extra reference
    // goes to the bus wrapper while the client keeps its own, and the manager is declared last so
    // that it is destroyed before the connection it is registered on.
    BusClient server;
    kqlbus::Bus serverBus(sd_bus_ref(server.get()));
    FailingManager manager(serverBus, "/test/KQL");
    const char *serverName = nullptr;
    ASSERT_GE(sd_bus_get_unique_name(server.get(), &serverName), 0);

    struct Result {
        bool done = false;
        std::string error;
        kqlbus::Message reply;
    };
    // Sends one call and turns the answer into a Result. It must be asynchronous: both ends live
    // on this thread, and a blocking call would wait for a reply that nobody is left to produce.
    auto call = [&](const char *member, auto append) {
        Result result;
        kqlbus::Message m;
        EXPECT_GE(sd_bus_message_new_method_call(client_->get(), m.out(), serverName, "/test/KQL",
                                                 KQL_MANAGER_INTERFACE, member),
                  0);
        append(m.get());
        EXPECT_GE(sd_bus_call_async(
                      client_->get(), nullptr, m.get(),
                      [](sd_bus_message *reply, void *userdata, sd_bus_error *) {
                          auto *r = static_cast<Result *>(userdata);
                          r->done = true;
                          if (const sd_bus_error *e = sd_bus_message_get_error(reply))
                              r->error = std::string(e->name) + ": " + (e->message ? e->message : "");
                          // The callback merely borrows the reply, so it takes a reference of its
                          // own to keep it readable after returning.
                          r->reply = kqlbus::Message(sd_bus_message_ref(reply));
                          return 0;
                      },
                      &result, 0),
                  0);
        EXPECT_TRUE(kqltest::eventually([&] {
            // Works off the server's messages first and then one of the client's, and starts over
            // until neither has any left. That carries the call across, runs the handler and
            // brings the reply back.
            while (sd_bus_process(server.get(), nullptr) > 0 ||
                   sd_bus_process(client_->get(), nullptr) > 0) {
            }
            return result.done;
        }));
        return result;
    };
    auto none = [](sd_bus_message *) {};

    auto r = call("SubmitKQLogXml", [](sd_bus_message *m) { sd_bus_message_append(m, "sq", "<x/>", 1); });
    // An error name contains no colon, so this cuts the name off the combined text and leaves the
    // wording of the message open.
    EXPECT_EQ(r.error.substr(0, r.error.find(':')), SD_BUS_ERROR_NO_MEMORY) << r.error;
    r = call("ClearKQLog", none);
    EXPECT_EQ(r.error, std::string(SD_BUS_ERROR_FAILED) + ": disk gone");
    r = call("TestSNMPTrap", [](sd_bus_message *m) { sd_bus_message_append(m, "u", 1u); });
    EXPECT_EQ(r.error, std::string(SD_BUS_ERROR_FAILED) + ": unknown exception");

    r = call("ExportKQLog", [](sd_bus_message *m) { sd_bus_message_append(m, "qb", 1, 0); });
    ASSERT_EQ(r.error, "");
    // Strings read from a reply point into that message. They are valid while r holds it, so check
    // them before r takes the next result.
    const char *name = nullptr;
    ASSERT_GE(sd_bus_message_read(r.reply.get(), "s", &name), 0);
    EXPECT_STREQ(name, "name\xEF\xBF\xBD");

    r = call("GetHelvoraKQLFromJobId", [](sd_bus_message *m) { sd_bus_message_append(m, "s", "JID_7"); });
    ASSERT_EQ(r.error, "");
    int32_t status = -1;
    uint32_t count = 0;
    uint64_t t1 = 0, t2 = 0;
    const char *job = nullptr, *id = nullptr, *text = nullptr;
    ASSERT_GE(sd_bus_message_read(r.reply.get(), "iu", &status, &count), 0);
    ASSERT_GE(sd_bus_message_read(r.reply.get(), "a(ttsss)", 1, &t1, &t2, &job, &id, &text), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_STREQ(job, "JID_7\xEF\xBF\xBD");

    // Variable arguments need their exact width: "t" takes 64 bits, hence the uint64_t, while a
    // bare 0 would be an int. The 2 before the pairs is the number of dictionary entries.
    r = call("SubmitKQLog", [](sd_bus_message *m) {
        sd_bus_message_append(m, "qqquqqtsqa{ss}", 0, 36, 1, 0u, 66, 3, uint64_t{0}, "USR0030", 0,
                              2, "Message", "hi", "FQDD", "x");
    });
    ASSERT_EQ(r.error, "");
    ASSERT_GE(sd_bus_message_read(r.reply.get(), "i", &status), 0);
    // "USR0030" has 7 characters and there are 2 data entries, so the handler returns 7 * 100 + 2.
    EXPECT_EQ(status, 702) << "every argument reached the handler";

    r = call("GetAlertBitMask", [](sd_bus_message *m) { sd_bus_message_append(m, "sqq", "USR0030", 1, 3); });
    ASSERT_EQ(r.error, "");
    uint32_t mask = 0;
    // The handler's tuple arrives as two separate values, "iu", and not as one structure.
    ASSERT_GE(sd_bus_message_read(r.reply.get(), "iu", &status, &mask), 0);
    EXPECT_EQ(mask, 0x55u);
    // The failure is also logged under the method's full name, so it leaves a trace on the
    // service's side besides the caller's error reply.
    EXPECT_TRUE(logContains(" m128 l2 com.zarvane.tamrel.kqlmanager.KQL.ClearKQLog: disk gone"));
}

}  // namespace
