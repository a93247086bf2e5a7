// Publication of the entry cache: the tree of entry objects and the
// announcements of the cache's changes.
//
// The cache tells its publisher of every change in the changing thread. On
// the service-loop thread the announcement goes out at once; from any other
// thread it is posted through the one-way channel. Each announcement is
// checked against the cache when it is emitted, so that a late one never
// contradicts the cache: an addition or a property change of an entry that
// is gone, or a removal of an entry that exists again, is skipped. The last
// announcement for a path therefore matches the cache.
//
// Removals come in thousands at a time (an archive, a clear). They wait in a
// queue and go out a batch at a time, the next batch only once the bus has
// answered a call sent after the last one: the bus daemon handles a
// connection's messages in order, so its answer means that it has taken in
// every removal sent before. Replies to the loop's callers then never queue
// in the bus daemon behind more than one batch of signals. Additions and
// property changes go out at once; the checks above keep the last
// announcement of every path right when a removal of the same path is still
// waiting.
#include "dbus/kqlentrypublish.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dbus/com/zarvane/tamrel/kqlmanager/KQLEntry/server.hpp"
#include "dbus/kqlentryinterface.hpp"
#include "dbus/kqlentrylisting.hpp"
#include "dbus/kqlentrywrites.hpp"
#include "dbus/kqlserviceloop.h"
#include "dbus/sdbus/bus.hpp"
#include "platform/datacache.hpp"
#include "platform/dlog.h"
#include "platform/onewaychannel.hpp"

namespace kqldbusmodel {

namespace {

using sdbusplus::server::com::zarvane::tamrel::kqlmanager::KQLEntry;
using sdbusplus::server::com::zarvane::tamrel::kqlmanager::KQLEntryTree;

struct Announcement {
    enum class Kind { Added, Removed, Changed } kind;
    std::vector<std::string> paths;
    std::string property;
};

// Service-loop thread only.
std::unique_ptr<KQLEntryTree> gTree;
std::unique_ptr<KQLEntryListing> gListing;

void emitAdded(const std::string &path)
{
    if (!datacache_kqlentry_exists(path)) {
        KQLLOG(DLOG_PROGRESS, "KQLEntryPublication: %s already gone, InterfacesAdded skipped",
               path.c_str());
        return;
    }
    int r = sd_bus_emit_interfaces_added(gTree->bus(), path.c_str(), KQLEntry::interface, nullptr);
    if (r == -ENOENT)
        KQLLOG(DLOG_PROGRESS, "KQLEntryPublication: %s already gone, InterfacesAdded skipped",
               path.c_str());
    else if (r < 0)
        KQLLOG(DLOG_ERROR, "KQLEntryPublication: InterfacesAdded for %s failed: %s", path.c_str(),
               std::strerror(-r));
}

void emitRemoved(const std::string &path)
{
    if (datacache_kqlentry_exists(path)) {
        KQLLOG(DLOG_PROGRESS, "KQLEntryPublication: %s exists again, InterfacesRemoved skipped",
               path.c_str());
        return;
    }
    int r = sd_bus_emit_interfaces_removed(gTree->bus(), path.c_str(), KQLEntry::interface,
                                           nullptr);
    if (r < 0)
        KQLLOG(DLOG_ERROR, "KQLEntryPublication: InterfacesRemoved for %s failed: %s",
               path.c_str(), std::strerror(-r));
}

void emitChanged(const std::string &path, const std::string &property)
{
    if (!datacache_kqlentry_exists(path)) {
        KQLLOG(DLOG_PROGRESS, "KQLEntryPublication: %s already gone, PropertiesChanged skipped",
               path.c_str());
        return;
    }
    int r = sd_bus_emit_properties_changed(gTree->bus(), path.c_str(), KQLEntry::interface,
                                           property.c_str(), nullptr);
    if (r == -ENOENT)
        KQLLOG(DLOG_PROGRESS, "KQLEntryPublication: %s already gone, PropertiesChanged skipped",
               path.c_str());
    else if (r < 0)
        KQLLOG(DLOG_ERROR, "KQLEntryPublication: PropertiesChanged %s of %s failed: %s",
               property.c_str(), path.c_str(), std::strerror(-r));
}


// Removal announcements waiting for the bus, oldest first. Service-loop
// thread only.
class RemovalPacer {
public:
    explicit RemovalPacer(sd_bus *bus) : bus_(bus) {}
    RemovalPacer(const RemovalPacer &) = delete;
    RemovalPacer &operator=(const RemovalPacer &) = delete;

    // Queues the removals of the tree's entry paths among paths.
    void add(const std::vector<std::string> &paths)
    {
        for (const std::string &path : paths)
            if (gTree->isEntryPath(path))
                addOne(path);
        pump();
    }
    size_t waiting() const { return waiting_; }

private:
    // A run of entry paths first .. first + count - 1 in the tree's own
    // ten-digit form; count 0 for a path of any other form, held as it is.
    struct Pending {
        uint32_t first;
        uint32_t count;
        std::string other;
    };

    void addOne(const std::string &path)
    {
        uint32_t seq = 0;
        if (!ParseKQLEntryPath(path, seq)) {
            queue_.push_back(Pending{0, 0, path});
        } else if (!queue_.empty() && queue_.back().count != 0 &&
                   queue_.back().count < UINT32_MAX &&
                   queue_.back().first + queue_.back().count == seq) {
            queue_.back().count++;
        } else {
            queue_.push_back(Pending{seq, 1, {}});
        }
        waiting_++;
    }

    // Sends the next batch unless the bus has not yet answered for the last.
    void pump()
    {
        if (probe_.get() != nullptr)
            return;
        size_t sent = 0;
        while (!queue_.empty() && sent < kBatch) {
            Pending &front = queue_.front();
            if (front.count == 0) {
                const std::string path = std::move(front.other);
                queue_.pop_front();
                emitRemoved(path);
            } else {
                const uint32_t seq = front.first++;
                if (--front.count == 0)
                    queue_.pop_front();
                emitRemoved(BuildKQLEntryPath(seq));
            }
            waiting_--;
            sent++;
        }
        if (sent == 0)
            return;
        // Any answer will do, an error too: it comes after the batch.
        int r = sd_bus_call_method_async(bus_, probe_.out(), "org.freedesktop.DBus",
                                         "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                                         onAnswer, this, "");
        if (r < 0) {
            KQLLOG(DLOG_ERROR, "KQLEntryPublication: cannot pace removals (%s); next batch next turn",
                   std::strerror(-r));
            probe_.reset();
            if (!queue_.empty() && OneWayChannel_Execute(onTurn, nullptr, 0, 0) != 0)
                KQLLOG(DLOG_ERROR, "KQLEntryPublication: %zu removals not announced", waiting_);
        }
    }

    static int onAnswer(sd_bus_message *, void *userdata, sd_bus_error *)
    {
        auto *self = static_cast<RemovalPacer *>(userdata);
        self->probe_.reset();
        self->pump();
        return 0;
    }
    static int onTurn(void *, void *, uint32_t);

    // Removals per batch: a reply waits behind at most this many signals.
    static constexpr size_t kBatch = 50;

    sd_bus *bus_;
    std::deque<Pending> queue_;
    size_t waiting_ = 0;
    kqlbus::Slot probe_;  // the call the bus has not yet answered
};

std::unique_ptr<RemovalPacer> gRemovals;

int RemovalPacer::onTurn(void *, void *, uint32_t)
{
    if (gRemovals)
        gRemovals->pump();
    return 0;
}

// Service-loop thread.
void announce(const Announcement &a)
{
    if (!gTree)
        return;
    if (!infrautils::OneWayChannel::OnLoopThread()) {
        KQLLOG(DLOG_ERROR, "KQLEntryPublication: announcement off the service-loop thread dropped");
        return;
    }
    if (a.kind == Announcement::Kind::Removed) {
        gRemovals->add(a.paths);
        return;
    }
    for (const std::string &path : a.paths) {
        if (!gTree->isEntryPath(path))
            continue;
        switch (a.kind) {
        case Announcement::Kind::Added:
            emitAdded(path);
            break;
        case Announcement::Kind::Removed:
            break;  // paced, above
        case Announcement::Kind::Changed:
            emitChanged(path, a.property);
            break;
        }
    }
}

// Paths announced in one loop turn.
constexpr size_t kPathsPerTurn = 50;

int applyAnnouncement(void *, void *data, uint32_t)
{
    std::unique_ptr<Announcement> a(static_cast<Announcement *>(data));
    if (!a)
        return 0;
    try {
        // A long announcement goes out a part per loop turn, so that the
        // loop serves the bus in between; removals are paced instead.
        if (a->kind != Announcement::Kind::Removed && a->paths.size() > kPathsPerTurn) {
            auto rest = std::make_unique<Announcement>(
                Announcement{a->kind, std::vector<std::string>(a->paths.begin() + kPathsPerTurn, a->paths.end()),
                             a->property});
            a->paths.resize(kPathsPerTurn);
            if (OneWayChannel_Execute(applyAnnouncement, rest.get(), sizeof *rest, 0) == 0)
                rest.release();
            else
                a->paths.insert(a->paths.end(), rest->paths.begin(), rest->paths.end());
        }
        announce(*a);
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "KQLEntryPublication: announcement failed: %s", e.what());
    }
    return 0;
}

// The addition of the entry whose sequence number travels in the posted
// pointer itself. Service-loop thread.
int applyAddedEntry(void *, void *data, uint32_t)
{
    try {
        announce(Announcement{Announcement::Kind::Added,
                              {BuildKQLEntryPath(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)))},
                              {}});
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "KQLEntryPublication: announcement failed: %s", e.what());
    }
    return 0;
}

class Publisher : public KQLEntryPublisher {
public:
    void entryAdded(const std::string &path) override
    {
        // An entry of the tree's own form is posted as its number alone:
        // an announcement built here would be freed on the loop thread, and
        // memory freed on a thread other than the one that took it has the
        // two contend for the allocator's lock on every event.
        uint32_t seq = 0;
        if (!infrautils::OneWayChannel::OnLoopThread() && ParseKQLEntryPath(path, seq)) {
            int32_t rc = OneWayChannel_Execute(
                applyAddedEntry, reinterpret_cast<void *>(static_cast<uintptr_t>(seq)), 0, 0);
            if (rc != 0)
                KQLLOG(DLOG_PROGRESS, "KQLEntryPublication: OneWayChannel_Execute rc=%d, announcement dropped",
                       rc);
            return;
        }
        dispatch(Announcement::Kind::Added, {path}, {});
    }
    void entriesRemoved(const std::vector<std::string> &paths) override
    {
        dispatch(Announcement::Kind::Removed, paths, {});
    }
    void entryChanged(const std::string &path, const std::string &property) override
    {
        // A bus client's write announces itself (the entry's setter).
        if (KQLEntry::clientWriteInProgress(path, property))
            return;
        dispatch(Announcement::Kind::Changed, {path}, property);
    }

private:
    static void dispatch(Announcement::Kind kind, const std::vector<std::string> &paths,
                         const std::string &property)
    {
        try {
            if (infrautils::OneWayChannel::OnLoopThread()) {
                announce(Announcement{kind, paths, property});
                return;
            }
            auto *a = new (std::nothrow) Announcement{kind, paths, property};
            if (a == nullptr) {
                KQLLOG(DLOG_ERROR, "KQLEntryPublication: allocation failed, announcement lost");
                return;
            }
            int32_t rc = OneWayChannel_Execute(applyAnnouncement, a, sizeof *a, 0);
            if (rc != 0) {
                // No loop: the tree is served from the cache when one starts.
                KQLLOG(DLOG_PROGRESS, "KQLEntryPublication: OneWayChannel_Execute rc=%d, announcement dropped",
                       rc);
                delete a;
            }
        } catch (const std::exception &e) {
            KQLLOG(DLOG_ERROR, "KQLEntryPublication: announcement failed: %s", e.what());
        }
    }
};

}  // namespace

void KQLEntryPublication::start(sd_bus *bus)
{
    gTree = std::make_unique<KQLEntryTree>(bus, KQL_ENTRY_TREE);
    gListing = std::make_unique<KQLEntryListing>(*gTree);
    gRemovals = std::make_unique<RemovalPacer>(bus);
    datacache_kqlentry_set_publisher(std::make_shared<Publisher>());
    // Bus clients may write entry properties from now on.
    datacache_kqlentry_set_validator(KQLCheckEntryWrite);
    KQLLOG(DLOG_RESULT, "KQLEntryPublication: serving %zu entries below %s",
           datacache_kqlentry_count(), KQL_ENTRY_TREE);
}

void KQLEntryPublication::stop()
{
    datacache_kqlentry_set_publisher(nullptr);
    datacache_kqlentry_set_validator({});
    if (gRemovals && gRemovals->waiting() != 0)
        KQLLOG(DLOG_PROGRESS, "KQLEntryPublication: %zu removals not announced at the stop",
               gRemovals->waiting());
    gRemovals.reset();
    gListing.reset();
    gTree.reset();
}

bool KQLEntryPublication::active()
{
    return gTree != nullptr;
}

}  // namespace kqldbusmodel
