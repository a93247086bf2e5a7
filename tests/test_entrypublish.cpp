// Publication of the entry cache on a real private bus: entries made on
// other threads appear as KQLEntry objects with their nine properties, in the
// tree's object manager, with InterfacesAdded; removals and engine-side
// changes are announced; bus clients write through the cache, which may
// refuse; late announcements never contradict the cache; and the tree serves
// a full log of entries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dbus/com/zarvane/tamrel/kqlmanager/KQLEntry/server.hpp"
#include "dbus/kqlentrytree.h"
#include "dbus/kqlserviceloop.h"
#include "dbus/kqlserviceloop.hpp"
#include "platform/datacache.hpp"
#include "platform/onewaychannel.hpp"
#include "records/kqlogsupt.h"
#include "store/kqlfiles.h"
#include "tests/support/store_fixture.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/service_loop.hpp"
#include "tests/support/test_root.hpp"

namespace {

using kqltest::BusClient;
using namespace std::chrono_literals;

const std::string kTree = KQL_ENTRY_TREE;

// Builds the path as the cache and the bus use it. The tests rely on the zero padding too, because
// it puts the paths in the order of their numbers.
std::string entryPath(uint32_t seq)
{
    // Ten digits and the NUL; the largest 32-bit number has exactly ten, so nothing is cut off.
    char digits[11];
    std::snprintf(digits, sizeof digits, "%010u", seq);
    return kTree + "/" + digits;
}

// Derives the values from the number, so a mix-up between two entries shows. For 5 that is Size
// 45, Category 5, Severity 1 and MessageID USR0015. The explicit types matter, because each value
// is stored as the variant alternative of its property.
KQLEntryPropertyMap properties(uint32_t seq)
{
    return {
        {"Size", uint16_t(40 + seq)},
        {"Category", uint16_t(seq % 7)},
        {"SeqNumber", seq},
        {"AgentID", uint16_t(66)},
        {"Severity", uint16_t(seq % 4)},
        {"TlvCount", uint16_t(2)},
        {"MessageID", std::string("USR00") + std::to_string(10 + seq % 90)},
        {"Timestamp", uint64_t(1700000000) + seq},
        {"AdditionalData", std::map<std::string, std::string>{{"Message", "entry " + std::to_string(seq)},
                                                              {"FQDD", "Tamrel.Embedded.1"}}},
    };
}

KQLEntry_gen cached(const std::string &path)
{
    KQLEntry_gen entry;
    // A missing path is reported without ending the test, and the entry is then returned as
    // constructed, so the caller's comparison goes on with that.
    EXPECT_EQ(datacache_kqlentry_get_object(path, entry), DATACACHE_OK) << path;
    return entry;
}

// Reads the a{sv} of the entry interface into an entry; names gets the
// property names seen.
KQLEntry_gen readEntry(sd_bus_message *m, std::set<std::string> &names)
{
    KQLEntry_gen e;
    // Works on the message's read position, which must stand right before the a{sv}. Each
    // container entered is left again, so afterwards the position is just behind the dictionary
    // and the caller can read on.
    kqlbus::check(sd_bus_message_enter_container(m, 'a', "{sv}"), "enter a{sv}");
    // Entering returns a positive number while there is another element and 0 at the end of the
    // array, which ends the loop.
    while (kqlbus::check(sd_bus_message_enter_container(m, 'e', "sv"), "enter {sv}") > 0) {
        const char *name = nullptr;
        kqlbus::check(sd_bus_message_read(m, "s", &name), "read name");
        // The strings sd-bus hands out point into the message, so names and values are copied
        // before anything outlives it.
        std::string n = name;
        names.insert(n);
        uint16_t q = 0;
        uint32_t u = 0;
        uint64_t t = 0;
        const char *s = nullptr;
        if (n == "SeqNumber") {
            kqlbus::check(sd_bus_message_read(m, "v", "u", &u), n.c_str());
            e.seqNumber(u);
        } else if (n == "Timestamp") {
            kqlbus::check(sd_bus_message_read(m, "v", "t", &t), n.c_str());
            e.timestamp(t);
        } else if (n == "MessageID") {
            kqlbus::check(sd_bus_message_read(m, "v", "s", &s), n.c_str());
            e.messageID(s);
        } else if (n == "AdditionalData") {
            KQLEntry_gen::AdditionalData data;
            kqlbus::check(sd_bus_message_enter_container(m, 'v', "a{ss}"), "enter v");
            kqlbus::check(sd_bus_message_enter_container(m, 'a', "{ss}"), "enter a{ss}");
            const char *k = nullptr;
            // Reads one pair per call until the array is used up; both strings are copied into the
            // map. The a{ss} and the variant around it then have to be left separately.
            while (kqlbus::check(sd_bus_message_read(m, "{ss}", &k, &s), "read {ss}") > 0)
                data[k] = s;
            kqlbus::check(sd_bus_message_exit_container(m), "exit a{ss}");
            kqlbus::check(sd_bus_message_exit_container(m), "exit v");
            e.additionalData(data);
        } else {
            // The remaining properties are all 16-bit numbers and share one read. A name not known
            // here fails the test after that read, so a new property has to be added to this
            // function as well as to kNine.
            kqlbus::check(sd_bus_message_read(m, "v", "q", &q), n.c_str());
            if (n == "Size") e.size(q);
            else if (n == "Category") e.category(q);
            else if (n == "AgentID") e.agentID(q);
            else if (n == "Severity") e.severity(q);
            else if (n == "TlvCount") e.tlvCount(q);
            else ADD_FAILURE() << "unexpected property " << n;
        }
        kqlbus::check(sd_bus_message_exit_container(m), "exit {sv}");
    }
    kqlbus::check(sd_bus_message_exit_container(m), "exit a{sv}");
    return e;
}

const std::set<std::string> kNine = {"Size",     "Category",  "SeqNumber",
                                     "AgentID",  "Severity",  "Timestamp",
                                     "MessageID", "TlvCount", "AdditionalData"};

// Reads a{sa{sv}}: the entry interface's properties, skipping the others.
bool readInterfaces(sd_bus_message *m, KQLEntry_gen &entry, std::set<std::string> &names)
{
    bool found = false;
    kqlbus::check(sd_bus_message_enter_container(m, 'a', "{sa{sv}}"), "enter a{sa{sv}}");
    while (kqlbus::check(sd_bus_message_enter_container(m, 'e', "sa{sv}"), "enter {sa{sv}}") > 0) {
        const char *iface = nullptr;
        kqlbus::check(sd_bus_message_read(m, "s", &iface), "read interface");
        // Objects carry standard interfaces too. Those are skipped as a whole, because a container
        // can be left only when its contents have been read or skipped.
        if (std::string(iface) == KQL_ENTRY_INTERFACE) {
            entry = readEntry(m, names);
            found = true;
        } else {
            kqlbus::check(sd_bus_message_skip(m, "a{sv}"), "skip");
        }
        kqlbus::check(sd_bus_message_exit_container(m), "exit {sa{sv}}");
    }
    kqlbus::check(sd_bus_message_exit_container(m), "exit a{sa{sv}}");
    return found;
}

// One object from GetManagedObjects: its values, and the property names actually sent, which tell
// a missing property from one whose value is a default.
struct Managed {
    KQLEntry_gen entry;
    std::set<std::string> names;
};

// Runs a private bus, a client on it and, once a test asks for it, the service loop. The cache is
// changed from the test's threads, the loop announces on the bus, and helpers read back what the
// client received.
class EntryPublication : public kqltest::KqlTest {
protected:
    void SetUp() override
    {
        KqlTest::SetUp();
        // The bus must exist before the client, which connects to it.
        bus_ = std::make_unique<kqltest::PrivateBus>();
        client_ = std::make_unique<BusClient>();
    }
    void TearDown() override
    {
        // Frees a loop thread that a failed test may have left in block(); otherwise stopping the
        // loop would have to wait until that wait of up to 30 seconds ran out.
        release_ = true;
        loop_.reset();
        // Looked at after the loop has ended, so that the log covers everything it did. This makes
        // each test of the fixture also a check that the bus is used on the loop's thread.
        EXPECT_FALSE(logContains("off the service-loop thread")) << "bus touched off the loop";
        client_.reset();
        bus_.reset();
        // Validator and cache belong to the process, not to the fixture, so an entry or a refusing
        // validator left behind would affect the next test.
        datacache_kqlentry_set_validator({});
        datacache_kqlentry_destroy();
        KqlTest::TearDown();
    }
    void subscribe()
    {
        // The namespace match covers the tree's own path, which sends InterfacesAdded and
        // InterfacesRemoved, and the entry paths below it, which send PropertiesChanged.
        client_->subscribe("type='signal',path_namespace='" + kTree + "'");
    }
    void startLoop()
    {
        loop_ = std::make_unique<kqltest::ServiceLoop>();
        // Waits until the service answers on the bus, so that a call made right afterwards does
        // not come too early.
        ASSERT_TRUE(loop_->waitServing(*bus_));
    }
    // Runs fn on a thread of its own (not the loop's) and waits for it.
    static void onOtherThread(const std::function<void()> &fn) { std::thread(fn).join(); }
    // Runs fn on the loop thread and waits until it has run.
    void onLoop(std::function<void()> fn)
    {
        // The job goes through the channel as a bare pointer and is owned by the callback, which
        // puts it in a unique_ptr and so frees it after the run.
        auto *job = new std::function<void()>(std::move(fn));
        // Static because the callback is passed without captures and can reach no local variable.
        // One flag serves all calls, so onLoop must not be used by two threads at once.
        static std::atomic<int> done;
        done = 0;
        ASSERT_EQ(OneWayChannel_Execute(
                      [](void *, void *data, uint32_t) {
                          std::unique_ptr<std::function<void()>> f(
                              static_cast<std::function<void()> *>(data));
                          (*f)();
                          // Set after the job has returned, so the waiting thread may rely on its
                          // effects.
                          done = 1;
                          return 0;
                      },
                      job, sizeof *job, 0),
                  0);
        ASSERT_TRUE(kqltest::eventually([] { return done.load() == 1; }));
    }
    // Holds the loop thread until release() (or the test's end).
    void block()
    {
        // Both flags are reset before the callback is queued; resetting blocked_ later could wipe
        // out the signal from a loop that was quick to run it.
        release_ = false;
        blocked_ = false;
        ASSERT_EQ(OneWayChannel_Execute(
                      [](void *, void *data, uint32_t) {
                          auto *test = static_cast<EntryPublication *>(data);
                          test->blocked_ = true;
                          // Gives up after 30 seconds, so a test that never releases the loop
                          // cannot hang for good.
                          kqltest::eventually([test] { return test->release_.load(); }, 30s);
                          return 0;
                      },
                      this, 0, 0),
                  0);
        // Returns once the loop is really held. Whatever is changed from here on can be announced
        // no earlier than the release.
        ASSERT_TRUE(kqltest::eventually([this] { return blocked_.load(); }));
    }
    void release() { release_ = true; }
    // After this, every announcement made before has reached the client.
    void barrier()
    {
        // The empty job runs behind the announcements queued before it. The Ping's reply then
        // travels on the service's connection behind their signals, so when it arrives they have
        // arrived too, and drain() collects them.
        onLoop([] {});
        auto reply = client_->call(KQL_MANAGER_PATH, "org.freedesktop.DBus.Peer", "Ping", nullptr);
        EXPECT_GE(reply.result, 0);
        client_->drain();
    }
    std::map<std::string, Managed> managedObjects(BusClient &client)
    {
        std::map<std::string, Managed> out;
        auto reply = client.call(kTree.c_str(), "org.freedesktop.DBus.ObjectManager",
                                 "GetManagedObjects", nullptr);
        EXPECT_GE(reply.result, 0) << reply.errorName;
        // After an error there is no body to read. The failed expectation above keeps an empty
        // result from passing for an empty tree.
        if (reply.result < 0)
            return out;
        sd_bus_message *m = reply.message.get();
        kqlbus::check(sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}"), "enter");
        while (kqlbus::check(sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}"), "enter e") > 0) {
            const char *path = nullptr;
            kqlbus::check(sd_bus_message_read(m, "o", &path), "read o");
            Managed managed;
            // Each managed object must carry the entry interface; the path is printed with the
            // failure.
            EXPECT_TRUE(readInterfaces(m, managed.entry, managed.names)) << path;
            out[path] = std::move(managed);
            kqlbus::check(sd_bus_message_exit_container(m), "exit e");
        }
        return out;
    }
    // Paths announced by InterfacesAdded / InterfacesRemoved, in order.
    std::vector<std::string> announced(const char *member)
    {
        std::vector<std::string> paths;
        for (auto &r : client_->named(member)) {
            EXPECT_EQ(r.path, kTree) << "sent by the tree's object manager";
            const char *path = nullptr;
            // The received messages are kept and this function is polled by waitFor, so the read
            // position may be anywhere; rewinding completely makes repeated calls give the same
            // list.
            kqlbus::check(sd_bus_message_rewind(r.message.get(), 1), "rewind");
            kqlbus::check(sd_bus_message_read(r.message.get(), "o", &path), "read o");
            paths.emplace_back(path);
        }
        return paths;
    }
    // (path, property) of every PropertiesChanged of the entry interface.
    std::vector<std::pair<std::string, std::string>> changes()
    {
        // A signal that names two properties gives two pairs, so the size counts changed
        // properties rather than signals. The list of invalidated properties that follows in the
        // signal is not read.
        std::vector<std::pair<std::string, std::string>> out;
        for (auto &r : client_->named("PropertiesChanged")) {
            sd_bus_message *m = r.message.get();
            kqlbus::check(sd_bus_message_rewind(m, 1), "rewind");
            const char *iface = nullptr;
            kqlbus::check(sd_bus_message_read(m, "s", &iface), "read s");
            EXPECT_STREQ(iface, KQL_ENTRY_INTERFACE);
            std::set<std::string> names;
            readEntry(m, names);
            for (const auto &n : names)
                out.emplace_back(r.path, n);
        }
        return out;
    }

    // Destruction runs from the last member to the first, so the loop and the client go before the
    // bus they use, as in TearDown.
    std::unique_ptr<kqltest::PrivateBus> bus_;
    std::unique_ptr<BusClient> client_;
    std::unique_ptr<kqltest::ServiceLoop> loop_;
    // Written by one thread and polled by the other: the loop sets blocked_, the test sets
    // release_. The initial true of release_ means that nothing is held until block() is called.
    std::atomic<bool> blocked_{false};
    std::atomic<bool> release_{true};
};

// Follows three entries through their whole life on the bus: announced, listed, read singly,
// removed one at a time and then as a tree. What the bus shows is compared with the cache at each
// stage.
TEST_F(EntryPublication, EntriesMadeOnAnotherThreadAppearAndDisappear)
{
    // The match is installed before the loop starts, so no announcement can be missed.
    subscribe();
    startLoop();
    onOtherThread([] {
        for (uint32_t seq : {1u, 2u, 3u})
            datacache_kqlentry_create(entryPath(seq), properties(seq));
    });
    ASSERT_TRUE(client_->waitFor([&] { return announced("InterfacesAdded").size() == 3; }));
    EXPECT_EQ(announced("InterfacesAdded"),
              (std::vector<std::string>{entryPath(1), entryPath(2), entryPath(3)}));
    for (auto &r : client_->named("InterfacesAdded")) {
        const char *path = nullptr;
        // announced() has already read the path from this message, so it is rewound; the
        // interfaces follow directly after the path.
        sd_bus_message_rewind(r.message.get(), 1);
        ASSERT_GE(sd_bus_message_read(r.message.get(), "o", &path), 0);
        KQLEntry_gen entry;
        std::set<std::string> names;
        ASSERT_TRUE(readInterfaces(r.message.get(), entry, names));
        EXPECT_EQ(names, kNine);
        // Compares the announced values with the cache, not with the literals they were made from,
        // which would hide a difference between the two.
        EXPECT_EQ(entry, cached(path)) << path;
    }

    auto managed = managedObjects(*client_);
    ASSERT_EQ(managed.size(), 3u);
    for (auto &[path, m] : managed) {
        EXPECT_EQ(m.names, kNine) << path;
        EXPECT_EQ(m.entry, cached(path)) << path;
    }
    auto reply = client_->call(entryPath(2).c_str(), "org.freedesktop.DBus.Properties", "Get", "ss",
                               KQL_ENTRY_INTERFACE, "MessageID");
    ASSERT_GE(reply.result, 0) << reply.errorName;
    const char *id = nullptr;
    ASSERT_GE(sd_bus_message_read(reply.message.get(), "v", "s", &id), 0);
    EXPECT_EQ(std::string(id), cached(entryPath(2)).messageID());

    onOtherThread([] { datacache_kqlentry_remove(entryPath(2)); });
    ASSERT_TRUE(client_->waitFor([&] { return announced("InterfacesRemoved").size() == 1; }));
    EXPECT_EQ(announced("InterfacesRemoved").at(0), entryPath(2));
    std::vector<std::string> removedInterfaces;
    {
        // The call of announced() just above left this message behind its path, so the list of
        // interface names is next and no rewind is needed.
        sd_bus_message *m = client_->named("InterfacesRemoved").at(0).message.get();
        char **list = nullptr;
        ASSERT_GE(sd_bus_message_read_strv(m, &list), 0);
        for (char **i = list; i != nullptr && *i != nullptr; i++) {
            removedInterfaces.emplace_back(*i);
            // sd_bus_message_read_strv allocates the array and each string in it, and both are the
            // caller's to free.
            free(*i);
        }
        free(list);
    }
    EXPECT_EQ(removedInterfaces, std::vector<std::string>{KQL_ENTRY_INTERFACE});
    reply = client_->call(entryPath(2).c_str(), "org.freedesktop.DBus.Properties", "Get", "ss",
                          KQL_ENTRY_INTERFACE, "MessageID");
    EXPECT_LT(reply.result, 0);
    // A removed entry must look like a path that never existed, not like an object without
    // properties.
    EXPECT_EQ(reply.errorName, SD_BUS_ERROR_UNKNOWN_OBJECT);
    EXPECT_EQ(managedObjects(*client_).count(entryPath(2)), 0u);

    // The whole tree at once.
    onOtherThread([] { datacache_kqlentry_remove(kTree + "/"); });
    // Three in total: the received signals add up, so entry 2 from before counts along with
    // entries 1 and 3 removed here.
    ASSERT_TRUE(client_->waitFor([&] { return announced("InterfacesRemoved").size() == 3; }));
    EXPECT_TRUE(managedObjects(*client_).empty());
}

// Changes made inside the process must be announced whether they come from a foreign thread or
// from the loop's own. Severity starts at 5 % 4 = 1 and the ID as USR0015, so both values really
// change.
TEST_F(EntryPublication, EngineSideChangesAreAnnouncedFromAnyThread)
{
    datacache_kqlentry_create(entryPath(5), properties(5));
    subscribe();
    startLoop();
    onOtherThread([] {
        EXPECT_EQ(datacache_kqlentry_set_property(entryPath(5), "Severity", uint16_t{3}), DATACACHE_OK);
    });
    onLoop([] {
        EXPECT_EQ(datacache_kqlentry_set_property(entryPath(5), "MessageID", std::string("RAC1287")),
                  DATACACHE_OK);
    });
    ASSERT_TRUE(client_->waitFor([&] { return changes().size() == 2; }));
    // Two changes have been seen at this point; the barrier gives a surplus third one the time to
    // arrive before the list is compared.
    barrier();
    auto seen = changes();
    // Sorted because the test makes no demand on the order of the two.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {entryPath(5), "MessageID"}, {entryPath(5), "Severity"}}));
    EXPECT_EQ(cached(entryPath(5)).severity(), 3u);
}

TEST_F(EntryPublication, ClientWritesGoThroughTheCacheWhichMayRefuse)
{
    datacache_kqlentry_create(entryPath(7), properties(7));
    subscribe();
    startLoop();
    const std::string path = entryPath(7);
    // The error name of the write's reply, "" when it was taken.
    auto write = [&](const char *property, const char *type, auto... values) {
        kqlbus::ErrorHolder error;
        int r = sd_bus_set_property(client_->get(), KQL_SERVICE_NAME, path.c_str(),
                                    KQL_ENTRY_INTERFACE, property, error.get(), type, values...);
        client_->drain();  // the setter's signal comes before its reply
        return r >= 0 ? std::string() : std::string(error.get()->name ? error.get()->name : "?");
    };

    EXPECT_EQ(write("Severity", "q", uint16_t{1}), "");
    EXPECT_EQ(cached(path).severity(), 1u);
    EXPECT_EQ(changes(), (std::vector<std::pair<std::string, std::string>>{{path, "Severity"}}))
        << "one signal, none from the cache's own notice";
    EXPECT_EQ(write("Severity", "q", uint16_t{1}), "");
    EXPECT_EQ(changes().size(), 1u) << "unchanged value";

    datacache_kqlentry_set_validator([](const std::string &, const std::string &property,
                                        const KQLEntry_gen &, const KQLEntry_gen &, std::string &why) {
        why = "not now";
        return property == "Severity" ? DATACACHE_REFUSED : DATACACHE_OK;
    });
    EXPECT_EQ(write("Severity", "q", uint16_t{2}), SD_BUS_ERROR_INVALID_ARGS)
        << "the writer learns that nothing was stored";
    EXPECT_EQ(cached(path).severity(), 1u);
    EXPECT_EQ(changes().size(), 1u) << "a refused write emits nothing";
    auto reply = client_->call(path.c_str(), "org.freedesktop.DBus.Properties", "Get", "ss",
                               KQL_ENTRY_INTERFACE, "Severity");
    uint16_t severity = 0;
    ASSERT_GE(sd_bus_message_read(reply.message.get(), "v", "q", &severity), 0);
    EXPECT_EQ(severity, 1u);

    EXPECT_EQ(write("AdditionalData", "a{ss}", 1, "Comment", "checked"), "");
    EXPECT_EQ(cached(path).additionalData(),
              (KQLEntry_gen::AdditionalData{{"Comment", "checked"}}));
    EXPECT_EQ(changes().size(), 2u);

    if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0) {
        std::string out;
        int status = kqltest::runCommand(
            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
             "/usr/bin/busctl", "--address=" + bus_->address(), "set-property", KQL_SERVICE_NAME,
             path, KQL_ENTRY_INTERFACE, "MessageID", "s", "LOG007"},
            out);
        EXPECT_NE(status, 0) << out;
        EXPECT_NE(out.find("Access denied"), std::string::npos) << out;
        EXPECT_EQ(cached(path).messageID(), std::get<std::string>(properties(7).at("MessageID")));
    }
    barrier();
    EXPECT_EQ(changes().size(), 2u);
}

// A bus write that would cost an event its place in the log is refused
// with a D-Bus error and changes nothing: the entry's number (its path) is
// its identity, the range walks, the rewrite of event.log and the load key
// on the header fields, and the counter is restored from the EventSeqNumber
// item. Writes that leave the event whole go through. After all of them the
// rewrite from the tree still holds every event, each one sound for the load.
TEST_F(EntryPublication, ClientWritesThatWouldLoseTheEventAreRefused)
{
    for (uint32_t seq : {19u, 20u, 21u}) {
        kqltest::Bytes record = kqltest::eventRecord(seq, "TST001", "event " + std::to_string(seq));
        record.resize(KQL_EVENT_BUF_SIZE);
        uint8_t number[4];
        kql_put_u32(number, seq);
        ASSERT_EQ(KQLOGSUPTAddEventTLV(reinterpret_cast<KQLogEventHeader *>(record.data()),
                                       KQL_EVENT_BUF_SIZE, TLV_TAG_KQL_EventSeqNumber, 4, number),
                  0u);
        ASSERT_EQ(KQL_add_kql_entry(reinterpret_cast<const KQLogEventHeader *>(record.data())), 0u);
    }
    startLoop();
    const std::string path = entryPath(20);
    const KQLEntry_gen original = cached(path);
    struct Write {
        std::vector<std::string> args;  // property, signature, value...
        bool refused;
    };
    const std::vector<Write> writes = {
        {{"SeqNumber", "u", "777777"}, true},
        {{"SeqNumber", "u", "21"}, true},
        {{"SeqNumber", "u", "0"}, true},
        {{"Category", "q", "99"}, true},
        {{"Severity", "q", "9"}, true},
        {{"AgentID", "q", "0"}, true},
        {{"MessageID", "s", "not an id"}, true},
        {{"MessageID", "s", "ABCD12345678"}, true},
        {{"MessageID", "s", ""}, true},
        {{"AdditionalData", "a{ss}", "1", "Comment", "not json"}, true},
        {{"AdditionalData", "a{ss}", "2", "Message", "x", "EvtSeqNum", "4294967290"}, true},
        {{"AdditionalData", "a{ss}", "2", "Message", "x", "evt seq num", "4294967290"}, true},
        {{"AdditionalData", "a{ss}", "1", "Message", std::string(40000, 'm')}, true},
        {{"SeqNumber", "u", "20"}, false},
        {{"Severity", "q", "1"}, false},
        {{"Category", "q", "2"}, false},
        {{"MessageID", "s", "RAC1287"}, false},
        {{"Timestamp", "t", "1800000000"}, false},
        {{"Size", "q", "400"}, false},
        {{"AdditionalData", "a{ss}", "2", "Message", "edited", "EvtSeqNum", "20"}, false},
    };
    for (const Write &w : writes) {
        std::vector<std::string> argv = {"/usr/bin/busctl", "--address=" + bus_->address(),
                                         "set-property", KQL_SERVICE_NAME, path, KQL_ENTRY_INTERFACE};
        argv.insert(argv.end(), w.args.begin(), w.args.end());
        const KQLEntry_gen before = cached(path);
        std::string out;
        int status = kqltest::runCommand(argv, out);
        const std::string what = w.args[0] + " " + w.args.back().substr(0, 20);
        if (w.refused) {
            EXPECT_NE(status, 0) << what << ": " << out;
            EXPECT_NE(out.find("refused"), std::string::npos) << what << ": " << out;
            EXPECT_TRUE(cached(path) == before) << what << " changed the entry";
        } else {
            EXPECT_EQ(status, 0) << what << ": " << out;
        }
    }
    const KQLEntry_gen now = cached(path);
    EXPECT_EQ(now.seqNumber(), 20u);
    EXPECT_EQ(now.severity(), 1u);
    EXPECT_EQ(now.category(), 2u);
    EXPECT_EQ(now.messageID(), "RAC1287");
    EXPECT_EQ(now.timestamp(), 1800000000u);
    EXPECT_EQ(now.additionalData().at("Message"), "edited");
    EXPECT_EQ(now.additionalData().at("EvtSeqNum"), original.additionalData().at("EvtSeqNum"));

    // The rewrite of event.log from the tree, as the archive makes it.
    const std::string file = root().path() + "/event.rewrite";
    {
        FILE *out = std::fopen(file.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(rewriteAllKQLEntriesToFile(19, 21, out), 0u);
        std::fclose(out);
    }
    const std::vector<uint8_t> bytes = kqltest::readFile(file);
    const uint8_t *data = bytes.data();
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    std::vector<uint32_t> kept;
    for (uint32_t offset = 0; offset < size; offset += KQLRecSize(data + offset)) {
        ASSERT_EQ(KQLCheckEventRecord(data, size, offset), KQL_RECORD_SOUND) << "at " << offset;
        kept.push_back(KQLRecSeqNumber(data + offset));
    }
    EXPECT_EQ(kept, (std::vector<uint32_t>{19, 20, 21}));
}

// Announcements that run after the cache changed again follow the cache: an
// addition or change of an entry already gone is skipped, and so is the
// removal of an entry that exists again.
TEST_F(EntryPublication, LateAnnouncementsFollowTheCache)
{
    // Both exist before the loop runs and are therefore not announced as added, which keeps the
    // lists below free of them.
    datacache_kqlentry_create(entryPath(20), properties(20));
    datacache_kqlentry_create(entryPath(30), properties(30));
    subscribe();
    startLoop();

    // With the loop held, the six changes below are complete before the first of their
    // announcements is handled, so each one meets the final state of the cache.
    block();
    onOtherThread([] {
        datacache_kqlentry_create(entryPath(10), properties(10));  // added, then gone
        datacache_kqlentry_remove(entryPath(10));
        datacache_kqlentry_set_property(entryPath(20), "Severity", uint16_t{3});  // changed, then gone
        datacache_kqlentry_remove(entryPath(20));
        datacache_kqlentry_remove(entryPath(30));  // gone, then back
        datacache_kqlentry_create(entryPath(30), properties(30));
    });
    release();
    barrier();

    // The addition of 10 is dropped because the entry is gone by then. Entry 30 was created again
    // and exists, so its addition is announced even though its removal was not.
    EXPECT_EQ(announced("InterfacesAdded"), std::vector<std::string>{entryPath(30)});
    // The removal of 10 goes out although its addition was skipped: a client may hear of the
    // removal of an entry it never knew, but not of an entry that does not exist.
    EXPECT_EQ(announced("InterfacesRemoved"),
              (std::vector<std::string>{entryPath(10), entryPath(20)}));
    EXPECT_TRUE(changes().empty());
    EXPECT_TRUE(logContains(entryPath(10) + " already gone, InterfacesAdded skipped"));
    EXPECT_TRUE(logContains(entryPath(20) + " already gone, PropertiesChanged skipped"));
    EXPECT_TRUE(logContains(entryPath(30) + " exists again, InterfacesRemoved skipped"));
    EXPECT_TRUE(logContains(" l8 KQLEntryPublication: "));
    auto managed = managedObjects(*client_);
    EXPECT_EQ(managed.size(), 1u);
    EXPECT_EQ(managed.count(entryPath(30)), 1u);
}

// Entries made while no loop serves are not announced but are served as soon
// as a loop starts; when it ends they stay in the cache.
TEST_F(EntryPublication, TheTreeIsServedFromTheCacheWheneverALoopRuns)
{
    datacache_kqlentry_create(entryPath(1), properties(1));
    // Cache paths that are no entry objects of the tree are left out.
    for (const std::string &other : {kTree + "X/0000000001", entryPath(1) + "/deeper",
                                     kTree + "/not-a-bus-path", std::string("relative")})
        datacache_kqlentry_create(other, properties(9));
    startLoop();
    auto managed = managedObjects(*client_);
    // The four extra paths stay out for different reasons: a tree name that merely starts the
    // same, a level too deep, hyphens that an object path may not contain, and no leading slash.
    EXPECT_EQ(managed.size(), 1u);
    for (const auto &other : {entryPath(1) + "/deeper", kTree + "X/0000000001"}) {
        auto reply = client_->call(other.c_str(), "org.freedesktop.DBus.Properties", "GetAll", "s",
                                   KQL_ENTRY_INTERFACE);
        EXPECT_EQ(reply.errorName, SD_BUS_ERROR_UNKNOWN_OBJECT) << other;
    }
    loop_->stop();
    // Bytes that are no text must not break the listing of the whole tree.
    auto binary = properties(2);
    // D-Bus strings must be valid UTF-8, and one bad value would spoil the reply that lists the
    // whole tree. The byte FF is to arrive as the replacement character EF BF BD, while 01 is
    // valid and stays.
    binary["AdditionalData"] = std::map<std::string, std::string>{{"RawEventData", "\xFF\x01"}};
    datacache_kqlentry_create(entryPath(2), binary);
    // The first entry, the four odd paths and this one. The cache keeps paths that the bus does
    // not show, and stopping the loop has removed none.
    EXPECT_EQ(datacache_kqlentry_count(), 6u);
    startLoop();
    managed = managedObjects(*client_);
    ASSERT_EQ(managed.size(), 2u);
    EXPECT_EQ(managed.at(entryPath(2)).entry.additionalData().at("RawEventData"), "\xEF\xBF\xBD\x01");
    loop_->stop();
    EXPECT_EQ(datacache_kqlentry_count(), 6u) << "the bus objects were views only";
}

// A full log: every entry is served, without one registration per entry.
TEST_F(EntryPublication, ServesAFullLogOf6144Entries)
{
    // The loop serves before the entries are made, so the listing is asked for while their
    // announcements may still be under way; it has to be complete all the same.
    startLoop();
    constexpr uint32_t kEntries = 6144;
    onOtherThread([] {
        for (uint32_t seq = 1; seq <= kEntries; seq++)
            datacache_kqlentry_create(entryPath(seq), properties(seq));
    });
    auto managed = managedObjects(*client_);
    ASSERT_EQ(managed.size(), kEntries);
    // The first, a middle and the last entry stand for the rest, to spare comparing all of them in
    // detail.
    for (uint32_t seq : {1u, 3072u, kEntries}) {
        auto &m = managed.at(entryPath(seq));
        EXPECT_EQ(m.names, kNine);
        EXPECT_EQ(m.entry, cached(entryPath(seq)));
    }
}

// The bus library's own GetManagedObjects of the entry tree, served in this
// process on a connection of its own from the same cache: the reference
// that the service's reply must equal.
class ReferenceTree {
public:
    ReferenceTree()
    {
        sd_bus *bus = nullptr;
        kqlbus::check(sd_bus_open_system(&bus), "sd_bus_open_system");
        bus_ = kqlbus::Bus(bus);
        kqlbus::check(sd_bus_request_name(bus_.get(), kName, 0), "sd_bus_request_name");
        tree_ = std::make_unique<sdbusplus::server::com::zarvane::tamrel::kqlmanager::KQLEntryTree>(
            bus_.get(), kTree);
        thread_ = std::thread([this] {
            while (!stop_) {
                if (sd_bus_process(bus_.get(), nullptr) == 0)
                    sd_bus_wait(bus_.get(), 20000);
            }
        });
    }
    ~ReferenceTree()
    {
        stop_ = true;
        thread_.join();
    }
    static constexpr const char *kName = "com.zarvane.tamrel.kqlreference";

private:
    kqlbus::Bus bus_;
    std::unique_ptr<sdbusplus::server::com::zarvane::tamrel::kqlmanager::KQLEntryTree> tree_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The body of a reply as text: every value with its type, in order.
std::string bodyText(sd_bus_message *m)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    kqlbus::check(sd_bus_message_rewind(m, 1), "rewind");
    kqlbus::check(sd_bus_message_dump(m, f, 0), "sd_bus_message_dump");
    std::fclose(f);
    std::string out(text, size);
    std::free(text);
    return out;
}

}  // namespace

// GetManagedObjects of a full log is built a slice per loop turn, so that
// the loop answers other calls meanwhile, and the reply is the one the bus
// library's own object manager gives for the same entries.
TEST_F(EntryPublication, GetManagedObjectsOfAFullLogIsBuiltInSlicesWithTheLibrarysReply)
{
    startLoop();
    constexpr uint32_t kEntries = 6144;
    onOtherThread([] {
        for (uint32_t seq = 1; seq <= kEntries; seq++) {
            auto entry = properties(seq);
            if (seq % 3 == 0)
                entry["AdditionalData"] = std::map<std::string, std::string>{
                    {"Comment", "[\"2026-03-05T14:07:09+0100\",\"root\",\"fan replaced\"]"},
                    {"Message", "entry " + std::to_string(seq)},
                    {"RawEventData", "\xFF\x01"}};
            datacache_kqlentry_create(entryPath(seq), entry);
        }
        // Not of the tree's ten-digit form, but an object below it all the same.
        datacache_kqlentry_create(kTree + "/extra", properties(7));
    });

    // Sent together on one connection: the Ping, made after the listing, is
    // answered first.
    std::vector<std::string> order;
    kqlbus::Message listing;
    auto onReply = [](sd_bus_message *m, void *userdata, sd_bus_error *) {
        static_cast<std::vector<std::string> *>(userdata)->push_back(
            sd_bus_message_get_signature(m, 1) == std::string("a{oa{sa{sv}}}") ? "listing" : "ping");
        return 0;
    };
    kqlbus::check(sd_bus_call_method_async(client_->get(), nullptr, KQL_SERVICE_NAME, kTree.c_str(),
                                           "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", onReply,
                                           &order, nullptr),
                  "GetManagedObjects");
    kqlbus::check(sd_bus_call_method_async(client_->get(), nullptr, KQL_SERVICE_NAME, KQL_MANAGER_PATH,
                                           "org.freedesktop.DBus.Peer", "Ping", onReply, &order, nullptr),
                  "Ping");
    ASSERT_TRUE(client_->waitFor([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"ping", "listing"}));

    ReferenceTree reference;
    auto ours = client_->call(kTree.c_str(), "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr);
    ASSERT_GE(ours.result, 0) << ours.errorName;
    BusClient asker;
    kqlbus::ErrorHolder error;
    kqlbus::Message theirs;
    ASSERT_GE(sd_bus_call_method(asker.get(), ReferenceTree::kName, kTree.c_str(), "org.freedesktop.DBus.ObjectManager",
                                 "GetManagedObjects", error.get(), theirs.out(), nullptr),
              0)
        << error.get()->name;
    const std::string expected = bodyText(theirs.get());
    EXPECT_EQ(bodyText(ours.message.get()), expected);
    EXPECT_NE(expected.find(kTree + "/extra"), std::string::npos);
    EXPECT_EQ(managedObjects(*client_).size(), kEntries + 1);
}

TEST_F(EntryPublication, ALongRemovalIsAnnouncedWholeAndInOrderOverSeveralTurns)
{
    // A clear's removal is announced a part per loop turn: no path may be
    // lost or reordered between the parts.
    subscribe();
    startLoop();
    std::vector<std::string> expected;
    for (uint32_t seq = 1; seq <= 130; seq++)
        expected.push_back(entryPath(seq));
    onOtherThread([] {
        for (uint32_t seq = 1; seq <= 130; seq++)
            datacache_kqlentry_create(entryPath(seq), properties(seq));
    });
    ASSERT_TRUE(client_->waitFor([&] { return announced("InterfacesAdded").size() == 130; }));
    onOtherThread([] { datacache_kqlentry_remove(kTree + "/"); });
    ASSERT_TRUE(client_->waitFor([&] { return announced("InterfacesRemoved").size() == 130; }));
    // Compares the whole list, so a lost, doubled or swapped path at a boundary between two parts
    // shows. The padded numbers make the ascending order of the paths the order of their creation.
    EXPECT_EQ(announced("InterfacesRemoved"), expected);
    EXPECT_TRUE(managedObjects(*client_).empty());
}

namespace {

// What a monitor of the bus saw, in the order the bus handled it.
struct Seen {
    uint8_t type;
    std::string sender, destination, member;
    // A sender numbers its messages with cookies, and a reply carries the cookie of the call it
    // answers; this is how a call is paired with its reply below.
    uint64_t cookie, replyCookie;
    std::string removedPath;  // the object path an InterfacesRemoved names
};

// A monitor connection of the private bus; read() takes what has come.
class Monitor {
public:
    // Becomes a monitor through the bus daemon's own method. The empty list of match rules asks
    // for all messages, and from then on the connection can listen but no longer send, which is
    // why the tests keep an ordinary client beside it.
    Monitor()
    {
        const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        sd_bus *bus = nullptr;
        kqlbus::check(sd_bus_new(&bus), "sd_bus_new");
        bus_ = kqlbus::Bus(bus);
        kqlbus::check(sd_bus_set_monitor(bus, 1), "sd_bus_set_monitor");
        kqlbus::check(sd_bus_set_address(bus, address != nullptr ? address : ""), "address");
        kqlbus::check(sd_bus_set_bus_client(bus, 1), "bus client");
        kqlbus::check(sd_bus_start(bus), "sd_bus_start");
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.Monitoring", "BecomeMonitor", &error,
                                   nullptr, "asu", 0, uint32_t{0});
        sd_bus_error_free(&error);
        kqlbus::check(r, "BecomeMonitor");
    }
    // Reads until nothing came for `quiet`.
    void read(std::chrono::milliseconds quiet)
    {
        for (;;) {
            sd_bus_message *raw = nullptr;
            int r = sd_bus_process(bus_.get(), &raw);
            ASSERT_GE(r, 0);
            // Processing may do internal work without yielding a message, so the wait comes only
            // when it reports nothing to do. sd_bus_wait counts in microseconds, hence the factor
            // 1000, and returns 0 when the time runs out.
            if (raw == nullptr) {
                if (r == 0 && sd_bus_wait(bus_.get(), quiet.count() * 1000) == 0)
                    return;
                continue;
            }
            kqlbus::Message m(raw);
            // Zeroed because the cookie calls below leave their target alone when the message has
            // no such field; a reply cookie of 0 then means that this is no reply.
            Seen s{};
            sd_bus_message_get_type(raw, &s.type);
            // The header getters return null for absent fields, for instance the destination of a
            // broadcast signal, and a std::string may not be built from null.
            auto text = [](const char *t) { return std::string(t != nullptr ? t : ""); };
            s.sender = text(sd_bus_message_get_sender(raw));
            s.destination = text(sd_bus_message_get_destination(raw));
            s.member = text(sd_bus_message_get_member(raw));
            sd_bus_message_get_cookie(raw, &s.cookie);
            sd_bus_message_get_reply_cookie(raw, &s.replyCookie);
            const char *path = nullptr;
            if (s.member == "InterfacesRemoved" && sd_bus_message_read(raw, "o", &path) > 0)
                s.removedPath = path;
            seen.push_back(std::move(s));
        }
    }
    std::vector<Seen> seen;

private:
    kqlbus::Bus bus_;
};

}  // namespace

// Removals are announced a batch at a time, and a batch goes out only once
// the bus has answered a call sent after the one before: the bus daemon
// never holds more than one batch of them ahead of a reply to a caller.
TEST_F(EntryPublication, RemovalsGoOutABatchAtATimeOnceTheBusHasCaughtUp)
{
    // A multiple of the batch size of 50, so there are 14 full batches and no shorter one at the
    // end.
    constexpr uint32_t kEntries = 700;
    // Two ways of removing the same entries, by tree prefix and by number range; both must keep to
    // the same pacing.
    struct Case {
        const char *name;
        std::function<void(EntryPublication &)> remove;
    };
    const Case cases[] = {
        {"a clear on another thread",
         [](EntryPublication &) { onOtherThread([] { datacache_kqlentry_remove(kTree + "/"); }); }},
        {"an archive's bulk removal on the loop",
         [](EntryPublication &) { onOtherThread([] { bulkRemoveKQLEntries(1, kEntries); }); }},
    };
    startLoop();
    subscribe();
    // The monitor sees senders under their unique names, so the service's well-known name has to
    // be resolved first.
    kqlbus::Message owner;
    ASSERT_GE(sd_bus_call_method(client_->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "GetNameOwner", nullptr, owner.out(), "s",
                                 KQL_SERVICE_NAME),
              0);
    const char *unique = nullptr;
    ASSERT_GE(sd_bus_message_read(owner.get(), "s", &unique), 0);
    const std::string service = unique;

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with an empty list, as the counts below expect exactly one case's
        // signals.
        client_->received.clear();
        onOtherThread([] {
            for (uint32_t seq = 1; seq <= kEntries; seq++)
                datacache_kqlentry_create(entryPath(seq), properties(seq));
        });
        // The additions must be through before the monitor connects, so that it records the
        // traffic of the removal.
        ASSERT_TRUE(client_->waitFor([&] { return announced("InterfacesAdded").size() == kEntries; }));
        Monitor monitor;
        c.remove(*this);
        ASSERT_TRUE(client_->waitFor([&] { return announced("InterfacesRemoved").size() == kEntries; }));
        // The client has all removals by now, but the call that follows the last batch and its
        // answer may still be on the way; 300 ms without traffic is taken as the end.
        monitor.read(300ms);

        std::vector<std::string> removed;
        // run counts the removals since the last call to the bus, and pendingCall holds the cookie
        // of a call not yet answered. While it is set, no removal may be seen.
        size_t run = 0, batches = 0;
        std::optional<uint64_t> pendingCall;
        for (const Seen &s : monitor.seen) {
            if (s.type == SD_BUS_MESSAGE_SIGNAL && s.sender == service && !s.removedPath.empty()) {
                EXPECT_FALSE(pendingCall) << "a removal went out before the bus answered";
                removed.push_back(s.removedPath);
                run++;
            } else if (s.type == SD_BUS_MESSAGE_METHOD_CALL && s.sender == service &&
                       s.destination == "org.freedesktop.DBus") {
                // A call closes a batch, which must hold 1 to 50 removals; a call with none before
                // it would mean pointless waiting.
                EXPECT_LE(run, 50u);
                EXPECT_GT(run, 0u);
                run = 0;
                batches++;
                pendingCall = s.cookie;
            } else if (pendingCall && s.destination == service && s.replyCookie == *pendingCall) {
                // The answer, found by its destination and reply cookie, lets the next batch go
                // out.
                pendingCall.reset();
            }
        }
        EXPECT_EQ(run, 0u) << "the last batch is followed by its call";
        // 14 batches of at most 50 that add up to 700 removals can only be full ones.
        EXPECT_EQ(batches, kEntries / 50);
        std::vector<std::string> expected;
        for (uint32_t seq = 1; seq <= kEntries; seq++)
            expected.push_back(entryPath(seq));
        EXPECT_EQ(removed, expected);
        EXPECT_TRUE(managedObjects(*client_).empty());
    }
}
