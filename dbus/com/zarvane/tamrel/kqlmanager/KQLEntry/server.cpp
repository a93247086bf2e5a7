// Server binding of "com.zarvane.tamrel.kqlmanager.KQLEntry" on sd-bus: the
// entry views, their property accessors and the fallback table that serves
// every entry of the cache below the tree path.
#include "dbus/com/zarvane/tamrel/kqlmanager/KQLEntry/server.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "platform/dlog.h"

namespace sdbusplus::server::com::zarvane::tamrel::kqlmanager {

namespace {

// Answers property reads and writes for cache entries through views made on demand at lookup,
// rather than through one registered object per entry. For an incoming call sd-bus runs
// findEntry(), which has the tree load a view from the cache; getProperty() or setProperty() then
// works on that view inside guarded(). A write ends in KQLEntry::set(), which stores to the cache
// first and only then updates the view and signals the change. The tree's current_ keeps the
// latest view alive while sd-bus holds a raw pointer to it.
#define GENLOG(level, ...) dlog_printf((level), DLOG_MODULE_DBUS_GEN, __VA_ARGS__)

namespace kp = kqlentry_property;

// The write that a setter is handing to the cache on this thread.
thread_local const std::string *tClientWritePath = nullptr;
thread_local const char *tClientWriteProperty = nullptr;

// Marks one property write for as long as the object lives. It keeps the address of the path, not
// a copy, so the string must outlive the scope; set() passes its own path_.
class ClientWriteScope {
public:
    ClientWriteScope(const std::string &path, const char *property)
        : path_(std::exchange(tClientWritePath, &path)),
          property_(std::exchange(tClientWriteProperty, property))
    {
    }
    // Puts back what was found at entry instead of null, so that a write nested in another on the
    // same thread leaves the outer mark in place.
    ~ClientWriteScope()
    {
        tClientWritePath = path_;
        tClientWriteProperty = property_;
    }
    ClientWriteScope(const ClientWriteScope &) = delete;
    ClientWriteScope &operator=(const ClientWriteScope &) = delete;

private:
    const std::string *path_;
    const char *property_;
};

// Runs body and passes its result on. The callers are C callbacks of sd-bus, so an exception must
// not travel past this point: it is logged and put into `error`, and sd_bus_error_set() returns
// the matching negative errno. That call copies its strings, so they may end with the exception.
template <typename Body>
int guarded(const char *path, const char *property, sd_bus_error *error, Body &&body)
{
    try {
        return body();
    } catch (const kqlbus::Error &e) {
        GENLOG(DLOG_ERROR, "%s %s.%s: %s", path, KQLEntry::interface, property, e.what());
        const char *name = e.name().empty() ? SD_BUS_ERROR_FAILED : e.name().c_str();
        return sd_bus_error_set(error, name, e.description().c_str());
    } catch (const std::exception &e) {
        GENLOG(DLOG_ERROR, "%s %s.%s: %s", path, KQLEntry::interface, property, e.what());
        return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, e.what());
    } catch (...) {
        GENLOG(DLOG_ERROR, "%s %s.%s: unknown exception", path, KQLEntry::interface, property);
        return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "unknown exception");
    }
}

// Value appenders and readers by property type.
void append(sd_bus_message *m, uint16_t v)
{
    kqlbus::check(sd_bus_message_append_basic(m, SD_BUS_TYPE_UINT16, &v), "sd_bus_message_append_basic");
}
void append(sd_bus_message *m, uint32_t v)
{
    kqlbus::check(sd_bus_message_append_basic(m, SD_BUS_TYPE_UINT32, &v), "sd_bus_message_append_basic");
}
void append(sd_bus_message *m, uint64_t v)
{
    kqlbus::check(sd_bus_message_append_basic(m, SD_BUS_TYPE_UINT64, &v), "sd_bus_message_append_basic");
}
void append(sd_bus_message *m, const std::string &v)
{
    kqlbus::check(kqlbus::appendText(m, v), "sd_bus_message_append");
}
void append(sd_bus_message *m, const KQLEntry::AdditionalData &v) { kqlbus::appendStringMap(m, v); }

template <typename T>
void readBasic(sd_bus_message *m, char type, T &out)
{
    kqlbus::check(sd_bus_message_read_basic(m, type, &out), "sd_bus_message_read_basic");
}
void read(sd_bus_message *m, uint16_t &v) { readBasic(m, SD_BUS_TYPE_UINT16, v); }
void read(sd_bus_message *m, uint32_t &v) { readBasic(m, SD_BUS_TYPE_UINT32, v); }
void read(sd_bus_message *m, uint64_t &v) { readBasic(m, SD_BUS_TYPE_UINT64, v); }
void read(sd_bus_message *m, std::string &v)
{
    // For a string sd-bus hands out a pointer into the message, so the text is copied into v,
    // which may outlive the message.
    const char *text = nullptr;
    readBasic(m, SD_BUS_TYPE_STRING, text);
    v = text != nullptr ? text : "";
}
void read(sd_bus_message *m, KQLEntry::AdditionalData &v) { v = kqlbus::readStringMap(m); }

// One row per property: its name, type and accessors on a view.
#define KQLENTRY_PROPERTY(Row, Name, Type, member)                                  \
    struct Row {                                                                    \
        static constexpr const char *name = Name;                                   \
        using type = Type;                                                          \
        static type get(const KQLEntry &e) { return e.member(); }                   \
        static void set(KQLEntry &e, type v) { e.member(std::move(v)); }            \
    };

// Row::set uses the one-argument setter, so a write from the bus does not skip the signal:
// SizeRow::set(e, 7) calls e.size(7), which calls size(7, false).
KQLENTRY_PROPERTY(SizeRow, kp::Size, uint16_t, size)
KQLENTRY_PROPERTY(CategoryRow, kp::Category, uint16_t, category)
KQLENTRY_PROPERTY(SeqNumberRow, kp::SeqNumber, uint32_t, seqNumber)
KQLENTRY_PROPERTY(AgentIDRow, kp::AgentID, uint16_t, agentID)
KQLENTRY_PROPERTY(SeverityRow, kp::Severity, uint16_t, severity)
KQLENTRY_PROPERTY(TimestampRow, kp::Timestamp, uint64_t, timestamp)
KQLENTRY_PROPERTY(MessageIDRow, kp::MessageID, std::string, messageID)
KQLENTRY_PROPERTY(TlvCountRow, kp::TlvCount, uint16_t, tlvCount)
#undef KQLENTRY_PROPERTY

// Read without a copy of the map: InterfacesAdded reads it for every new entry.
struct AdditionalDataRow {
    static constexpr const char *name = kp::AdditionalData;
    using type = KQLEntry::AdditionalData;
    // The reference points into the view's loaded entry, so it must be used before that entry is
    // reloaded or changed; getProperty() appends it at once.
    static const type &get(const KQLEntry &e) { return e.additionalDataView(); }
    static void set(KQLEntry &e, type v) { e.additionalData(std::move(v)); }
};

// One instance per row; the type that Row::get returns selects the append() overload. `userdata`
// is the view that findEntry() stored in `found`.
template <typename Row>
int getProperty(sd_bus *, const char *path, const char *, const char *, sd_bus_message *reply,
                void *userdata, sd_bus_error *error)
{
    return guarded(path, Row::name, error, [&] {
        append(reply, Row::get(*static_cast<KQLEntry *>(userdata)));
        return 1;
    });
}

template <typename Row>
int setProperty(sd_bus *, const char *path, const char *, const char *, sd_bus_message *value,
                void *userdata, sd_bus_error *error)
{
    return guarded(path, Row::name, error, [&] {
        // The setter's own signal looks the entry up again, which replaces
        // the tree's current view: keep this one alive meanwhile.
        auto view = static_cast<KQLEntry *>(userdata)->shared_from_this();
        // The value is read in full before the setter runs, so a failed read throws while the
        // cache is still untouched.
        typename Row::type v{};
        read(value, v);
        Row::set(*view, std::move(v));
        return 1;
    });
}

// The offset is 0 because sd-bus adds it to the pointer from findEntry(), which must reach the
// accessors unchanged as a KQLEntry. The flag makes PropertiesChanged carry the new value, which
// sd-bus fetches through the getter.
#define KQLENTRY_VTABLE_ROW(Row, Signature)                                                 \
    SD_BUS_WRITABLE_PROPERTY(Row::name, Signature, getProperty<Row>, setProperty<Row>, 0,   \
                             SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE)

// Writable by privileged callers only: no SD_BUS_VTABLE_UNPRIVILEGED.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    KQLENTRY_VTABLE_ROW(SizeRow, "q"),
    KQLENTRY_VTABLE_ROW(CategoryRow, "q"),
    KQLENTRY_VTABLE_ROW(SeqNumberRow, "u"),
    KQLENTRY_VTABLE_ROW(AgentIDRow, "q"),
    KQLENTRY_VTABLE_ROW(SeverityRow, "q"),
    KQLENTRY_VTABLE_ROW(TimestampRow, "t"),
    KQLENTRY_VTABLE_ROW(MessageIDRow, "s"),
    KQLENTRY_VTABLE_ROW(TlvCountRow, "q"),
    KQLENTRY_VTABLE_ROW(AdditionalDataRow, "a{ss}"),
    SD_BUS_VTABLE_END,
};

#undef KQLENTRY_VTABLE_ROW

// Returns 1 with `found` set, 0 when no entry has this path, or a negative errno. The local
// shared_ptr ends on return; the pointer in `found` stays valid because view() also stored the
// view in current_, until the next successful lookup replaces it.
int findEntry(sd_bus *, const char *path, const char *, void *userdata, void **found,
              sd_bus_error *)
{
    try {
        auto view = static_cast<KQLEntryTree *>(userdata)->view(path);
        if (!view)
            return 0;
        *found = view.get();
        return 1;
    } catch (const std::exception &e) {
        GENLOG(DLOG_ERROR, "%s: entry lookup failed: %s", path, e.what());
        return -ENOMEM;
    }
}

// Hands sd-bus a null-terminated array that it releases with free(), hence calloc() and strdup()
// rather than new. With no entries the array holds just the terminator.
int enumerateEntries(sd_bus *, const char *, void *userdata, char ***nodes, sd_bus_error *)
{
    try {
        std::vector<std::string> paths = static_cast<KQLEntryTree *>(userdata)->entryPaths();
        // The extra zeroed slot is the terminator: 3 paths take 4 pointers.
        char **list = static_cast<char **>(std::calloc(paths.size() + 1, sizeof(char *)));
        if (list == nullptr)
            return -ENOMEM;
        for (size_t i = 0; i < paths.size(); i++) {
            list[i] = strdup(paths[i].c_str());
            if (list[i] == nullptr) {
                // Ownership has not passed to sd-bus yet, so the copies made so far are released
                // here: a failure at i = 2 frees items 0 and 1, then the array.
                for (size_t k = 0; k < i; k++)
                    std::free(list[k]);
                std::free(list);
                return -ENOMEM;
            }
        }
        *nodes = list;
        return 0;
    } catch (const std::exception &e) {
        GENLOG(DLOG_ERROR, "KQLEntryTree: enumerating entries failed: %s", e.what());
        return -ENOMEM;
    }
}

}  // namespace

// --- KQLEntry ---

KQLEntry::KQLEntry(sd_bus *bus, std::string path) : bus_(bus), path_(std::move(path)) {}

KQLEntry::~KQLEntry() = default;

// Replaces the view's copy with the current cache content. On failure the old copy is dropped too,
// so that a later getter tries the cache again instead of serving stale values.
bool KQLEntry::load()
{
    KQLEntry_gen fresh;
    if (datacache_kqlentry_get_object(path_, fresh) != DATACACHE_OK) {
        entry_.reset();
        return false;
    }
    entry_ = std::move(fresh);
    return true;
}

// Loads the entry on first use and serves later getters from that copy, so one view gives a
// consistent picture even if the cache changes meanwhile. Throws kqlbus::Error when the cache
// cannot deliver the entry.
const KQLEntry_gen &KQLEntry::entry() const
{
    if (!entry_) {
        KQLEntry_gen fresh;
        if (datacache_kqlentry_get_object(path_, fresh) != DATACACHE_OK) {
            kqlbus::ErrorHolder error;
            sd_bus_error_setf(error.get(), SD_BUS_ERROR_UNKNOWN_OBJECT, "No entry at %s",
                              path_.c_str());
            throw kqlbus::Error("datacache_kqlentry_get_object", -ENOENT, error.get());
        }
        entry_ = std::move(fresh);
    }
    return *entry_;
}

// True only on the thread that is inside the cache call of set(), and only for the same path and
// property. Both are compared by content, so the caller may pass its own strings.
bool KQLEntry::clientWriteInProgress(const std::string &path, const std::string &property)
{
    return tClientWritePath != nullptr && tClientWriteProperty != nullptr &&
           *tClientWritePath == path && property == tClientWriteProperty;
}

template <typename T>
T KQLEntry::set(const char *property, T value, bool skipSignal, T old)
{
    int status;
    std::string reason;
    {
        ClientWriteScope scope(path_, property);
        status = datacache_kqlentry_set_property(path_, property, KQLEntryPropertyValue(value), &reason);
    }
    if (status != DATACACHE_OK) {
        GENLOG(DLOG_RESULT, "%s: the entry cache refused %s (status %d)", path_.c_str(), property,
               status);
        // The writer learns that nothing was stored, and why.
        if (reason.empty())
            reason = std::string("the entry cache refused ") + property;
        kqlbus::ErrorHolder error;
        sd_bus_error_set(error.get(),
                         status == DATACACHE_NOT_FOUND ? SD_BUS_ERROR_UNKNOWN_OBJECT : SD_BUS_ERROR_INVALID_ARGS,
                         reason.c_str());
        throw kqlbus::Error("datacache_kqlentry_set_property", -EINVAL, error.get());
    }
    if (entry_)
        kqlentry_apply_property(*entry_, property, KQLEntryPropertyValue(value));
    if (value == old)
        return value;
    PropertyChanged(path_, property, KQLEntryPropertyValue(value));
    if (!skipSignal) {
        int r = sd_bus_emit_properties_changed(bus_, path_.c_str(), interface, property, nullptr);
        if (r < 0)
            GENLOG(DLOG_ERROR, "%s: PropertiesChanged for %s failed: %s", path_.c_str(), property,
                   std::strerror(-r));
    }
    return value;
}

uint16_t KQLEntry::size() const { return entry().size(); }
uint16_t KQLEntry::size(uint16_t value, bool skipSignal) { return set(kp::Size, value, skipSignal, size()); }
uint16_t KQLEntry::size(uint16_t value) { return size(value, false); }

uint16_t KQLEntry::category() const { return entry().category(); }
uint16_t KQLEntry::category(uint16_t value, bool skipSignal) { return set(kp::Category, value, skipSignal, category()); }
uint16_t KQLEntry::category(uint16_t value) { return category(value, false); }

uint32_t KQLEntry::seqNumber() const { return entry().seqNumber(); }
uint32_t KQLEntry::seqNumber(uint32_t value, bool skipSignal) { return set(kp::SeqNumber, value, skipSignal, seqNumber()); }
uint32_t KQLEntry::seqNumber(uint32_t value) { return seqNumber(value, false); }

uint16_t KQLEntry::agentID() const { return entry().agentID(); }
uint16_t KQLEntry::agentID(uint16_t value, bool skipSignal) { return set(kp::AgentID, value, skipSignal, agentID()); }
uint16_t KQLEntry::agentID(uint16_t value) { return agentID(value, false); }

uint16_t KQLEntry::severity() const { return entry().severity(); }
uint16_t KQLEntry::severity(uint16_t value, bool skipSignal) { return set(kp::Severity, value, skipSignal, severity()); }
uint16_t KQLEntry::severity(uint16_t value) { return severity(value, false); }

uint64_t KQLEntry::timestamp() const { return entry().timestamp(); }
uint64_t KQLEntry::timestamp(uint64_t value, bool skipSignal) { return set(kp::Timestamp, value, skipSignal, timestamp()); }
uint64_t KQLEntry::timestamp(uint64_t value) { return timestamp(value, false); }

std::string KQLEntry::messageID() const { return entry().messageID(); }
// Moving `value` does not disturb the old text, which messageID() reads from the view's entry, so
// the order in which the arguments are evaluated does not matter.
std::string KQLEntry::messageID(std::string value, bool skipSignal)
{
    return set(kp::MessageID, std::move(value), skipSignal, messageID());
}
std::string KQLEntry::messageID(std::string value) { return messageID(std::move(value), false); }

uint16_t KQLEntry::tlvCount() const { return entry().tlvCount(); }
uint16_t KQLEntry::tlvCount(uint16_t value, bool skipSignal) { return set(kp::TlvCount, value, skipSignal, tlvCount()); }
uint16_t KQLEntry::tlvCount(uint16_t value) { return tlvCount(value, false); }

KQLEntry::AdditionalData KQLEntry::additionalData() const { return entry().additionalData(); }
const KQLEntry::AdditionalData &KQLEntry::additionalDataView() const { return entry().additionalData(); }
// The old map is copied for the comparison in set(), so the cost of a write grows with the size of
// both maps.
KQLEntry::AdditionalData KQLEntry::additionalData(AdditionalData value, bool skipSignal)
{
    return set(kp::AdditionalData, std::move(value), skipSignal, additionalData());
}
KQLEntry::AdditionalData KQLEntry::additionalData(AdditionalData value)
{
    return additionalData(std::move(value), false);
}

// --- KQLEntryTree ---

KQLEntryTree::KQLEntryTree(sd_bus *bus, const std::string &treePath)
    : bus_(bus), path_(treePath), prefix_(treePath + "/")
{
    // Each registration gets `this` or the bus slot of this tree, and check() throws if one fails,
    // so a constructed tree has all three in place.
    kqlbus::check(sd_bus_add_object_manager(bus_, objectManager_.out(), path_.c_str()),
                  "sd_bus_add_object_manager");
    kqlbus::check(sd_bus_add_node_enumerator(bus_, enumerator_.out(), path_.c_str(),
                                             enumerateEntries, this),
                  "sd_bus_add_node_enumerator");
    kqlbus::check(sd_bus_add_fallback_vtable(bus_, vtable_.out(), path_.c_str(),
                                             KQLEntry::interface, kVtable, findEntry, this),
                  "sd_bus_add_fallback_vtable");
}

// The callbacks use `this`, so the slots are released first, in reverse order of registration,
// while the other members still exist.
KQLEntryTree::~KQLEntryTree()
{
    vtable_.reset();
    enumerator_.reset();
    objectManager_.reset();
}

// Accepts direct children of the tree path only. With the prefix "/t/", "/t/5" passes, "/t/" fails
// for having no name, and "/t/5/x" fails at the second slash. The slash that ends the prefix also
// keeps out "/tx".
bool KQLEntryTree::isEntryPath(const std::string &path) const
{
    return path.size() > prefix_.size() && path.compare(0, prefix_.size(), prefix_) == 0 &&
           path.find('/', prefix_.size()) == std::string::npos;
}

// Makes a new view on each call, so a lookup sees the cache as it is now. Returns null for a null
// or foreign path and for an entry that fails to load; current_ then keeps the earlier view.
std::shared_ptr<KQLEntry> KQLEntryTree::view(const char *path)
{
    if (path == nullptr || !isEntryPath(path))
        return nullptr;
    auto entry = std::make_shared<KQLEntry>(bus_, path);
    if (!entry->load())
        return nullptr;
    // This drops the tree's hold on the previous view, which dies here unless someone else, such
    // as setProperty(), still shares it.
    current_ = entry;
    return entry;
}

namespace {

// The interfaces that the bus library lists for every object it serves.
constexpr const char *kStandardInterfaces[] = {
    "org.freedesktop.DBus.Peer",
    "org.freedesktop.DBus.Introspectable",
    "org.freedesktop.DBus.Properties",
};

// One property as {sv}, its value by the table's getter.
int appendProperty(sd_bus *bus, sd_bus_message *reply, const char *path, const sd_bus_vtable &v,
                   KQLEntry &view, sd_bus_error *error)
{
    int r = sd_bus_message_open_container(reply, 'e', "sv");
    if (r >= 0)
        r = sd_bus_message_append(reply, "s", v.x.property.member);
    if (r >= 0)
        r = sd_bus_message_open_container(reply, 'v', v.x.property.signature);
    if (r >= 0)
        r = v.x.property.get(bus, path, KQLEntry::interface, v.x.property.member, reply, &view, error);
    if (r >= 0)
        r = sd_bus_message_close_container(reply);
    if (r >= 0)
        r = sd_bus_message_close_container(reply);
    return r;
}

}  // namespace

int KQLEntryTree::appendManagedObject(sd_bus_message *reply, const std::string &path, sd_bus_error *error)
{
    std::shared_ptr<KQLEntry> entry;
    try {
        entry = view(path.c_str());
    } catch (const std::exception &e) {
        GENLOG(DLOG_ERROR, "%s: entry lookup failed: %s", path.c_str(), e.what());
        return -ENOMEM;
    }
    if (!entry)
        return 0;
    int r = sd_bus_message_open_container(reply, 'e', "oa{sa{sv}}");
    if (r >= 0)
        r = sd_bus_message_append(reply, "o", path.c_str());
    if (r >= 0)
        r = sd_bus_message_open_container(reply, 'a', "{sa{sv}}");
    for (const char *standard : kStandardInterfaces)
        if (r >= 0)
            r = sd_bus_message_append(reply, "{sa{sv}}", standard, 0);
    if (r >= 0)
        r = sd_bus_message_open_container(reply, 'e', "sa{sv}");
    if (r >= 0)
        r = sd_bus_message_append(reply, "s", KQLEntry::interface);
    if (r >= 0)
        r = sd_bus_message_open_container(reply, 'a', "{sv}");
    for (const sd_bus_vtable *v = kVtable; r >= 0 && v->type != _SD_BUS_VTABLE_END; v++) {
        const bool property = v->type == _SD_BUS_VTABLE_PROPERTY || v->type == _SD_BUS_VTABLE_WRITABLE_PROPERTY;
        if (property && (v->flags & (SD_BUS_VTABLE_HIDDEN | SD_BUS_VTABLE_PROPERTY_EXPLICIT)) == 0)
            r = appendProperty(bus_, reply, path.c_str(), *v, *entry, error);
    }
    for (int closing = 0; r >= 0 && closing < 4; closing++)
        r = sd_bus_message_close_container(reply);
    return r < 0 ? r : 1;
}

// Filters the cache's list by the same path rule as view(), so that deeper paths are not announced
// as entries, and drops names that are not valid D-Bus object paths.
std::vector<std::string> KQLEntryTree::entryPaths() const
{
    std::vector<std::string> paths = datacache_kqlentry_list_paths(prefix_);
    std::erase_if(paths, [this](const std::string &p) {
        return !isEntryPath(p) || !sd_bus_object_path_is_valid(p.c_str());
    });
    return paths;
}

}  // namespace sdbusplus::server::com::zarvane::tamrel::kqlmanager
