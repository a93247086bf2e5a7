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
#include "dbus/kqlentrypublish.hpp"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dbus/com/zarvane/tamrel/kqlmanager/KQLEntry/server.hpp"
#include "dbus/kqlserviceloop.h"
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

// Service-loop thread.
void announce(const Announcement &a)
{
    if (!gTree)
        return;
    if (!infrautils::OneWayChannel::OnLoopThread()) {
        KQLLOG(DLOG_ERROR, "KQLEntryPublication: announcement off the service-loop thread dropped");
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
            emitRemoved(path);
            break;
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
        // A long announcement (a clear's) goes out a part per loop turn, so
        // that the loop serves the bus in between.
        if (a->paths.size() > kPathsPerTurn) {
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

class Publisher : public KQLEntryPublisher {
public:
    void entryAdded(const std::string &path) override
    {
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
    datacache_kqlentry_set_publisher(std::make_shared<Publisher>());
    KQLLOG(DLOG_RESULT, "KQLEntryPublication: serving %zu entries below %s",
           datacache_kqlentry_count(), KQL_ENTRY_TREE);
}

void KQLEntryPublication::stop()
{
    datacache_kqlentry_set_publisher(nullptr);
    gTree.reset();
}

bool KQLEntryPublication::active()
{
    return gTree != nullptr;
}

}  // namespace kqldbusmodel
