// Server binding of the entry interface "com.zarvane.tamrel.kqlmanager.KQLEntry".
//
// Entry objects are views of the entry cache: one fallback table at the tree
// path answers for every entry that the cache holds below it, a node
// enumerator lists the cache's entry paths, and an object manager at the
// tree path reports them. No object is registered per entry, so thousands
// of entries cost no bus registrations, and an entry object lives exactly as
// long as its cache entry.
#ifndef KQL_DBUS_COM_ZARVANE_TAMREL_KQLMANAGER_KQLENTRY_SERVER_HPP
#define KQL_DBUS_COM_ZARVANE_TAMREL_KQLMANAGER_KQLENTRY_SERVER_HPP

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbus/com/zarvane/tamrel/kqlmanager/KQLEntry/common.hpp"
#include "dbus/sdbus/bus.hpp"
#include "platform/datacache.hpp"

namespace sdbusplus::server::com::zarvane::tamrel::kqlmanager {

class KQLEntry : public sdbusplus::common::com::zarvane::tamrel::kqlmanager::KQLEntry,
                 public kqlentry_cluster,
                 public std::enable_shared_from_this<KQLEntry> {
public:
    // A view of the cache entry at path, published on bus. The entry is read
    // once, at load() or at the first getter; a getter of a view whose entry
    // does not exist throws kqlbus::Error. Destroying a view leaves the cache
    // entry alone: the entry's life is the cache's.
    KQLEntry(sd_bus *bus, std::string path);
    ~KQLEntry() override;
    KQLEntry(const KQLEntry &) = delete;
    KQLEntry &operator=(const KQLEntry &) = delete;

    // Reads the entry from the cache again; false when the cache holds none.
    bool load();
    const std::string &path() const { return path_; }

    // Properties, each as getter, setter with a skip-signal flag and plain
    // setter. A setter asks the cache first (datacache_kqlentry_set_property);
    // a refusal leaves everything unchanged and throws kqlbus::Error with the
    // cache's reason (InvalidArgs; UnknownObject when the entry is gone), so
    // that the writer gets an error reply. When the value differs from the
    // old one it tells the cluster (PropertyChanged) and, unless skipped,
    // emits PropertiesChanged. Setters return the value the entry now holds.
    virtual uint16_t size() const;
    virtual uint16_t size(uint16_t value, bool skipSignal);
    virtual uint16_t size(uint16_t value);
    virtual uint16_t category() const;
    virtual uint16_t category(uint16_t value, bool skipSignal);
    virtual uint16_t category(uint16_t value);
    virtual uint32_t seqNumber() const;
    virtual uint32_t seqNumber(uint32_t value, bool skipSignal);
    virtual uint32_t seqNumber(uint32_t value);
    virtual uint16_t agentID() const;
    virtual uint16_t agentID(uint16_t value, bool skipSignal);
    virtual uint16_t agentID(uint16_t value);
    virtual uint16_t severity() const;
    virtual uint16_t severity(uint16_t value, bool skipSignal);
    virtual uint16_t severity(uint16_t value);
    virtual uint64_t timestamp() const;
    virtual uint64_t timestamp(uint64_t value, bool skipSignal);
    virtual uint64_t timestamp(uint64_t value);
    virtual std::string messageID() const;
    virtual std::string messageID(std::string value, bool skipSignal);
    virtual std::string messageID(std::string value);
    virtual uint16_t tlvCount() const;
    virtual uint16_t tlvCount(uint16_t value, bool skipSignal);
    virtual uint16_t tlvCount(uint16_t value);
    virtual AdditionalData additionalData() const;
    virtual AdditionalData additionalData(AdditionalData value, bool skipSignal);
    virtual AdditionalData additionalData(AdditionalData value);
    // The current AdditionalData without a copy, for the property getter.
    const AdditionalData &additionalDataView() const;

    // True on this thread while a setter hands property of path to the
    // cache, so that the cache's own change notice for that write can be
    // told apart from changes made by the engine.
    static bool clientWriteInProgress(const std::string &path, const std::string &property);

private:
    const KQLEntry_gen &entry() const;
    template <typename T>
    T set(const char *property, T value, bool skipSignal, T old);

    sd_bus *bus_;
    std::string path_;
    mutable std::optional<KQLEntry_gen> entry_;
};

// The registrations that serve every cache entry below one tree path: an
// object manager at the path, a node enumerator and the fallback table of
// the entry interface. Released with the object. Bus callbacks only; the
// owner keeps it on the thread that serves the bus.
class KQLEntryTree {
public:
    // Throws kqlbus::Error when a registration fails.
    KQLEntryTree(sd_bus *bus, const std::string &treePath);
    ~KQLEntryTree();
    KQLEntryTree(const KQLEntryTree &) = delete;
    KQLEntryTree &operator=(const KQLEntryTree &) = delete;

    sd_bus *bus() const { return bus_; }
    const std::string &path() const { return path_; }
    // True for a path directly below the tree path.
    bool isEntryPath(const std::string &path) const;
    // The loaded view of the entry at path; null when path is no entry path
    // of the tree or the cache holds no entry there. The last view handed
    // out stays alive until the next one (the bus reads it right after).
    std::shared_ptr<KQLEntry> view(const char *path);
    // The cache's entry paths below the tree that are valid object paths.
    std::vector<std::string> entryPaths() const;
    // Appends the entry at path as GetManagedObjects of the tree's object
    // manager lists it (an "{oa{sa{sv}}}" element: the standard interfaces,
    // then the entry interface with every property, read by the table's own
    // getters). 1 appended, 0 no entry there (nothing appended), or a
    // negative errno with error set.
    int appendManagedObject(sd_bus_message *reply, const std::string &path, sd_bus_error *error);

private:
    sd_bus *bus_;
    std::string path_;
    std::string prefix_;
    std::shared_ptr<KQLEntry> current_;
    kqlbus::Slot objectManager_;
    kqlbus::Slot enumerator_;
    kqlbus::Slot vtable_;
};

}  // namespace sdbusplus::server::com::zarvane::tamrel::kqlmanager

#endif
