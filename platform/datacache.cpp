// Entry cache: an ordered map from object path to entry under a
// reader/writer lock.
#include "platform/datacache.hpp"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "platform/dlog.h"

namespace {

// The entries: those of the entry tree (its prefix and ten digits) by number,
// which spares each of them its path text and a text search; any other path
// by its text. Walks merge the two in path order.
class EntryStore {
public:
    // The length constant must equal the character count of the prefix, because paths are compared
    // and cut by it without measuring the text again. With its ten digits a tree path is exactly
    // 50 characters long.
    static constexpr const char *kTreePrefix = "/com/zarvane/tamrel/kqlmanager/kqlentry/";
    static constexpr size_t kTreePrefixLength = 40;
    static constexpr size_t kDigits = 10;

    // Returns a pointer into the map node, or null when nothing is stored at path. The store does
    // no locking of its own, so the pointer may be used only while the caller holds gCacheMutex,
    // and no longer than the entry stays in the map.
    KQLEntry_gen *find(const std::string &path)
    {
        uint32_t seq = 0;
        if (treeNumber(path, seq)) {
            auto it = tree_.find(seq);
            return it != tree_.end() ? &it->second : nullptr;
        }
        auto it = other_.find(path);
        return it != other_.end() ? &it->second : nullptr;
    }

    // treeNumber alone decides which map a path belongs to, here as in find and erase, so a path
    // is never held in both maps. An entry already at the path is overwritten.
    void put(const std::string &path, KQLEntry_gen &&entry)
    {
        uint32_t seq = 0;
        // Entries mostly come in ascending order: the hint makes that an
        // insertion without a search.
        if (treeNumber(path, seq))
            tree_.insert_or_assign(tree_.end(), seq, std::move(entry));
        else
            other_.insert_or_assign(path, std::move(entry));
    }

    bool erase(const std::string &path)
    {
        uint32_t seq = 0;
        return treeNumber(path, seq) ? tree_.erase(seq) > 0 : other_.erase(path) > 0;
    }

    // Visits every entry whose path begins with prefix, in ascending path
    // order: visit(path, entry).
    template <typename Visit>
    void forEachBelow(const std::string &prefix, Visit visit) const
    {
        // Paths sharing a prefix are neighbours in text order, so the walk starts at the first
        // candidate and ends at the first path that does not match.
        auto other = other_.lower_bound(prefix);
        auto otherBelow = [&] {
            return other != other_.end() && other->first.compare(0, prefix.size(), prefix) == 0;
        };
        // Tree paths qualify all together when the prefix is part of the
        // tree's, one by one when it is longer.
        const bool treeCovered = std::strncmp(prefix.c_str(), kTreePrefix, prefix.size()) == 0 &&
                                 prefix.size() <= kTreePrefixLength;
        // A prefix reaching into the digits is tested against the text of each tree entry. With
        // "00000012" after the tree prefix, the numbers 1200 to 1299 qualify, as "0000001200" to
        // "0000001299". An empty prefix counts as covering the tree, so it visits everything.
        const bool treeInside =
            prefix.size() > kTreePrefixLength && prefix.compare(0, kTreePrefixLength, kTreePrefix) == 0;
        auto tree = (treeCovered || treeInside) ? tree_.begin() : tree_.end();
        std::string treePath;
        // Moves tree to the next qualifying entry, starting with the current one, and leaves its
        // text in treePath. It has to run after each step of tree, since the merge below compares
        // and reports treePath rather than building the text again.
        auto nextTree = [&] {
            for (; tree != tree_.end(); ++tree) {
                treePath = pathOf(tree->first);
                if (treeCovered || treePath.compare(0, prefix.size(), prefix) == 0)
                    return true;
            }
            return false;
        };
        bool haveTree = nextTree();
        // A two-way merge: the smaller of the two current paths is visited and only its side
        // advances. Equal paths cannot meet, because a path lives in one map only. The iterators
        // stay live across visit, so visit must not erase entries.
        while (haveTree || otherBelow()) {
            if (haveTree && (!otherBelow() || treePath < other->first)) {
                visit(treePath, tree->second);
                ++tree;
                haveTree = nextTree();
            } else {
                visit(other->first, other->second);
                ++other;
            }
        }
    }

    size_t size() const { return tree_.size() + other_.size(); }
    void clear()
    {
        tree_.clear();
        other_.clear();
    }

    // Accepts only the exact form that pathOf writes, so number and path convert both ways without
    // loss: the tree prefix followed by "0000000042" gives 42. On false, seq is left untouched.
    static bool treeNumber(const std::string &path, uint32_t &seq)
    {
        if (path.size() != kTreePrefixLength + kDigits || path.compare(0, kTreePrefixLength, kTreePrefix) != 0)
            return false;
        // Ten digits reach 9999999999, which needs 64 bits. Numbers above 4294967295 are turned
        // down below instead of wrapping onto another entry's number, and such paths are kept by
        // their text.
        uint64_t n = 0;
        for (size_t i = kTreePrefixLength; i < path.size(); i++) {
            if (path[i] < '0' || path[i] > '9')
                return false;
            n = n * 10 + static_cast<uint64_t>(path[i] - '0');
        }
        if (n > UINT32_MAX)
            return false;
        seq = static_cast<uint32_t>(n);
        return true;
    }

private:
    // Zero padding to ten digits makes numeric order the same as text order, which the merge in
    // forEachBelow relies on: 9 becomes "0000000009" and sorts before "0000000010".
    static std::string pathOf(uint32_t seq)
    {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%010u", seq);
        return std::string(kTreePrefix) + digits;
    }

    std::map<uint32_t, KQLEntry_gen> tree_;
    std::map<std::string, KQLEntry_gen> other_;
};

// Guards gEntries: shared for lookups and walks, exclusive for changes. The publisher and
// validator have small mutexes of their own, which are never held together with this one.
std::shared_mutex gCacheMutex;
EntryStore gEntries;

std::mutex gPublisherMutex;
std::shared_ptr<KQLEntryPublisher> gPublisher;

std::mutex gValidatorMutex;
std::shared_ptr<const KQLEntryValidator> gValidator;

// Hands out a counted reference, so the validator in use stays alive through a check even if
// another thread replaces it meanwhile.
std::shared_ptr<const KQLEntryValidator> validator()
{
    std::lock_guard<std::mutex> lock(gValidatorMutex);
    return gValidator;
}

std::shared_ptr<KQLEntryPublisher> publisher()
{
    std::lock_guard<std::mutex> lock(gPublisherMutex);
    return gPublisher;
}

// Succeeds only when the variant holds exactly T; there is no numeric conversion. A uint32_t 5
// offered for a 16-bit property is refused although it would fit.
template <typename T>
bool assign(const KQLEntryPropertyValue &value, T &out)
{
    if (const T *v = std::get_if<T>(&value)) {
        out = *v;
        return true;
    }
    return false;
}

template <typename T, typename Setter>
bool applyAs(const KQLEntryPropertyValue &value, Setter set)
{
    T v{};
    if (!assign(value, v))
        return false;
    set(std::move(v));
    return true;
}

}  // namespace

// Packed AdditionalData: for each pair in key order, the key's length (4
// bytes), the key, the value's length (4 bytes) and the value.
namespace {

// Lets additionalData() return a reference for an entry without data, with no map allocated for
// it.
const KQLEntry_gen::AdditionalData &emptyData()
{
    static const KQLEntry_gen::AdditionalData empty;
    return empty;
}

// Writes the length in the machine's own byte order and moves at past it. The copy goes through
// memcpy because a length may follow a text of any size and so fall on an unaligned address.
void putLength(char *&at, size_t length)
{
    uint32_t n = static_cast<uint32_t>(length);
    std::memcpy(at, &n, sizeof n);
    at += sizeof n;
}

uint32_t takeLength(const char *&at)
{
    uint32_t n = 0;
    std::memcpy(&n, at, sizeof n);
    at += sizeof n;
    return n;
}

// Reads the layout written by pack(value), whose byte count must be passed as size. For the pair
// "a", "xyz" it takes length 1, the key, length 3 and the value, 12 bytes in all.
KQLEntry_gen::AdditionalData unpack(const char *at, uint32_t size)
{
    KQLEntry_gen::AdditionalData data;
    const char *end = at + size;
    while (at < end) {
        uint32_t keyLength = takeLength(at);
        std::string key(at, keyLength);
        at += keyLength;
        uint32_t valueLength = takeLength(at);
        // The pairs were written in key order, so each belongs at the end of the map and the hint
        // saves the search.
        data.emplace_hint(data.end(), std::move(key), std::string(at, valueLength));
        at += valueLength;
    }
    return data;
}

}  // namespace

KQLEntry_gen::KQLEntry_gen(const KQLEntry_gen &other)
    : size_(other.size_), category_(other.category_), seqNumber_(other.seqNumber_),
      agentID_(other.agentID_), severity_(other.severity_), tlvCount_(other.tlvCount_),
      packedSize_(other.packedSize_), timestamp_(other.timestamp_), messageID_(other.messageID_),
      packed_(other.packed_)
{
    // A packed source shares its block and the copy starts without a map, even if the source has
    // built one. Only an unpacked source needs a deep copy, as each entry deletes its own map.
    if (!packed_) {
        const AdditionalData *own = other.map_.load(std::memory_order_acquire);
        if (own != nullptr)
            map_.store(new AdditionalData(*own), std::memory_order_relaxed);
    }
}

// The members start at their defaults, so the swap leaves the source an empty entry that can be
// reused.
KQLEntry_gen::KQLEntry_gen(KQLEntry_gen &&other) noexcept
{
    swap(other);
}

KQLEntry_gen &KQLEntry_gen::operator=(const KQLEntry_gen &other)
{
    if (this != &other) {
        // The copy is made before anything here changes, so if an allocation throws, this entry
        // keeps its old value. The old contents go away with the temporary.
        KQLEntry_gen copy(other);
        swap(copy);
    }
    return *this;
}

KQLEntry_gen &KQLEntry_gen::operator=(KQLEntry_gen &&other) noexcept
{
    if (this != &other) {
        // Going through a temporary leaves other empty and frees the old contents here at once; a
        // direct swap would park them in other.
        KQLEntry_gen moved;
        moved.swap(other);
        swap(moved);
    }
    return *this;
}

KQLEntry_gen::~KQLEntry_gen()
{
    delete map_.load(std::memory_order_acquire);
}

void KQLEntry_gen::swap(KQLEntry_gen &other) noexcept
{
    std::swap(size_, other.size_);
    std::swap(category_, other.category_);
    std::swap(seqNumber_, other.seqNumber_);
    std::swap(agentID_, other.agentID_);
    std::swap(severity_, other.severity_);
    std::swap(tlvCount_, other.tlvCount_);
    std::swap(packedSize_, other.packedSize_);
    std::swap(timestamp_, other.timestamp_);
    messageID_.swap(other.messageID_);
    packed_.swap(other.packed_);
    // Relaxed order is enough because a swap changes both entries, so the caller must already have
    // them to itself.
    AdditionalData *mine = map_.load(std::memory_order_relaxed);
    map_.store(other.map_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other.map_.store(mine, std::memory_order_relaxed);
}

// Several readers may get here together on a packed entry. Each may unpack a map, but only the
// first to install its own wins; the others delete theirs and use the winner's, which the failed
// exchange has put in expected. The reference holds until the entry is changed, packed, assigned
// or destroyed.
const KQLEntry_gen::AdditionalData &KQLEntry_gen::additionalData() const
{
    AdditionalData *data = map_.load(std::memory_order_acquire);
    if (data != nullptr)
        return *data;
    if (!packed_)
        return emptyData();
    auto *built = new AdditionalData(unpack(packed_.get(), packedSize_));
    AdditionalData *expected = nullptr;
    if (map_.compare_exchange_strong(expected, built, std::memory_order_acq_rel))
        return *built;
    delete built;  // another reader built it first
    return *expected;
}

// The value is taken by copy, so passing the entry's own map is fine: the copy exists before the
// old map is deleted. The block is dropped as well, since a packed entry treats its map as a mere
// unpacked form of the block.
void KQLEntry_gen::additionalData(AdditionalData value)
{
    packed_.reset();
    packedSize_ = 0;
    delete map_.exchange(new AdditionalData(std::move(value)), std::memory_order_acq_rel);
}

void KQLEntry_gen::pack(const AdditionalData &value)
{
    // Each pair costs 8 bytes for its two lengths plus its texts, so "a" with "xyz" makes 1 + 3 +
    // 8 = 12. Even a pair of empty texts costs 8, so a zero total means an empty map, which is
    // kept as no block at all.
    size_t total = 0;
    for (const auto &[key, text] : value)
        total += 2 * sizeof(uint32_t) + key.size() + text.size();
    std::shared_ptr<char[]> block;
    if (total != 0) {
        // The bytes start uninitialised; the loop below fills each of them, in the same order in
        // which the total was counted.
        block = std::make_shared_for_overwrite<char[]>(total);
        char *at = block.get();
        for (const auto &[key, text] : value) {
            putLength(at, key.size());
            std::memcpy(at, key.data(), key.size());
            at += key.size();
            putLength(at, text.size());
            std::memcpy(at, text.data(), text.size());
            at += text.size();
        }
    }
    packed_ = std::move(block);
    packedSize_ = static_cast<uint32_t>(total);
    // The map goes last, because value may refer to it and has to stay readable until the block is
    // complete.
    delete map_.exchange(nullptr, std::memory_order_acq_rel);
}

void KQLEntry_gen::pack()
{
    // The block already holds the data, so only the map built by a reader is dropped. References
    // obtained from additionalData() end here.
    if (packed_) {
        delete map_.exchange(nullptr, std::memory_order_acq_rel);
        return;
    }
    AdditionalData *own = map_.load(std::memory_order_acquire);
    if (own == nullptr)
        return;
    // The map is detached before packing: pack(value) deletes whatever map_ holds, and would
    // otherwise free the map that held also owns.
    std::unique_ptr<AdditionalData> held(own);
    map_.store(nullptr, std::memory_order_release);
    pack(*held);
}

bool KQLEntry_gen::operator==(const KQLEntry_gen &other) const
{
    if (size_ != other.size_ || category_ != other.category_ || seqNumber_ != other.seqNumber_ ||
        agentID_ != other.agentID_ || severity_ != other.severity_ || tlvCount_ != other.tlvCount_ ||
        timestamp_ != other.timestamp_ || messageID_ != other.messageID_)
        return false;
    // Copies of one packed entry share the block, so equal pointers prove equal data without
    // unpacking. Different blocks may still hold the same pairs, and then the maps are compared.
    if (packed_ && packed_ == other.packed_)
        return true;
    return additionalData() == other.additionalData();
}

// Setting AdditionalData leaves the entry with a plain map, so a caller that stores the entry has
// to pack it afterwards, as datacache_kqlentry_set_property does.
bool kqlentry_apply_property(KQLEntry_gen &e, const std::string &p, const KQLEntryPropertyValue &v)
{
    namespace kp = kqlentry_property;
    if (p == kp::Size)
        return applyAs<uint16_t>(v, [&](uint16_t x) { e.size(x); });
    if (p == kp::Category)
        return applyAs<uint16_t>(v, [&](uint16_t x) { e.category(x); });
    if (p == kp::SeqNumber)
        return applyAs<uint32_t>(v, [&](uint32_t x) { e.seqNumber(x); });
    if (p == kp::AgentID)
        return applyAs<uint16_t>(v, [&](uint16_t x) { e.agentID(x); });
    if (p == kp::Severity)
        return applyAs<uint16_t>(v, [&](uint16_t x) { e.severity(x); });
    if (p == kp::Timestamp)
        return applyAs<uint64_t>(v, [&](uint64_t x) { e.timestamp(x); });
    if (p == kp::MessageID)
        return applyAs<std::string>(v, [&](std::string x) { e.messageID(std::move(x)); });
    if (p == kp::TlvCount)
        return applyAs<uint16_t>(v, [&](uint16_t x) { e.tlvCount(x); });
    if (p == kp::AdditionalData)
        return applyAs<KQLEntry_gen::AdditionalData>(
            v, [&](KQLEntry_gen::AdditionalData x) { e.additionalData(std::move(x)); });
    return false;
}

// Leaves in v the same variant type that kqlentry_apply_property expects for that name. For an
// unknown name v keeps its earlier value.
bool kqlentry_read_property(const KQLEntry_gen &e, const std::string &p, KQLEntryPropertyValue &v)
{
    namespace kp = kqlentry_property;
    if (p == kp::Size)
        v = e.size();
    else if (p == kp::Category)
        v = e.category();
    else if (p == kp::SeqNumber)
        v = e.seqNumber();
    else if (p == kp::AgentID)
        v = e.agentID();
    else if (p == kp::Severity)
        v = e.severity();
    else if (p == kp::Timestamp)
        v = e.timestamp();
    else if (p == kp::MessageID)
        v = e.messageID();
    else if (p == kp::TlvCount)
        v = e.tlvCount();
    else if (p == kp::AdditionalData)
        v = e.additionalData();
    else
        return false;
    return true;
}

void datacache_kqlentry_create(const std::string &path, const KQLEntryPropertyMap &properties)
{
    if (path.empty())
        throw std::invalid_argument("entry path is empty");
    // The entry is built and checked completely before the lock is taken, so a bad property throws
    // with the cache untouched and readers do not wait for the conversion.
    KQLEntry_gen entry;
    for (const auto &[name, value] : properties) {
        // The texts go straight into the packed block the cache holds.
        const auto *data = name == kqlentry_property::AdditionalData
                               ? std::get_if<KQLEntry_gen::AdditionalData>(&value)
                               : nullptr;
        if (data != nullptr)
            entry.pack(*data);
        else if (!kqlentry_apply_property(entry, name, value))
            throw std::invalid_argument("bad entry property " + name + " for " + path);
    }
    entry.pack();
    {
        std::unique_lock<std::shared_mutex> lock(gCacheMutex);
        gEntries.put(path, std::move(entry));
    }
    // Called after the lock is released, so the publisher may read the cache from here. Replacing
    // an existing entry is reported as an addition too.
    if (auto pub = publisher())
        pub->entryAdded(path);
}

void datacache_kqlentry_create(const std::string &path, KQLEntry_gen entry)
{
    if (path.empty())
        throw std::invalid_argument("entry path is empty");
    entry.pack();
    {
        std::unique_lock<std::shared_mutex> lock(gCacheMutex);
        gEntries.put(path, std::move(entry));
    }
    if (auto pub = publisher())
        pub->entryAdded(path);
}

// The copy is made under the shared lock, so no change can fall in the middle of it. When nothing
// is found, out is not written.
int datacache_kqlentry_get_object(const std::string &path, KQLEntry_gen &out)
{
    std::shared_lock<std::shared_mutex> lock(gCacheMutex);
    const KQLEntry_gen *entry = gEntries.find(path);
    if (entry == nullptr)
        return DATACACHE_NOT_FOUND;
    out = *entry;
    return DATACACHE_OK;
}

int datacache_kqlentry_get_map(const std::vector<std::string> &,
                               std::map<std::string, KQLEntry_gen> &out, const std::string &prefix)
{
    std::shared_lock<std::shared_mutex> lock(gCacheMutex);
    gEntries.forEachBelow(prefix, [&](const std::string &path, const KQLEntry_gen &entry) {
        // The walk runs in ascending order, so the end is the right hint for a map that was empty.
        // Earlier contents of out are not cleared; entries at the same paths are overwritten.
        out.insert_or_assign(out.end(), path, entry);
    });
    return DATACACHE_OK;
}

int datacache_kqlentry_set_property(const std::string &path, const std::string &property,
                                    const KQLEntryPropertyValue &value, std::string *reason)
{
    // Fetched before the cache lock is taken, so the two mutexes are not nested. A validator
    // registered after this point applies from the next call on.
    const auto check = validator();
    {
        std::unique_lock<std::shared_mutex> lock(gCacheMutex);
        KQLEntry_gen *stored = gEntries.find(path);
        if (stored == nullptr)
            return DATACACHE_NOT_FOUND;
        // The change is tried on a copy, so a wrong type or a refusal leaves the stored entry as
        // it was, and the validator can compare both states. The copy shares the packed block.
        KQLEntry_gen updated = *stored;
        if (!kqlentry_apply_property(updated, property, value))
            return DATACACHE_BAD_PROPERTY;
        if (check) {
            std::string why;
            int status = (*check)(path, property, *stored, updated, why);
            if (status != DATACACHE_OK) {
                if (reason != nullptr)
                    *reason = std::move(why);
                return status;
            }
        }
        // Packs a newly set AdditionalData, or drops a map the validator caused to be built,
        // before the entry goes back into the cache.
        updated.pack();
        *stored = std::move(updated);
    }
    if (auto pub = publisher())
        pub->entryChanged(path, property);
    return DATACACHE_OK;
}

int datacache_kqlentry_remove(const std::string &path)
{
    std::vector<std::string> removed;
    {
        std::unique_lock<std::shared_mutex> lock(gCacheMutex);
        if (!path.empty() && path.back() == '/') {
            // The paths are collected first and erased afterwards, because erasing during the walk
            // would invalidate its iterators. The same list then tells the publisher what went.
            gEntries.forEachBelow(path, [&](const std::string &below, const KQLEntry_gen &) {
                removed.push_back(below);
            });
            for (const std::string &below : removed)
                gEntries.erase(below);
        } else if (gEntries.erase(path)) {
            removed.push_back(path);
        }
    }
    if (removed.empty())
        return DATACACHE_NOT_FOUND;
    if (auto pub = publisher())
        pub->entriesRemoved(removed);
    return DATACACHE_OK;
}

// Takes exact paths only; one ending in "/" does not stand for the entries below it. A path given
// twice is reported once, as its second erase finds nothing.
int datacache_kqlentry_try_remove(const std::vector<std::string> &paths)
{
    std::vector<std::string> removed;
    {
        std::unique_lock<std::shared_mutex> lock(gCacheMutex, std::try_to_lock);
        if (!lock.owns_lock())
            return DATACACHE_BUSY;
        for (const std::string &path : paths)
            if (gEntries.erase(path))
                removed.push_back(path);
    }
    if (removed.empty())
        return DATACACHE_NOT_FOUND;
    if (auto pub = publisher())
        pub->entriesRemoved(removed);
    return DATACACHE_OK;
}

void datacache_kqlentry_visit(const std::string &prefix,
                              const std::function<void(const std::string &, const KQLEntry_gen &)> &visit)
{
    std::shared_lock<std::shared_mutex> lock(gCacheMutex);
    gEntries.forEachBelow(prefix, visit);
}

// Only the entries go; the registered publisher and validator stay in place.
void datacache_kqlentry_destroy()
{
    std::unique_lock<std::shared_mutex> lock(gCacheMutex);
    gEntries.clear();
}

size_t datacache_kqlentry_count()
{
    std::shared_lock<std::shared_mutex> lock(gCacheMutex);
    return gEntries.size();
}

// A notification already under way keeps the previous publisher alive through its own reference,
// so it may still be called shortly after this returns.
void datacache_kqlentry_set_publisher(std::shared_ptr<KQLEntryPublisher> pub)
{
    std::lock_guard<std::mutex> lock(gPublisherMutex);
    gPublisher = std::move(pub);
}

bool datacache_kqlentry_tree_number(const std::string &path, uint32_t &seq)
{
    return EntryStore::treeNumber(path, seq);
}

bool datacache_kqlentry_exists(const std::string &path)
{
    std::shared_lock<std::shared_mutex> lock(gCacheMutex);
    return gEntries.find(path) != nullptr;
}

std::vector<std::string> datacache_kqlentry_list_paths(const std::string &prefix)
{
    std::vector<std::string> paths;
    std::shared_lock<std::shared_mutex> lock(gCacheMutex);
    gEntries.forEachBelow(prefix, [&](const std::string &path, const KQLEntry_gen &) { paths.push_back(path); });
    return paths;
}

void datacache_kqlentry_set_validator(KQLEntryValidator check)
{
    // An empty function is stored as a null pointer, so datacache_kqlentry_set_property has only
    // the pointer to test before calling it.
    std::shared_ptr<const KQLEntryValidator> next;
    if (check)
        next = std::make_shared<const KQLEntryValidator>(std::move(check));
    std::lock_guard<std::mutex> lock(gValidatorMutex);
    gValidator = std::move(next);
}

void kqlentry_cluster::PropertyChanged(const std::string &path, const std::string &property,
                                       const KQLEntryPropertyValue &)
{
    // The stored entry already holds the value: the change went through
    // datacache_kqlentry_set_property before it was reported.
    KQLLOG(DLOG_TRACE, "kqlentry_cluster::PropertyChanged %s %s", path.c_str(), property.c_str());
}
