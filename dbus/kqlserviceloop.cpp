// The service loop: connects to the system bus, owns the well-known name and
// the manager object, serves the bus from an sd-event loop on the calling
// thread, and emits the signals that other threads post to it.
#include "dbus/kqlserviceloop.hpp"

#include <signal.h>
#include <sys/signalfd.h>

#include <systemd/sd-daemon.h>
#include <systemd/sd-event.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "dbus/kqlentrypublish.hpp"
#include "dbus/sdbus/bus.hpp"
#include "engine/ikqlglobals.h"
#include "engine/ikqlthreads.h"
#include "platform/dlog.h"
#include "platform/onewaychannel.hpp"
#include "platform/sm.h"
#include "records/kqlitemtext.hpp"
#include "records/kqlogsupt.h"
#include "side/kqlidentity.h"

namespace {

// Service state. The two pointers are written by the loop thread only.
std::atomic<kqldbusmodel::KQLInterface *> gManager{nullptr};
std::atomic<sd_event *> gEvent{nullptr};
std::atomic<bool> gRunning{false};
std::mutex gSendMutex;

// How the last loop ended: 0 for a stop that was asked for (the stop call,
// SIGTERM, SIGINT), 1 for a failure to start or to serve. The daemon makes
// it its exit status, so that the service manager restarts it on failure.
std::atomic<int> gLoopStatus{0};
std::mutex gFailureMutex;
std::string gFailure;  // what ended the loop, for the service manager

void notify(const char *state);

// Ends the loop as failed: the first failure is the one reported.
void failLoop(const std::string &what)
{
    {
        std::lock_guard<std::mutex> lock(gFailureMutex);
        if (gLoopStatus.exchange(1) == 0)
            gFailure = what;
    }
    gRunning = false;
    if (sd_event *event = gEvent.load())
        sd_event_exit(event, 1);
}

constexpr uint16_t kSignalHeaderSize = KQL_HDR_LEN;

// The request that send_dbus_signal posts to the loop.
struct SignalPacket {
    uint32_t operation;
    uint16_t filterActions;
    uint16_t eventID;
    int64_t timezone;
    uint16_t size;
    uint16_t category;
    uint32_t seqNumber;
    uint16_t agentID;
    uint16_t severity;
    uint64_t timestamp;
    std::string messageID;
    KQLItemMap items;
    uint32_t archiveNumber;
};

// Packets the loop has emitted, handed back to be destroyed by the next
// sender. A packet's item map is built on the sending thread, in that
// thread's allocator arena; freed on the loop thread, its many small pieces
// had the loop and the sender contend for that arena's lock on every event.
// At most kMaxSpent wait here; beyond that the loop frees them itself.
constexpr size_t kMaxSpent = 64;
std::mutex gSpentMutex;
std::vector<std::unique_ptr<SignalPacket>> gSpent;

// Loop thread: hands an emitted packet back, or frees it when too many wait.
void retirePacket(std::unique_ptr<SignalPacket> packet)
{
    try {
        std::lock_guard<std::mutex> lock(gSpentMutex);
        if (gSpent.size() < kMaxSpent)
            gSpent.push_back(std::move(packet));
    } catch (const std::exception &) {
        // No room to hand it back: freed here below.
    }
}

// Sending thread: destroys the packets the loop has handed back.
void freeSpentPackets()
{
    thread_local std::vector<std::unique_ptr<SignalPacket>> spent;
    {
        std::lock_guard<std::mutex> lock(gSpentMutex);
        spent.swap(gSpent);
    }
    spent.clear();
}

// Announcements made before the bus is first served: the commands that the
// worker handles while the daemon connects (the spool's among them) are
// announced once the manager object exists, in the order they were made,
// ahead of everything posted after. They wait here, under the send mutex,
// until the first loop serves; once a loop has stopped, announcements
// without a manager object are dropped again. At most kMaxHeld packets and
// kMaxHeldBytes of their records wait; beyond that they are dropped, and
// counted.
constexpr size_t kMaxHeld = 4096;
constexpr size_t kMaxHeldBytes = 4u << 20;
std::vector<std::unique_ptr<SignalPacket>> gHeld;  // under gSendMutex
size_t gHeldBytes = 0;                              // under gSendMutex
std::atomic<size_t> gHeldDropped{0};
// True until a loop has served and stopped; false while the hold is full,
// so that senders skip building what would be dropped.
std::atomic<bool> gHolding{true};
std::atomic<bool> gHoldFull{false};

// Sending thread, under the send mutex, with no manager object: keeps the
// packet for the first loop, or drops it.
void holdPacket(std::unique_ptr<SignalPacket> packet, size_t bytes)
{
    if (!gHolding || gHeld.size() >= kMaxHeld || gHeldBytes + bytes > kMaxHeldBytes) {
        if (gHolding && gHeldDropped.fetch_add(1) == 0)
            KQLLOG(DLOG_RESULT, "send_dbus_signal: %zu announcements wait for the bus to be served; "
                                "later ones are dropped", gHeld.size());
        gHoldFull = gHolding.load();
        return;
    }
    gHeld.push_back(std::move(packet));
    gHeldBytes += bytes;
}

int _apply_dbus_signal(void *, void *data, uint32_t);

// Loop thread, under the send mutex, once the manager object is recorded:
// posts what waited, oldest first.
void postHeldPackets()
{
    if (gHeldDropped != 0)
        KQLLOG(DLOG_ERROR, "KQL_dbus_main_loop: %zu announcements made before the bus was served "
                           "were dropped beyond the bound", gHeldDropped.load());
    if (!gHeld.empty())
        KQLLOG(DLOG_RESULT, "KQL_dbus_main_loop: %zu announcements made before the bus was served "
                            "go out now", gHeld.size());
    for (std::unique_ptr<SignalPacket> &packet : gHeld) {
        int32_t rc = OneWayChannel_Execute(_apply_dbus_signal, packet.get(), sizeof *packet, 0);
        if (rc == 0)
            packet.release();
        else
            KQLLOG(DLOG_ERROR, "KQL_dbus_main_loop: held announcement not posted, rc=%d", rc);
    }
    gHeld.clear();
    gHeldBytes = 0;
    gHeldDropped = 0;
    gHoldFull = false;
}

// The first loop has ended (or failed to serve): nothing waits any more.
void endHold()
{
    std::lock_guard<std::mutex> lock(gSendMutex);
    gHolding = false;
    gHoldFull = false;
    gHeld.clear();
    gHeldBytes = 0;
}

// The calling thread's signals held back until the rows of its pass are
// written (KQLHoldSignals), oldest first.
thread_local bool tHoldingForRows = false;
thread_local std::vector<std::unique_ptr<SignalPacket>> tHeldForRows;

// Under the send mutex: hands a packet to the loop (the channel owns it once
// it accepts it), or keeps it for the first loop while none serves.
void postPacket(std::unique_ptr<SignalPacket> packet, size_t bytes)
{
    if (gManager.load() == nullptr) {
        holdPacket(std::move(packet), bytes);
        return;
    }
    int32_t rc = OneWayChannel_Execute(_apply_dbus_signal, packet.get(), sizeof *packet, 0);
    if (rc == 0)
        packet.release();
    else
        KQLLOG(DLOG_ERROR, "_send_dbus_signal: OneWayChannel_Execute failed rc=%d", rc);
}

// The C library's timezone after tzset. tzset replaces the library's zone
// state, and timezone is a plain global: callers are serialised here.
// Without TZ, tzset looks at /etc/localtime anew on every call; it runs
// when TZ changes and otherwise at most once a second, so that a changed
// zone is followed without a system call per event.
long currentTimezone()
{
    using Clock = std::chrono::steady_clock;
    static std::mutex zoneMutex;
    static bool set = false;
    static std::string lastTz;
    static Clock::time_point setAt;
    const char *tz = std::getenv("TZ");
    const std::string tzText = tz != nullptr ? std::string(1, '=') + tz : std::string();
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(zoneMutex);
    if (!set || tzText != lastTz || now - setAt >= std::chrono::seconds(1)) {
        tzset();
        set = true;
        lastTz = tzText;
        setAt = now;
    }
    return timezone;
}

bool needsRecord(uint32_t operation)
{
    switch (operation) {
    case KQL_SIGNAL_EVENT_ADDED:
    case KQL_SIGNAL_COMMENT_ADDED:
    case KQL_SIGNAL_PREVIOUS_SEQUENCE:
    case KQL_SIGNAL_PRE_HANDLING:
    case KQL_SIGNAL_SNMP_TEST_TRAP:
        return true;
    default:
        return false;
    }
}

// Tells the service manager why the loop failed; nothing after a stop.
void notifyFailure()
{
    std::lock_guard<std::mutex> lock(gFailureMutex);
    if (gLoopStatus != 0)
        notify(("STATUS=kqlmanager failed: " + gFailure).c_str());
}

void exitLoop()
{
    gRunning = false;
    if (sd_event *event = gEvent.load())
        sd_event_exit(event, 0);
}

// A stop asked for: the loop goes on serving while the worker handles or
// spools what is queued (engine/ikqlthreads.h), so that the replies and
// signals of those commands still go out, and ends when the worker is done
// or after a bound. A second request ends it at once.
constexpr uint64_t kStopBoundUs = (KQL_STOP_DRAIN_MS + 3000) * 1000ull;
std::atomic<bool> gStopping{false};
kqlbus::EventSource gStopTimer;  // loop thread only

int onWorkerStopped(void *, void *, uint32_t)
{
    KQLLOG(DLOG_RESULT, "KQL_dbus_main_loop: the worker has ended its work");
    exitLoop();
    return 0;
}

int onStopBound(sd_event_source *, uint64_t, void *)
{
    KQLLOG(DLOG_ERROR, "KQL_dbus_main_loop: the worker has not ended its work within %llu ms; the "
                       "loop ends",
           static_cast<unsigned long long>(kStopBoundUs / 1000));
    exitLoop();
    return 0;
}

void beginStop()
{
    if (gStopping.exchange(true)) {
        exitLoop();
        return;
    }
    if (kqldbusmodel::KQLInterface *manager = gManager.load())
        manager->stopTakingWork();
    sd_event *event = gEvent.load();
    if (event == nullptr || IKQLBeginStop(onWorkerStopped) == 0) {
        exitLoop();
        return;
    }
    notify("STATUS=kqlmanager is storing the queued commands.");
    uint64_t now = 0;
    sd_event_now(event, CLOCK_MONOTONIC, &now);
    if (sd_event_add_time(event, gStopTimer.out(), CLOCK_MONOTONIC, now + kStopBoundUs, 1000,
                          onStopBound, nullptr) < 0) {
        KQLLOG(DLOG_ERROR, "KQL_dbus_main_loop: no timer for the stop's bound; the loop ends");
        exitLoop();
    }
}

int onTerminationSignal(sd_event_source *, const struct signalfd_siginfo *info, void *)
{
    KQLLOG(DLOG_RESULT, "Received signal %d, initiating graceful shutdown",
           static_cast<int>(info->ssi_signo));
    beginStop();
    return 0;
}

// The bus library reports a lost connection as a local signal; without an
// exit here the loop would wait for ever on a dead connection.
int onBusMessage(sd_bus_message *m, void *, sd_bus_error *)
{
    if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected") > 0) {
        KQLLOG(DLOG_ERROR, "KQL_dbus_main_loop: bus connection lost");
        failLoop("the bus connection was lost");
    }
    return 0;
}

// The name was taken by another connection (the service allows replacement)
// or released by the bus: the service can no longer be reached, so it ends
// as failed instead of running on unseen.
void onNameGone(const std::string &newOwner)
{
    if (!gRunning)
        return;
    if (newOwner.empty())
        KQLLOG(DLOG_ERROR, "KQL_dbus_main_loop: lost the bus name %s", KQL_SERVICE_NAME);
    else
        KQLLOG(DLOG_ERROR, "KQL_dbus_main_loop: lost the bus name %s to %s", KQL_SERVICE_NAME,
               newOwner.c_str());
    failLoop(newOwner.empty() ? std::string("lost the bus name")
                              : "lost the bus name to " + newOwner);
}

// NameLost comes to the owner alone; NameOwnerChanged names the new owner,
// and tells of every connection that closes (its unique name loses its
// owner), whose waiting long calls the manager then drops.
int onNameLost(sd_bus_message *m, void *, sd_bus_error *)
{
    const char *name = nullptr;
    if (sd_bus_message_read(m, "s", &name) >= 0 && name != nullptr &&
        std::strcmp(name, KQL_SERVICE_NAME) == 0)
        onNameGone("");
    return 0;
}

int onNameOwnerChanged(sd_bus_message *m, void *, sd_bus_error *)
{
    const char *name = nullptr;
    const char *oldOwner = nullptr;
    const char *newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0 || name == nullptr)
        return 0;
    if (name[0] == ':' && (newOwner == nullptr || newOwner[0] == '\0')) {
        if (kqldbusmodel::KQLInterface *manager = gManager.load())
            manager->connectionClosed(name);
        return 0;
    }
    if (std::strcmp(name, KQL_SERVICE_NAME) != 0)
        return 0;
    const char *self = nullptr;
    if (sd_bus_get_unique_name(sd_bus_message_get_bus(m), &self) < 0 || self == nullptr)
        return 0;
    if (oldOwner != nullptr && std::strcmp(oldOwner, self) == 0 &&
        (newOwner == nullptr || std::strcmp(newOwner, self) != 0))
        onNameGone(newOwner != nullptr ? newOwner : "");
    return 0;
}

void addSignalSource(sd_event *event, kqlbus::EventSource &source, int signo, const char *name)
{
    int r = sd_event_add_signal(event, source.out(), signo, onTerminationSignal, nullptr);
    if (r < 0)
        KQLLOG(DLOG_ERROR, "KQL_dbus_main_loop: Failed to register %s handler: %s", name,
               std::strerror(-r));
    else
        KQLLOG(DLOG_RESULT, "KQL_dbus_main_loop: %s handler registered", name);
}

void notify(const char *state)
{
    int r = sd_notify(0, state);
    if (r < 0)
        KQLLOG(DLOG_PROGRESS, "KQL_dbus_main_loop: sd_notify(%s) failed: %s", state,
               std::strerror(-r));
}

// Emits through the manager object on the loop thread; a failure is logged.
template <typename Emit>
void emitSignal(const char *helper, Emit &&emit)
{
    kqldbusmodel::KQLInterface *manager = gManager.load();
    if (manager == nullptr)
        return;
    try {
        emit(*manager);
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "%s: %s", helper, e.what());
    }
}

int _apply_dbus_signal(void *, void *data, uint32_t)
{
    std::unique_ptr<SignalPacket> packet(static_cast<SignalPacket *>(data));
    if (!packet)
        return 0;
    if (gManager.load() == nullptr)
        return 0;
    const SignalPacket &p = *packet;
    const uint64_t timezone = static_cast<uint64_t>(p.timezone);
    switch (p.operation) {
    case KQL_SIGNAL_EVENT_ADDED:
        kqldbusmodel::addKqlEntryEvent(p.filterActions, p.eventID, timezone, p.size, p.category,
                                       p.seqNumber, p.agentID, p.severity, p.timestamp,
                                       p.messageID, p.items);
        break;
    case KQL_SIGNAL_COMMENT_ADDED:
        kqldbusmodel::addKqlEntryEventComment(p.size, p.category, p.seqNumber, p.agentID,
                                              p.severity, p.timestamp, p.messageID, p.items);
        break;
    case KQL_SIGNAL_ARCHIVE_ADDED:
        kqldbusmodel::addKqlEventArchive(p.archiveNumber);
        break;
    case KQL_SIGNAL_PREVIOUS_SEQUENCE:
        kqldbusmodel::addKqlEventPreviousSequenceLogs(p.size, p.category, p.seqNumber, p.agentID,
                                                      p.severity, p.timestamp, p.messageID,
                                                      p.items);
        break;
    case KQL_SIGNAL_PRE_HANDLING:
        kqldbusmodel::addKqlEventPreHandling(p.filterActions, p.eventID, timezone, p.size,
                                             p.category, p.seqNumber, p.agentID, p.severity,
                                             p.timestamp, p.messageID, p.items);
        break;
    case KQL_SIGNAL_SNMP_TEST_TRAP:
        kqldbusmodel::addKqlEventSNMPTestTrap(p.filterActions, p.eventID, timezone, p.size,
                                              p.category, p.seqNumber, p.agentID, p.severity,
                                              p.timestamp, p.messageID, p.items);
        break;
    default:
        KQLLOG(DLOG_ERROR, "_apply_dbus_signal: Unknown operation %d", static_cast<int>(p.operation));
        break;
    }
    retirePacket(std::move(packet));
    return 0;
}

void traceRecord(const KQLogEventHeader *record, uint16_t filterActions, uint32_t eventID,
                 long timezone)
{
    if (!dlog_enabled(DLOG_TRACE))
        return;
    char messageID[KQL_MSGID_FIELD_LEN + 1];
    KQLRecCopyMessageID(record, messageID);
    KQLLOG(DLOG_TRACE, "filterActions = %d", static_cast<int>(filterActions));
    KQLLOG(DLOG_TRACE, "eventID = %d", static_cast<int>(eventID & 0xFFFF));
    KQLLOG(DLOG_TRACE, "timezone = %ld", timezone);
    KQLLOG(DLOG_TRACE, "size = %u", KQLRecSize(record));
    KQLLOG(DLOG_TRACE, "category = %u", KQLRecCategory(record));
    KQLLOG(DLOG_TRACE, "seqNumber = %u", KQLRecSeqNumber(record));
    KQLLOG(DLOG_TRACE, "agentID = %u", KQLRecAgentID(record));
    KQLLOG(DLOG_TRACE, "severity = %u", KQLRecSeverity(record));
    KQLLOG(DLOG_TRACE, "timestamp = %lld", static_cast<long long>(KQLRecTimestamp(record)));
    KQLLOG(DLOG_TRACE, "messageID = %s", messageID);
    KQLLOG(DLOG_TRACE, "tlvCount = %u", KQLRecTlvCount(record));
    const auto *bytes = reinterpret_cast<const uint8_t *>(record);
    KQLItemIter it;
    KQLItemIterInit(&it, record);
    uint32_t offset = 0;
    while (KQLItemIterNext(&it, &offset))
        KQLLOG(DLOG_TRACE, "tlv tag = %u length = %u", KQLTlvTag(bytes + offset),
               KQLTlvLength(bytes + offset));
}

// Appends one text item: the text up to its first NUL, at most maxChars
// characters cut before a UTF-8 character that the cut would split, and a NUL.
void appendTextItem(KQLogEventHeader *record, uint16_t tag, const char *label, const char *text,
                    size_t maxChars)
{
    const std::string_view whole(text, strnlen(text, maxChars + 1));
    const size_t length = KQLWholeTextCut(whole, maxChars);
    std::string value(text, length);
    uint32_t status = KQLOGSUPTAddEventTLV(record, KQL_EVENT_BUF_SIZE, tag,
                                           static_cast<uint16_t>(length + 1), value.c_str());
    if (status == KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_TRACE, "%s TLV %s: %s", label, "added", value.c_str());
    else
        KQLLOG(DLOG_DETAIL, "%s TLV %s: %s", label, "failed", value.c_str());
}

void appendIdentityItems(KQLogEventHeader *record)
{
    char *serviceTag = nullptr;
    if (fetch_service_tag(&serviceTag) == 0 && serviceTag != nullptr)
        appendTextItem(record, TLV_TAG_KQL_ServiceTag, "ServiceTag", serviceTag,
                       KQL_MAX_SERVICETAG_LEN);
    if (serviceTag != nullptr)
        SMFreeGeneric(serviceTag);

    char *fqdn = nullptr;
    if (fetch_fqdn(&fqdn) == 0 && fqdn != nullptr)
        appendTextItem(record, TLV_TAG_KQL_FQDN_Host, "FQDN", fqdn, KQL_MAX_FQDN_LEN);
    if (fqdn != nullptr)
        SMFreeMem(fqdn);

    uint8_t alert[4];
    kql_put_u32(alert, 1);
    uint32_t status = KQLOGSUPTAddEventTLV(record, KQL_EVENT_BUF_SIZE, TLV_TAG_KQL_RedfishAlert,
                                           sizeof alert, alert);
    if (status == KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_TRACE, "RedfishAlert TLV %s", "added");
    else
        KQLLOG(DLOG_DETAIL, "RedfishAlert TLV %s", "failed");
}

}  // namespace

kqldbusmodel::KQLInterface *KQLServiceManager()
{
    return gManager.load();
}

bool KQLOnServiceLoopThread()
{
    return infrautils::OneWayChannel::OnLoopThread();
}

namespace kqldbusmodel {

void addKqlEntryEvent(uint16_t filterActions, uint16_t eventID, uint64_t timezone, uint16_t size,
                      uint16_t category, uint32_t seqNumber, uint16_t agentID, uint16_t severity,
                      uint64_t timestamp, const std::string &messageID, const KQLItemMap &items)
{
    emitSignal("addKqlEntryEvent", [&](KQLInterface &m) {
        m.kqlEntryEventAdded(filterActions, eventID, timezone, size, category, seqNumber, agentID,
                             severity, timestamp, messageID, items);
    });
}

void addKqlEntryEventComment(uint16_t size, uint16_t category, uint32_t seqNumber,
                             uint16_t agentID, uint16_t severity, uint64_t timestamp,
                             const std::string &messageID, const KQLItemMap &items)
{
    emitSignal("addKqlEntryEventComment", [&](KQLInterface &m) {
        m.kqlEntryEventCommentAdded(size, category, seqNumber, agentID, severity, timestamp,
                                    messageID, items);
    });
}

void addKqlEventPreviousSequenceLogs(uint16_t size, uint16_t category, uint32_t seqNumber,
                                     uint16_t agentID, uint16_t severity, uint64_t timestamp,
                                     const std::string &messageID, const KQLItemMap &items)
{
    emitSignal("addKqlEventPreviousSequenceLogs", [&](KQLInterface &m) {
        m.kqlEventPreviousSequenceLogsAdded(size, category, seqNumber, agentID, severity,
                                            timestamp, messageID, items);
    });
}

void addKqlEventPreHandling(uint16_t filterActions, uint16_t eventID, uint64_t timezone,
                            uint16_t size, uint16_t category, uint32_t seqNumber,
                            uint16_t agentID, uint16_t severity, uint64_t timestamp,
                            const std::string &messageID, const KQLItemMap &items)
{
    emitSignal("addKqlEventPreHandling", [&](KQLInterface &m) {
        m.kqlEventPreHandling(filterActions, eventID, timezone, size, category, seqNumber, agentID,
                              severity, timestamp, messageID, items);
    });
}

void addKqlEventSNMPTestTrap(uint16_t filterActions, uint16_t eventID, uint64_t timezone,
                             uint16_t size, uint16_t category, uint32_t seqNumber,
                             uint16_t agentID, uint16_t severity, uint64_t timestamp,
                             const std::string &messageID, const KQLItemMap &items)
{
    emitSignal("addKqlEventSNMPTestTrap", [&](KQLInterface &m) {
        m.kqlEventSNMPTestTrap(filterActions, eventID, timezone, size, category, seqNumber,
                               agentID, severity, timestamp, messageID, items);
    });
}

void addKqlEventArchive(uint32_t archiveNumber)
{
    emitSignal("addKqlEventArchive",
               [&](KQLInterface &m) { m.kqlEventArchiveAdded(archiveNumber); });
}

}  // namespace kqldbusmodel

int KQL_send_sdevent_exit(void *, void *, uint32_t)
{
    KQLLOG(DLOG_CRITICAL, "KQL_send_sdevent_exit Enter");
    beginStop();
    return 0;
}

extern "C" void KQL_dbus_main_loop(void)
{
    KQLLOG(DLOG_RESULT, "KQL_dbus_main_loop: enter");
    // One loop at a time: a second one would take the name from the first
    // and overwrite the service state.
    static std::atomic<bool> active{false};
    if (active.exchange(true)) {
        KQLLOG(DLOG_ERROR, "KQL_dbus_main_loop: a loop is already running");
        return;
    }
    struct Inactive {
        ~Inactive() { active = false; }
    } inactive;
    {
        std::lock_guard<std::mutex> lock(gFailureMutex);
        gLoopStatus = 0;
        gFailure.clear();
    }
    gRunning = true;
    gStopping = false;

    kqlbus::Bus bus;
    kqlbus::Event event;
    try {
        bus = kqlbus::Bus::defaultSystem();
        event = kqlbus::Event::create();
        gEvent = event.get();
        kqlbus::check(sd_bus_attach_event(bus.get(), event.get(), SD_EVENT_PRIORITY_NORMAL),
                      "sd_bus_attach_event");
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "KQL_dbus_main_loop: outer exception: %s", e.what());
        failLoop(std::string("no bus connection: ") + e.what());
        gEvent = nullptr;
        endHold();
        notifyFailure();
        KQLLOG(DLOG_RESULT, "KQL_dbus_main_loop: exit");
        return;
    }

    kqlbus::EventSource sigterm;
    kqlbus::EventSource sigint;
    kqlbus::Slot objectManager;
    kqlbus::Slot disconnectFilter;
    kqlbus::Slot nameLost;
    kqlbus::Slot nameOwnerChanged;
    std::unique_ptr<kqldbusmodel::KQLInterface> manager;
    try {
        // Watched before the name is asked for, so that no loss goes unseen;
        // the bus applies the match before it handles the request.
        kqlbus::check(sd_bus_match_signal(bus.get(), nameLost.out(), "org.freedesktop.DBus",
                                          "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "NameLost", onNameLost, nullptr),
                      "sd_bus_match_signal NameLost");
        kqlbus::check(sd_bus_match_signal_async(bus.get(), nameOwnerChanged.out(),
                                                "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameOwnerChanged",
                                                onNameOwnerChanged, nullptr, nullptr),
                      "sd_bus_match_signal_async NameOwnerChanged");
        kqlbus::check(sd_bus_request_name(bus.get(), KQL_SERVICE_NAME,
                                          SD_BUS_NAME_REPLACE_EXISTING |
                                              SD_BUS_NAME_ALLOW_REPLACEMENT),
                      "sd_bus_request_name");
        kqlbus::check(infrautils::OneWayChannel::RegisterEventLoop(event.get(), nullptr, {}),
                      "OneWayChannel::RegisterEventLoop");
        KQLLOG(DLOG_RESULT, "KQL_dbus_main_loop: OneWayChannel registered");
        addSignalSource(event.get(), sigterm, SIGTERM, "SIGTERM");
        addSignalSource(event.get(), sigint, SIGINT, "SIGINT");
        kqlbus::check(sd_bus_add_object_manager(bus.get(), objectManager.out(), KQL_MANAGER_PATH),
                      "sd_bus_add_object_manager");
        manager = std::make_unique<kqldbusmodel::KQLInterface>(bus, KQL_MANAGER_PATH);
        {
            // Under the send mutex, so that what waited goes out before any
            // announcement made from now on.
            std::lock_guard<std::mutex> lock(gSendMutex);
            gManager = manager.get();
            postHeldPackets();
        }
        // The log may have been loaded before the manager object existed, when
        // range updates could not be delivered: start from the current range.
        // Updates made from now on are posted and applied after these.
        manager->startSeqNum(IKQLGetStartSeqNum(), true);
        manager->endSeqNum(IKQLGetEndSeqNum(), true);
        kqldbusmodel::KQLEntryPublication::start(bus.get());
        kqlbus::check(sd_bus_add_filter(bus.get(), disconnectFilter.out(), onBusMessage, nullptr),
                      "sd_bus_add_filter");

        notify("READY=1");
        notify("STATUS=kqlmanager is processing messages.");
        KQLLOG(DLOG_RESULT, "KQL_dbus_main_loop: D-Bus event loop starting");
        while (gRunning && sd_event_get_state(event.get()) != SD_EVENT_FINISHED)
            kqlbus::check(sd_event_run(event.get(), UINT64_MAX), "sd_event_run");
        KQLLOG(DLOG_RESULT, "KQL_dbus_main_loop: D-Bus event loop stopped");
        notify("STOPPING=1");
        notify("STATUS=kqlmanager is exiting.");
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "KQL_dbus_main_loop: inner exception: %s", e.what());
        failLoop(e.what());
    }

    try {
        gStopTimer.reset();
        sigterm.reset();
        sigint.reset();
        kqldbusmodel::KQLEntryPublication::stop();
        gManager = nullptr;
        manager.reset();
        infrautils::OneWayChannel::Unregister();
        {
            std::lock_guard<std::mutex> lock(gSpentMutex);
            gSpent.clear();
        }
        disconnectFilter.reset();
        nameLost.reset();
        nameOwnerChanged.reset();
        if (sd_bus_is_open(bus.get()) > 0) {
            // The connection may outlive the loop when the thread's default
            // bus has other users: give the name back explicitly.
            sd_bus_release_name(bus.get(), KQL_SERVICE_NAME);
            sd_bus_flush(bus.get());
        }
        sd_bus_detach_event(bus.get());
        objectManager.reset();
        gEvent = nullptr;
        event.reset();
        bus.reset();
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "KQL_dbus_main_loop: inner exception: %s", e.what());
        failLoop(e.what());
    }
    endHold();
    notifyFailure();
    KQLLOG(DLOG_RESULT, "KQL_dbus_main_loop: exit");
}

extern "C" int KQL_dbus_main_loop_status(void)
{
    return gLoopStatus.load();
}

extern "C" void KQL_notify_service_manager(const char *state)
{
    if (state != nullptr)
        notify(state);
}

extern "C" void KQL_stop_dbus_loop(void)
{
    KQLLOG(DLOG_RESULT, "KQL_stop_dbus_loop: enter");
    if (gEvent.load() == nullptr) {
        gRunning = false;
        KQLLOG(DLOG_RESULT, "KQL_stop_dbus_loop: SD Event already exited");
        return;
    }
    // The running flag stays set while the posted exit is on its way: the
    // loop then ends in it, after everything posted before the stop. Cleared
    // here, an iteration already under way would end the loop first and the
    // work still queued would be dropped with the manager object.
    try {
        int32_t rc = OneWayChannel_Execute(KQL_send_sdevent_exit, nullptr, 0, 0);
        if (rc != 0) {
            // Refused: the loop stops at its next wake-up.
            gRunning = false;
            KQLLOG(DLOG_ERROR, "KQL_stop_dbus_loop: OneWayChannel_Execute error rc=%d", rc);
            return;
        }
    } catch (const std::exception &e) {
        gRunning = false;
        KQLLOG(DLOG_ERROR, "KQL_stop_dbus_loop: exception: %s", e.what());
    }
    KQLLOG(DLOG_RESULT, "KQL_stop_dbus_loop: exit");
}

extern "C" uint32_t send_dbus_signal(KQLogEventHeader *record, uint16_t filterActions,
                                     uint32_t eventID, uint64_t archiveNumber, uint32_t operation)
{
    try {
        // The archive signal carries only its number and needs no record.
        if (record == nullptr && operation != KQL_SIGNAL_ARCHIVE_ADDED) {
            if (needsRecord(operation))
                KQLLOG(DLOG_ERROR, "invalid input, signal can not be sent");
            return 0;
        }
        // Without a manager object the packet is built only to wait for the
        // first loop.
        if (gManager.load() == nullptr && (!gHolding || gHoldFull)) {
            if (gHoldFull)
                gHeldDropped++;
            return 0;
        }
        freeSpentPackets();

        const long zone = currentTimezone();
        if (record != nullptr)
            traceRecord(record, filterActions, eventID, zone);

        std::lock_guard<std::mutex> lock(gSendMutex);
        uint16_t category = 0;
        uint32_t seqNumber = 0;
        uint16_t agentID = 0;
        uint16_t severity = 0;
        uint64_t timestamp = 0;
        char messageID[KQL_MSGID_FIELD_LEN + 1] = "";
        KQLItemMap items;
        if (record != nullptr) {
            category = KQLRecCategory(record);
            seqNumber = KQLRecSeqNumber(record);
            agentID = KQLRecAgentID(record);
            severity = KQLRecSeverity(record);
            timestamp = static_cast<uint64_t>(KQLRecTimestamp(record));
            KQLRecCopyMessageID(record, messageID);
            appendIdentityItems(record);
            items = IKQLAddEventNodeToWriteDBus(record);
        }

        std::unique_ptr<SignalPacket> packet(new (std::nothrow) SignalPacket{});
        if (!packet) {
            KQLLOG(DLOG_ERROR, "_send_dbus_signal: allocation failed");
            return 0;
        }
        packet->operation = operation;
        packet->filterActions = filterActions;
        packet->eventID = static_cast<uint16_t>(eventID);
        packet->timezone = zone;
        packet->size = kSignalHeaderSize;
        packet->category = category;
        packet->seqNumber = seqNumber;
        packet->agentID = agentID;
        packet->severity = severity;
        packet->timestamp = timestamp;
        packet->messageID = messageID;
        packet->items = std::move(items);
        packet->archiveNumber = static_cast<uint32_t>(archiveNumber);

        const size_t bytes = sizeof(SignalPacket) + (record != nullptr ? KQLRecSize(record) : 0);
        if (tHoldingForRows)
            tHeldForRows.push_back(std::move(packet));
        else
            postPacket(std::move(packet), bytes);
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "_send_dbus_signal: exception: %s", e.what());
    }
    return 0;
}

extern "C" void KQLHoldSignals(void)
{
    tHoldingForRows = true;
}

extern "C" void KQLReleaseHeldSignals(void)
{
    tHoldingForRows = false;
    if (tHeldForRows.empty())
        return;
    std::vector<std::unique_ptr<SignalPacket>> held;
    held.swap(tHeldForRows);
    try {
        std::lock_guard<std::mutex> lock(gSendMutex);
        for (std::unique_ptr<SignalPacket> &packet : held)
            postPacket(std::move(packet), sizeof(SignalPacket));
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "KQLReleaseHeldSignals: exception: %s", e.what());
    }
}
