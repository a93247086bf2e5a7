// Configuration notifications: changes made through the configuration store,
// by this process or by another one, reach the subscribers of their topic on
// the client's event loop; the notification thread follows them; the daemon
// follows an operator's change and still stops cleanly.
#include <gtest/gtest.h>

#include <czmq.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "engine/ikqlglobals.h"
#include "engine/ikqlthreads.h"
#include "engine/kqlaggregation.h"
#include "platform/cfgstore.h"
#include "platform/ddsc.h"
#include "platform/kqlzmq.h"
#include "tests/support/private_bus.hpp"
#include "tests/support/service_loop.hpp"
#include "tests/support/store_fixture.hpp"

using namespace kqltest;
using namespace std::chrono_literals;

namespace {

// The closing $ matters: without it this topic would be a prefix of the timeout's topic below, and
// a subscription that matches by prefix would receive both.
const std::string kSwitchTopic =
    "CfgMgr$1$AttributeChange$tamrel.embedded.1#logging.1#kqlogaggregation$";
const std::string kTimeoutTopic =
    "CfgMgr$1$AttributeChange$tamrel.embedded.1#logging.1#kqlogaggregationtimeout$";
const std::string kKqlcfg = KQL_BINARY_DIR "/tools/kqlcfg";

// Holds copies of the strings and the descriptor, so a test can inspect them after the callback
// has returned.
struct Delivery {
    std::string publisher;
    std::string topic;
    ddsc_notification_desc_t desc;
};

// What each callback of the test's tables received.
std::vector<Delivery> gSwitch;
// Globals, because the callbacks take no pointer to the test's own data. They need no lock: the
// callbacks run inside runUntil, on the test's own thread.
std::vector<Delivery> gTimeout;
std::vector<Delivery> gSkipped;

void record(std::vector<Delivery> &into, const char *publisher, const char *topic,
            ddsc_notification_desc_t *desc)
{
    into.push_back(Delivery {publisher, topic, *desc});
}
void onSwitch(const char *p, const char *t, ddsc_notification_desc_t *d, ddsc_handle_t *) { record(gSwitch, p, t, d); }
void onTimeout(const char *p, const char *t, ddsc_notification_desc_t *d, ddsc_handle_t *) { record(gTimeout, p, t, d); }
void onSkipped(const char *p, const char *t, ddsc_notification_desc_t *d, ddsc_handle_t *) { record(gSkipped, p, t, d); }

// The topic pointers stay valid because both strings are constants defined above, so they are
// built earlier and live as long as the table. The third row's topic is a prefix of the other two,
// so it would collect their notifications if its flag 0 were ignored. The null row ends the table.
const ddsc_subscription_t kTable[] = {
    {kSwitchTopic.c_str(), onSwitch, 1},
    {kTimeoutTopic.c_str(), onTimeout, 1},
    {"CfgMgr$1$AttributeChange$", onSkipped, 0},
    {nullptr, nullptr, 0},
};
const ddsc_client_desc_t kClient = {"NotifyTest", 72};

// Makes the change from another process, through the command line tool. A nonzero exit fails the
// test and shows the tool's output.
std::string kqlcfg(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {kKqlcfg};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    EXPECT_EQ(runCommand(argv, output), 0) << output;
    return output;
}

// Runs the client's loop until cond holds (checked every 5 ms) or 20 s pass.
bool runUntil(ddsc_handle_t *client, const std::function<bool()> &cond)
{
    // The timer callback is a plain C function pointer, so its lambda cannot capture anything;
    // what it needs travels through the argument pointer instead.
    struct Wait {
        const std::function<bool()> *cond;
        std::chrono::steady_clock::time_point deadline;
        bool met = false;
    } wait {&cond, std::chrono::steady_clock::now() + 20s};
    zloop_t *loop = ddsc_get_zloop(client);
    int watcher = zloop_timer(
        loop, 5, 0,
        [](zloop_t *, int, void *arg) {
            auto *w = static_cast<Wait *>(arg);
            w->met = (*w->cond)();
            // Returning -1 ends the loop. The condition is evaluated before the deadline, so one
            // that becomes true on the last tick still counts as met.
            return w->met || std::chrono::steady_clock::now() > w->deadline ? -1 : 0;
        },
        &wait);
    zloop_start(loop);
    // The timer repeats without end and points at a local variable. If it stayed in the loop, the
    // next run of the same client would use that variable after it is gone.
    zloop_timer_end(loop, watcher);
    return wait.met;
}

// These globals can change on the notification thread while the test polls them, hence the atomic
// loads. Relaxed order is enough, as no other data is read on the strength of the value.
int32_t atomicTimer() { return __atomic_load_n(&gtimerID, __ATOMIC_RELAXED); }
uint8_t atomicSwitch() { return __atomic_load_n(&gIsLoggingAggregationEnable, __ATOMIC_RELAXED); }

class Notify : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        gSwitch.clear();
        gTimeout.clear();
        gSkipped.clear();
    }
    // Runs after every test of this fixture, also those that attached no thread, detached it
    // themselves or made no client, so both calls must cope with having nothing to do. The thread
    // ends before the base class tears down its part.
    void TearDown() override
    {
        IKQLDetachAttributeNotifyThreads();
        ddsc_destroy(client_);
        StoreTest::TearDown();
    }
    ddsc_handle_t *client_ = nullptr;
};

}  // namespace

TEST_F(Notify, ChangesFromThisAndAnotherProcessReachTheSubscribersOfTheirTopic)
{
    ASSERT_EQ(ddsc_initialize(&client_, &kClient, kTable, 18), DDSC_STATUS_SUCCESS);
    ASSERT_EQ(CfgSetAttribute(KQL_AGGREGATION_KEY, "1"), CFG_STATUS_SUCCESS);
    ASSERT_EQ(CfgSetAttributeInt(KQL_AGGREGATION_TIMEOUT_KEY, 15, 0, 0), CFG_STATUS_SUCCESS);
    // No active row names this attribute's topic, so it must not add to either count.
    ASSERT_EQ(CfgSetAttribute("Tamrel.Embedded.1#Logging.1#Other", "x"), CFG_STATUS_SUCCESS);
    kqlcfg({"set", KQL_AGGREGATION_KEY, "0"});

    // Two switch changes are expected, the 1 set here and the 0 set by the tool, and one timeout
    // change. They wait in the pipe until the loop runs.
    ASSERT_TRUE(runUntil(client_, [] { return gSwitch.size() == 2 && gTimeout.size() == 1; }))
        << gSwitch.size() << " " << gTimeout.size();
    for (const Delivery &d : gSwitch) {
        EXPECT_EQ(d.publisher, "CfgMgr");
        EXPECT_EQ(d.topic, kSwitchTopic) << "the timeout's topic is not the switch's";
        EXPECT_EQ(d.desc.type, DDSC_NOTIFY_ATTRIBUTE_CHANGED);
        EXPECT_EQ(d.desc.size, sizeof(ddsc_notification_desc_t));
    }
    EXPECT_EQ(gTimeout[0].topic, kTimeoutTopic);
    EXPECT_TRUE(gSkipped.empty()) << "a row with flag 0 subscribes to nothing";
}

TEST_F(Notify, NotificationsPublishedBeforeTheClientStartedAreIgnored)
{
    ASSERT_EQ(ddsc_initialize(&client_, &kClient, kTable, 18), DDSC_STATUS_SUCCESS);
    char path[4096];
    ASSERT_EQ(KQLZmqNotifyPath(path, sizeof path, 0), 0);
    // A publisher whose pipe still holds a change from before the client.
    zsock_t *old = zsock_new(ZMQ_PUSH);
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(zsock_connect(old, "ipc://%s", path), 0);
    // The picture stands for two strings, two 32-bit numbers and one 64-bit number. The values are
    // read as variable arguments, so their types must have exactly these widths. The last one is
    // the stamp, and 1 lies long before the client's start.
    ASSERT_EQ(zsock_send(old, "ss448", kSwitchTopic.c_str(), "CfgMgr", 1u, 0u, uint64_t {1}), 0);
    // Sent second over the same connection, with a current stamp. Messages of one connection stay
    // in order, so once this one has arrived the old one has been dealt with, and the empty switch
    // list is no matter of timing.
    ASSERT_EQ(zsock_send(old, "ss448", kTimeoutTopic.c_str(), "CfgMgr", 1u, 0u, uint64_t {KQLZmqStamp()}), 0);
    EXPECT_TRUE(runUntil(client_, [] { return gTimeout.size() == 1; }));
    EXPECT_TRUE(gSwitch.empty());
    EXPECT_TRUE(logContains("was published before the client started, ignored"));
    zsock_destroy(&old);
}

TEST_F(Notify, OneClientPerDataRootAndTheThreadGivesUpWithoutIt)
{
    ASSERT_EQ(ddsc_initialize(&client_, &kClient, kTable, 18), DDSC_STATUS_SUCCESS);
    // Starts as a pointer that is not null, so the check below proves that the failed call reset
    // it.
    ddsc_handle_t *second = reinterpret_cast<ddsc_handle_t *>(1);
    EXPECT_EQ(ddsc_initialize(&second, &kClient, kTable, 18), DDSC_STATUS_ENDPOINT_BUSY);
    EXPECT_EQ(second, nullptr);

    // The notification thread cannot have the endpoint either: it ends by
    // itself, and the stop does not wait for a loop that never ran.
    ASSERT_EQ(IKQLAttachAttributeNotifyThread(), 0u);
    EXPECT_EQ(IKQLDetachAttributeNotifyThreads(), 0u);
    EXPECT_TRUE(logContains("IKQLAttributeNotifyThreadWorker: ddsc_initialize returned 3"));
    EXPECT_FALSE(logContains("EXIT sent"));

    char path[4096];
    ASSERT_EQ(KQLZmqNotifyPath(path, sizeof path, 0), 0);
    ddsc_destroy(client_);
    // Keeps TearDown from destroying the same client again if an assertion fails before the next
    // one is made.
    client_ = nullptr;
    EXPECT_FALSE(fileExists(path));
    EXPECT_EQ(ddsc_initialize(&client_, &kClient, kTable, 18), DDSC_STATUS_SUCCESS);
    // The endpoint is taken at this point, so this status also shows that the arguments are
    // checked before the endpoint is tried.
    EXPECT_EQ(ddsc_initialize(&second, nullptr, kTable, 18), DDSC_STATUS_INVALID_ARG);
}

TEST_F(Notify, PublishingNeverWaits)
{
    EXPECT_EQ(ddsc_publish("CfgMgr", kSwitchTopic.c_str(), 1, 0), DDSC_STATUS_NO_SUBSCRIBER);
    char path[4096];
    ASSERT_EQ(KQLZmqNotifyPath(path, sizeof path, 1), 0);
    // An ordinary file at the endpoint's path must give the same answer as no file.
    writeText(path, "a stale endpoint");
    EXPECT_EQ(ddsc_publish("CfgMgr", kSwitchTopic.c_str(), 1, 0), DDSC_STATUS_NO_SUBSCRIBER);
    ::unlink(path);

    // A client that does not read: once its pipe is full, notifications are
    // dropped and the setters go on.
    ASSERT_EQ(ddsc_initialize(&client_, &kClient, kTable, 18), DDSC_STATUS_SUCCESS);
    size_t dropped = 0;
    // Nobody runs the client's loop, so nothing is read. The count is only an upper limit that
    // lets the test end; the first drop stops the loop.
    for (int i = 0; i < 200000 && dropped == 0; i++)
        dropped += ddsc_publish("CfgMgr", kTimeoutTopic.c_str(), 1, 0) == DDSC_STATUS_DROPPED ? 1 : 0;
    EXPECT_GT(dropped, 0u);
    // The setter's status tells whether the value was stored, not whether a subscriber heard of
    // it.
    EXPECT_EQ(CfgSetAttribute(KQL_AGGREGATION_KEY, "1"), CFG_STATUS_SUCCESS);
}

TEST_F(Notify, TheLibraryLeavesTerminationSignalsToItsHost)
{
    ASSERT_EQ(ddsc_initialize(&client_, &kClient, kTable, 18), DDSC_STATUS_SUCCESS);
    // CZMQ by default installs its own handlers for these two signals, so the client has to be
    // started before this check. With a null new action sigaction only reads the current one.
    for (int sig : {SIGTERM, SIGINT}) {
        struct sigaction action {};
        ASSERT_EQ(sigaction(sig, nullptr, &action), 0);
        EXPECT_EQ(action.sa_handler, SIG_DFL) << sig;
    }
}

TEST_F(Notify, TheThreadFollowsAnOperatorsChanges)
{
    ASSERT_EQ(IKQLAttachAttributeNotifyThread(), 0u);
    // Changes made before the client has started would not reach it, so the test waits for the
    // running loop first.
    ASSERT_TRUE(eventually([] { return __atomic_load_n(&isZloopRunning, __ATOMIC_RELAXED) == 1; }));
    EXPECT_EQ(atomicSwitch(), 0);

    kqlcfg({"set-int", KQL_AGGREGATION_TIMEOUT_KEY, "15"});
    kqlcfg({"set", KQL_AGGREGATION_KEY, "1"});
    // Switch and timer are separate variables and may be seen between their updates, so both are
    // polled together. A timer ID of 0 or more means a timer is set, -1 that there is none.
    EXPECT_TRUE(eventually([] { return atomicSwitch() == 1 && atomicTimer() >= 0; }));
    kqlcfg({"set", KQL_AGGREGATION_KEY, "0"});
    EXPECT_TRUE(eventually([] { return atomicSwitch() == 0 && atomicTimer() == -1; }));
    EXPECT_TRUE(logContains("log aggregation switched on"));
    EXPECT_TRUE(logContains("log aggregation switched off"));

    EXPECT_EQ(IKQLDetachAttributeNotifyThreads(), 0u);
    EXPECT_TRUE(logContains("IKQLAttributeNotifyThreadStop: EXIT sent"));
}

using NotifyDaemon = KqlTest;

TEST_F(NotifyDaemon, AnOperatorsChangeReachesTheRunningDaemonWhichStillStopsCleanly)
{
    // Declared before the daemon and so destroyed after it: the daemon has its bus for as long as
    // it runs.
    PrivateBus bus;
    const std::string log = root().path() + "/kqlmanager.log";
    ChildProcess daemon({kqlmanagerPath()},
                        {"KQL_ROOT=" + root().path(), "KQL_DEBUG_LEVEL=9", "KQL_DEBUG_LOG=" + log,
                         "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()},
                        root().path() + "/kqlmanager.out");
    // Reads the whole file again on each call, because the daemon keeps adding to it.
    auto logHas = [&](const std::string &text) {
        Bytes bytes = readFile(log);
        return std::string(bytes.begin(), bytes.end()).find(text) != std::string::npos;
    };
    ASSERT_TRUE(bus.waitForName("com.zarvane.tamrel.kqlmanager"));
    // The bus name alone does not show that the notification loop is up, so its log line is
    // awaited as well before the change is made.
    ASSERT_TRUE(eventually([&] { return logHas("IKQLAttributeNotifyThreadWorker: event loop starting"); }));

    kqlcfg({"set", KQL_AGGREGATION_KEY, "1"});
    EXPECT_TRUE(eventually([&] { return logHas("log aggregation switched on"); }));

    daemon.signal(SIGTERM);
    // The log is checked only after the exit, when the daemon can add no more lines.
    EXPECT_EQ(daemon.wait(30s), 0);
    EXPECT_TRUE(logHas("IKQLAttributeNotifyThreadStop: EXIT sent"));
    EXPECT_TRUE(logHas("IKQLAttributeNotifyThreadWorker: event loop ended"));
    EXPECT_TRUE(logHas("kqlmanager: stopped"));
}
