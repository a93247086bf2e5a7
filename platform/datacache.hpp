// Entry cache: one entry (the nine properties of a published log entry) per
// object path, kept in path order. Safe to call from any thread. A publisher
// registered with the cache is told of every change, outside the cache's lock,
// so that the entries can be published as bus objects.
#ifndef KQL_PLATFORM_DATACACHE_HPP
#define KQL_PLATFORM_DATACACHE_HPP

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

// An entry's AdditionalData is held either as a map of its own or, once
// packed, as one immutable block shared by every copy. The cache keeps its
// entries packed, so that a held entry costs one allocation for all its
// texts and a copy handed out costs none; a copy builds the map on its first
// read of additionalData(). Reading is safe from several threads at once.
class KQLEntry_gen {
public:
    using AdditionalData = std::map<std::string, std::string>;

    KQLEntry_gen() = default;
    KQLEntry_gen(const KQLEntry_gen &other);
    KQLEntry_gen(KQLEntry_gen &&other) noexcept;
    KQLEntry_gen &operator=(const KQLEntry_gen &other);
    KQLEntry_gen &operator=(KQLEntry_gen &&other) noexcept;
    ~KQLEntry_gen();

    uint16_t size() const { return size_; }
    void size(uint16_t value) { size_ = value; }
    uint16_t category() const { return category_; }
    void category(uint16_t value) { category_ = value; }
    uint32_t seqNumber() const { return seqNumber_; }
    void seqNumber(uint32_t value) { seqNumber_ = value; }
    uint16_t agentID() const { return agentID_; }
    void agentID(uint16_t value) { agentID_ = value; }
    uint16_t severity() const { return severity_; }
    void severity(uint16_t value) { severity_ = value; }
    uint64_t timestamp() const { return timestamp_; }
    void timestamp(uint64_t value) { timestamp_ = value; }
    const std::string &messageID() const { return messageID_; }
    void messageID(std::string value) { messageID_ = std::move(value); }
    uint16_t tlvCount() const { return tlvCount_; }
    void tlvCount(uint16_t value) { tlvCount_ = value; }
    const AdditionalData &additionalData() const;
    void additionalData(AdditionalData value);

    // Holds the current AdditionalData packed (dropping its map), or the given one.
    void pack();
    void pack(const AdditionalData &value);

    bool operator==(const KQLEntry_gen &other) const;

private:
    void swap(KQLEntry_gen &other) noexcept;

    uint16_t size_ = 0;
    uint16_t category_ = 0;
    uint32_t seqNumber_ = 0;
    uint16_t agentID_ = 0;
    uint16_t severity_ = 0;
    uint16_t tlvCount_ = 0;
    uint32_t packedSize_ = 0;
    uint64_t timestamp_ = 0;
    std::string messageID_;
    // The packed block, or null. When it is null, map_ holds the data (null
    // for none); otherwise map_ is its unpacked form, built on first read.
    std::shared_ptr<const char[]> packed_;
    mutable std::atomic<AdditionalData *> map_{nullptr};
};

// One property value: AdditionalData, MessageID, the 16-bit properties,
// SeqNumber and Timestamp.
using KQLEntryPropertyValue =
    std::variant<std::map<std::string, std::string>, std::string, uint16_t, uint32_t, uint64_t>;
using KQLEntryPropertyMap = std::map<std::string, KQLEntryPropertyValue>;

// Property names.
namespace kqlentry_property {
inline constexpr const char *Size = "Size";
inline constexpr const char *Category = "Category";
inline constexpr const char *SeqNumber = "SeqNumber";
inline constexpr const char *AgentID = "AgentID";
inline constexpr const char *Severity = "Severity";
inline constexpr const char *Timestamp = "Timestamp";
inline constexpr const char *MessageID = "MessageID";
inline constexpr const char *TlvCount = "TlvCount";
inline constexpr const char *AdditionalData = "AdditionalData";
}  // namespace kqlentry_property

// Statuses of the entry cache.
inline constexpr int DATACACHE_OK = 0;
inline constexpr int DATACACHE_NOT_FOUND = 1;
inline constexpr int DATACACHE_BAD_PROPERTY = 2;
inline constexpr int DATACACHE_REFUSED = 3;
// The cache's lock was held by another thread; nothing was changed.
inline constexpr int DATACACHE_BUSY = 4;

// Sets one property of an entry; false when the name is unknown or the value
// has the wrong type for it.
bool kqlentry_apply_property(KQLEntry_gen &entry, const std::string &property,
                             const KQLEntryPropertyValue &value);
// The value of one property; false for an unknown name.
bool kqlentry_read_property(const KQLEntry_gen &entry, const std::string &property,
                            KQLEntryPropertyValue &value);

// Told of every change of the cache, in the changing thread, after the change.
class KQLEntryPublisher {
public:
    virtual ~KQLEntryPublisher() = default;
    virtual void entryAdded(const std::string &path) = 0;
    virtual void entriesRemoved(const std::vector<std::string> &paths) = 0;
    virtual void entryChanged(const std::string &path, const std::string &property) = 0;
};

// Stores an entry under path. Throws std::invalid_argument for an empty path,
// an unknown property or a value of the wrong type; an existing entry at the
// path is replaced.
void datacache_kqlentry_create(const std::string &path, const KQLEntryPropertyMap &properties);
// The same with the entry itself: nothing to convert or check but the path.
void datacache_kqlentry_create(const std::string &path, KQLEntry_gen entry);
int datacache_kqlentry_get_object(const std::string &path, KQLEntry_gen &out);
// Every entry below prefix, in ascending path order; `paths` is not used.
int datacache_kqlentry_get_map(const std::vector<std::string> &paths,
                               std::map<std::string, KQLEntry_gen> &out,
                               const std::string &prefix);
// A refusal by the validator is returned with its reason in *reason (when
// given); the stored entry is then unchanged.
int datacache_kqlentry_set_property(const std::string &path, const std::string &property,
                                    const KQLEntryPropertyValue &value,
                                    std::string *reason = nullptr);
// Removes the entry at path or, for a path ending in "/", every entry below it.
int datacache_kqlentry_remove(const std::string &path);
// Removes the entries at the given paths if the cache's lock is free at once,
// and tells the publisher of them in one call; DATACACHE_BUSY (nothing done)
// when another thread holds the lock, so that the service loop never waits
// behind a reader copying the whole cache.
int datacache_kqlentry_try_remove(const std::vector<std::string> &paths);
// Drops the cache's state (entries and all) without telling the publisher.
void datacache_kqlentry_destroy();
// Number of entries held.
size_t datacache_kqlentry_count();

// Registers the publisher (null to remove it).
void datacache_kqlentry_set_publisher(std::shared_ptr<KQLEntryPublisher> publisher);

// Calls visit(path, entry) for every entry below prefix, in ascending path
// order, under the cache's shared lock and without copying the entries.
// visit must not call back into the cache for a change.
void datacache_kqlentry_visit(const std::string &prefix,
                              const std::function<void(const std::string &, const KQLEntry_gen &)> &visit);

// The number of a path of the entry tree ("/com/zarvane/tamrel/kqlmanager/
// kqlentry/" and ten digits); false for any other path.
bool datacache_kqlentry_tree_number(const std::string &path, uint32_t &seq);
// True when an entry is stored at path.
bool datacache_kqlentry_exists(const std::string &path);
// The paths of the entries below prefix, in ascending order, without copying
// the entries.
std::vector<std::string> datacache_kqlentry_list_paths(const std::string &prefix);

// Asked before a property is set (by datacache_kqlentry_set_property), with
// the stored entry and the entry as the change would leave it; a non-zero
// result refuses the change and is returned to the caller, with the reason
// the validator gives. Called under the cache's lock, so that the entry it
// judges is the one changed: it must not call the cache. An empty function
// (the default) accepts every change.
using KQLEntryValidator =
    std::function<int(const std::string &path, const std::string &property,
                      const KQLEntry_gen &stored, const KQLEntry_gen &updated, std::string &reason)>;
void datacache_kqlentry_set_validator(KQLEntryValidator validator);

// The cache-side base of a published entry object. The object reports here
// each property that a bus client changed, after the cache has accepted the
// change through datacache_kqlentry_set_property.
class kqlentry_cluster {
public:
    virtual ~kqlentry_cluster() = default;
    virtual void PropertyChanged(const std::string &path, const std::string &property,
                                 const KQLEntryPropertyValue &value);
};

#endif
