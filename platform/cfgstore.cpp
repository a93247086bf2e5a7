// Configuration store: every attribute in one SQLite file under the data root,
// with an in-memory copy of all of them. A read costs one cheap check of the
// database's data version; the copy is re-read only when another connection
// (another process) has committed a change. Our own writes are one prepared
// UPSERT each and update the copy directly.
//
// Attributes live in table "attributes" (key, type, value: an integer, a text
// or a blob by type); object properties in table "properties" (path,
// property, value). The file is kept in WAL mode with synchronous=NORMAL:
// a commit is an append to the write-ahead log, and a power loss can lose the
// latest commits but never corrupts the file.
#include "platform/cfgstore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ddsc.h"
#include "platform/dlog.h"
#include "platform/kqlpaths.h"

namespace {

// SQLite waits up to this long for a lock that another process holds. The waiting call keeps
// mutex_ meanwhile, so the other threads of this process that use the store wait with it.
constexpr int kBusyTimeoutMs = 5000;
// The price of cheap reads: a change committed by another process can stay unseen for about 100
// ms, unless invalidate() asks for an earlier look.
constexpr std::chrono::milliseconds kRecheckInterval{100};

// The value column of attributes has no declared type, so SQLite keeps an integer, text or blob
// just as it was bound. The type column says how to read it back. Existing tables are left as they
// are, so running this at each open is harmless.
constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS attributes("
    " key TEXT PRIMARY KEY NOT NULL, type INTEGER NOT NULL, value NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS properties("
    " path TEXT NOT NULL, property TEXT NOT NULL, value TEXT NOT NULL,"
    " PRIMARY KEY(path, property)) WITHOUT ROWID;";

// Checkpoint every 256 pages and keep the log file at most 1 MiB afterwards,
// so that a counter written after every event does not grow it on flash.
constexpr const char *kSettings =
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA wal_autocheckpoint=256;"
    "PRAGMA journal_size_limit=1048576;";

// One attribute in memory. The type decides which member counts: number for CFG_TYPE_INT, bytes
// for the other three types. The unused member keeps its default.
struct Value {
    CfgAttributeType type = CFG_TYPE_TEXT;
    int32_t number = 0;
    std::string bytes;  // text, enumeration value or binary bytes
};

using AttributeMap = std::map<std::string, Value, std::less<>>;
using PropertyMap = std::map<std::string, std::string, std::less<>>;  // "<path>:<property>"

// Builds the one-string key of the property map and of change notices: path "a#b" and property
// "Mode" give "a#b:Mode". The database keeps the two parts in separate columns, so this joined
// form exists in memory only.
std::string propertyKey(std::string_view path, std::string_view property)
{
    std::string key;
    key.reserve(path.size() + property.size() + 1);
    key.append(path).append(1, ':').append(property);
    return key;
}

std::string toHex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    // The loop variable must be unsigned: where char is signed, a byte above 0x7F would turn
    // negative and index outside digits. Byte 0xA5 gives 'A' (0xA5 >> 4 is 10) and then '5'.
    for (unsigned char byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

// Gives the text form that CfgGetAttribute and CfgForEachAttribute hand out. An integer becomes
// decimal, binary bytes 0A FF become "0AFF", and text and enumeration values come back unchanged.
std::string render(const Value &value)
{
    switch (value.type) {
    case CFG_TYPE_INT:
        return std::to_string(value.number);
    case CFG_TYPE_BINARY:
        return toHex(value.bytes);
    case CFG_TYPE_TEXT:
    case CFG_TYPE_ENUM:
        break;
    }
    return value.bytes;
}

// A whole decimal number in the 32-bit range, nothing before or after it.
bool parseInt32(std::string_view text, int32_t &out)
{
    const char *first = text.data();
    const char *last = first + text.size();
    auto [end, ec] = std::from_chars(first, last, out);
    // Requiring end == last refuses trailing characters: "-12" is accepted, while "12 " stops at
    // the blank and fails. "2147483648" fails with an out-of-range error. For "12x" the value 12
    // is already in out although the result is false, so callers must check the result first.
    return ec == std::errc() && end == last && first != last;
}

bool validText(const char *text) { return text != nullptr && *text != '\0'; }

// Property names are reported after the last ':' of "<path>:<property>".
bool validProperty(const char *path, const char *property)
{
    // The path may hold colons but the property may not, which keeps joined keys unique. Otherwise
    // path "a" with property "b:c" and path "a:b" with property "c" would both become "a:b:c" and
    // overwrite each other in the map.
    return validText(path) && validText(property) && std::strchr(property, ':') == nullptr;
}

// Owns the database connection and the in-memory copy. Public methods take mutex_ and the private
// ones expect it to be held already. Reads go through ready(), which may refresh the copy. Writes
// need only open(), because they change the database first and then the same entry of the copy.
class Store {
public:
    // Runs visit(const Value &) on the attribute under the lock.
    template <typename Visit>
    uint32_t withAttribute(std::string_view key, Visit &&visit)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uint32_t status = ready();
        if (status != CFG_STATUS_SUCCESS)
            return status;
        // The map's transparent comparison lets a string_view be looked up directly, without
        // building a std::string for each read.
        auto it = attributes_.find(key);
        if (it == attributes_.end())
            return CFG_STATUS_NOT_AVAILABLE;
        // The visitor gets a reference into the map, valid only while the lock is held, so it must
        // copy what it needs. It must not call the store again either, since mutex_ is not
        // recursive and the thread would block on itself.
        return visit(it->second);
    }

    uint32_t getProperty(std::string_view path, std::string_view property, std::string &out)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uint32_t status = ready();
        if (status != CFG_STATUS_SUCCESS)
            return status;
        auto it = properties_.find(propertyKey(path, property));
        if (it == properties_.end())
            return CFG_STATUS_NOT_AVAILABLE;
        out = it->second;
        return CFG_STATUS_SUCCESS;
    }

    uint32_t setAttribute(const char *key, Value value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uint32_t status = open();
        if (status != CFG_STATUS_SUCCESS)
            return status;
        // The database comes first: when the write fails, the copy still matches what is stored.
        // Taking open() instead of ready() loses nothing, because SQLite's data version does not
        // move for commits of this connection, and a foreign commit is still noticed by the next
        // check.
        if (!upsert(key, value))
            return CFG_STATUS_STORE_ERROR;
        attributes_.insert_or_assign(key, std::move(value));
        return CFG_STATUS_SUCCESS;
    }

    // The write-ahead log that holds the commits made so far; empty when the
    // store is not open.
    std::string logPath()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // SQLite owns the returned name and it lasts only as long as the connection, so the path
        // is copied into a string before the lock is released.
        const char *file = db_ != nullptr ? sqlite3_db_filename(db_, "main") : nullptr;
        return file != nullptr && *file != '\0' ? std::string(file) + "-wal" : std::string();
    }


    uint32_t setProperty(const char *path, const char *property, const char *value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uint32_t status = open();
        if (status != CFG_STATUS_SUCCESS)
            return status;
        sqlite3_stmt *stmt = upsertProperty_;
        // SQLITE_STATIC makes SQLite keep the caller's pointers instead of copying the texts. They
        // stay valid until run() has stepped the statement and dropped the bindings.
        sqlite3_bind_text(stmt, 1, path, -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, property, -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 3, value, -1, SQLITE_STATIC);
        if (!run(stmt, "store property", path))
            return CFG_STATUS_STORE_ERROR;
        properties_.insert_or_assign(propertyKey(path, property), value);
        return CFG_STATUS_SUCCESS;
    }

    // *removed: whether the database held the attribute.
    uint32_t deleteAttribute(const char *key, bool *removed)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uint32_t status = open();
        if (status != CFG_STATUS_SUCCESS)
            return status;
        sqlite3_bind_text(deleteAttribute_, 1, key, -1, SQLITE_STATIC);
        if (!run(deleteAttribute_, "delete attribute", key))
            return CFG_STATUS_STORE_ERROR;
        *removed = sqlite3_changes(db_) > 0;
        // The entry leaves the copy even when the database no longer held the row, for example
        // because another process deleted it and the copy has not been refreshed yet. In that case
        // removed is false and the caller sends no change notice.
        if (auto it = attributes_.find(std::string_view(key)); it != attributes_.end())
            attributes_.erase(it);
        return CFG_STATUS_SUCCESS;
    }

    uint32_t deleteProperty(const char *path, const char *property, bool *removed)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uint32_t status = open();
        if (status != CFG_STATUS_SUCCESS)
            return status;
        sqlite3_bind_text(deleteProperty_, 1, path, -1, SQLITE_STATIC);
        sqlite3_bind_text(deleteProperty_, 2, property, -1, SQLITE_STATIC);
        if (!run(deleteProperty_, "delete property", path))
            return CFG_STATUS_STORE_ERROR;
        *removed = sqlite3_changes(db_) > 0;
        properties_.erase(propertyKey(path, property));
        return CFG_STATUS_SUCCESS;
    }

    // Copies of both maps, taken under the lock.
    uint32_t snapshot(AttributeMap &attributes, PropertyMap &properties)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uint32_t status = ready();
        if (status != CFG_STATUS_SUCCESS)
            return status;
        // Full copies cost time and memory in proportion to the store, but they let the caller
        // walk the entries after the lock is gone.
        attributes = attributes_;
        properties = properties_;
        return CFG_STATUS_SUCCESS;
    }

    // Closing is not final: the next read or write finds db_ null and opens the file again through
    // open().
    void close()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closeLocked();
    }

    void invalidate()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nothing is read here. The next read checks the data version without waiting for the
        // interval, and reloads the tables only if that version has changed.
        forceCheck_ = true;
    }

private:
    bool upsert(const char *key, const Value &value)
    {
        sqlite3_stmt *stmt = upsertAttribute_;
        sqlite3_bind_text(stmt, 1, key, -1, SQLITE_STATIC);
        sqlite3_bind_int(stmt, 2, value.type);
        // The value is bound in its native SQLite type, which reload() relies on: it accepts a
        // CFG_TYPE_INT row only when the stored value really is an integer.
        switch (value.type) {
        case CFG_TYPE_INT:
            sqlite3_bind_int(stmt, 3, value.number);
            break;
        case CFG_TYPE_BINARY:
            // A zero-length blob must not be bound from a null pointer (that binds NULL).
            sqlite3_bind_blob(stmt, 3, value.bytes.empty() ? "" : value.bytes.data(),
                              static_cast<int>(value.bytes.size()), SQLITE_STATIC);
            break;
        case CFG_TYPE_TEXT:
        case CFG_TYPE_ENUM:
            // The length is passed explicitly, and value outlives the run() call below, so the
            // text need not be copied by SQLite.
            sqlite3_bind_text(stmt, 3, value.bytes.data(), static_cast<int>(value.bytes.size()),
                              SQLITE_STATIC);
            break;
        }
        return run(stmt, "store attribute", key);
    }

    // Open, with the copy current.
    uint32_t ready()
    {
        uint32_t status = open();
        // A failed refresh does not change the status: readers then get the values of the last
        // successful read rather than an error.
        if (status == CFG_STATUS_SUCCESS)
            refresh();
        return status;
    }

    // Opens the database on first use and does nothing while it is open. It either succeeds with
    // statements prepared and both maps filled, or leaves everything closed, so that a later call
    // starts again from the beginning.
    uint32_t open()
    {
        if (db_ != nullptr)
            return CFG_STATUS_SUCCESS;
        char path[KQL_PATH_MAX];
        if (KQLBuildPath("", KQL_CONFIG_STORE_FILE, path, sizeof path) != 0) {
            openFailed("cannot create the directory of", KQL_CONFIG_STORE_FILE);
            return CFG_STATUS_STORE_ERROR;
        }
        // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so each use of db_
        // must happen under mutex_. SQLITE_OPEN_NOFOLLOW makes the open fail when the path
        // contains a symbolic link.
        int rc = sqlite3_open_v2(path, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
        if (rc == SQLITE_OK) {
            // Set before setUp(), because switching the journal mode and creating the tables can
            // already meet a lock of another process.
            sqlite3_busy_timeout(db_, kBusyTimeoutMs);
            rc = setUp();
        }
        if (rc != SQLITE_OK) {
            // The message must be fetched before closeLocked() releases the connection. SQLite
            // usually provides a handle even when the open fails, and that handle has to be closed
            // too; without one, the text comes from the result code alone.
            openFailed(db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc), path);
            closeLocked();
            return CFG_STATUS_STORE_ERROR;
        }
        // The version is read before the tables. If another process commits in between, the copy
        // may already hold its change and the next check merely reloads once more. In the opposite
        // order the newer version could be recorded against older data, and that change would be
        // missed.
        if (!readDataVersion(dataVersion_) || !reload()) {
            openFailed("cannot read", path);
            closeLocked();
            return CFG_STATUS_STORE_ERROR;
        }
        // After a successful open the next failure counts as the first of a new row and is logged
        // as an error again.
        openFailureLogged_ = false;
        KQLLOG(DLOG_PROGRESS, "CfgStore: opened %s with %zu attributes and %zu properties\n", path,
               attributes_.size(), properties_.size());
        return CFG_STATUS_SUCCESS;
    }

    // Runs the steps in order and skips the rest after the first failure, returning that SQLite
    // code. The tables must exist before the statements are prepared, because SQLite resolves
    // table names at that point. Statements not reached stay null, which closeLocked() accepts.
    int setUp()
    {
        int rc = journalModeWal();
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db_, kSettings, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
        // Tells SQLite that these statements are kept for a long time and reused; they live until
        // closeLocked().
        const unsigned flags = SQLITE_PREPARE_PERSISTENT;
        const std::pair<sqlite3_stmt **, const char *> statements[] = {
            {&dataVersionStmt_, "PRAGMA data_version"},
            {&upsertAttribute_,
             "INSERT INTO attributes(key, type, value) VALUES(?1, ?2, ?3)"
             " ON CONFLICT(key) DO UPDATE SET type = excluded.type, value = excluded.value"},
            {&deleteAttribute_, "DELETE FROM attributes WHERE key = ?1"},
            {&upsertProperty_,
             "INSERT INTO properties(path, property, value) VALUES(?1, ?2, ?3)"
             " ON CONFLICT(path, property) DO UPDATE SET value = excluded.value"},
            {&deleteProperty_, "DELETE FROM properties WHERE path = ?1 AND property = ?2"},
        };
        for (const auto &[stmt, sql] : statements) {
            if (rc == SQLITE_OK)
                rc = sqlite3_prepare_v3(db_, sql, -1, flags, stmt, nullptr);
        }
        return rc;
    }

    int journalModeWal()
    {
        sqlite3_stmt *stmt = nullptr;
        int rc = sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW) {
                const unsigned char *mode = sqlite3_column_text(stmt, 0);
                if (mode == nullptr || std::strcmp(reinterpret_cast<const char *>(mode), "wal") != 0)
                    KQLLOG(DLOG_ERROR, "CfgStore: journal mode is %s, not wal\n",
                           mode != nullptr ? reinterpret_cast<const char *>(mode) : "unknown");
                rc = SQLITE_OK;
            }
        }
        // The mode text belongs to the statement, so it has to be used before this call.
        // Finalizing a null statement after a failed prepare does nothing.
        sqlite3_finalize(stmt);
        return rc;
    }

    void openFailed(const char *why, const char *path)
    {
        // Every call retries the open; only the first failure in a row is an error line.
        KQLLOG(openFailureLogged_ ? DLOG_PROGRESS : DLOG_ERROR, "CfgStore: cannot open %s: %s\n", path,
               why);
        openFailureLogged_ = true;
    }

    // Returns the object to its unopened state; the caller holds mutex_. It also serves a
    // half-finished open, since finalizing null statements is allowed. Statements go before the
    // connection, because sqlite3_close_v2 would otherwise keep the connection alive until the
    // last of them is finalized.
    void closeLocked()
    {
        for (sqlite3_stmt **stmt : {&dataVersionStmt_, &upsertAttribute_, &deleteAttribute_,
                                    &upsertProperty_, &deleteProperty_}) {
            sqlite3_finalize(*stmt);
            *stmt = nullptr;
        }
        if (db_ != nullptr && sqlite3_close_v2(db_) != SQLITE_OK)
            KQLLOG(DLOG_ERROR, "CfgStore: close failed\n");
        db_ = nullptr;
        // With the version at -1 and both maps empty, nothing of the old connection is served
        // later; the next open() reads everything anew.
        dataVersion_ = -1;
        attributes_.clear();
        properties_.clear();
    }

    // Steps a statement that returns no rows, then resets it and drops its bindings.
    bool run(sqlite3_stmt *stmt, const char *what, const char *name)
    {
        int rc = sqlite3_step(stmt);
        // The reset makes the statement ready for its next use. Bindings survive a reset, so they
        // are cleared separately; otherwise the statement would keep pointers to caller memory
        // that may be gone.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (rc == SQLITE_DONE)
            return true;
        KQLLOG(DLOG_ERROR, "CfgStore: cannot %s %s: %s\n", what, name, sqlite3_errmsg(db_));
        return false;
    }

    // Returns the number SQLite changes when another connection has modified the database. On
    // failure version is left untouched and the result is false.
    bool readDataVersion(int64_t &version)
    {
        int rc = sqlite3_step(dataVersionStmt_);
        if (rc == SQLITE_ROW)
            version = sqlite3_column_int64(dataVersionStmt_, 0);
        // Without the reset, the next step would continue this run and report its end instead of
        // asking for the version again.
        sqlite3_reset(dataVersionStmt_);
        return rc == SQLITE_ROW;
    }

    // Re-reads the database when another connection committed since the last
    // look. On a failure the copy as last read stays in use, and the next call
    // tries again.
    void refresh()
    {
        // Another process's change is looked for at most every kRecheckInterval,
        // or at once after invalidate(): a read costs no system call meanwhile.
        auto now = std::chrono::steady_clock::now();
        // Example: with a last check at 0 ms, a read at 60 ms uses the copy as it is, and a read
        // at 100 ms asks the database.
        if (!forceCheck_ && dataVersion_ >= 0 && now - lastCheck_ < kRecheckInterval)
            return;
        forceCheck_ = false;
        // Noted before the check is made, so a failing check or reload also waits out the interval
        // instead of being repeated on each read.
        lastCheck_ = now;
        int64_t version = 0;
        if (!readDataVersion(version)) {
            KQLLOG(DLOG_PROGRESS, "CfgStore: data version check failed: %s\n", sqlite3_errmsg(db_));
            return;
        }
        if (version == dataVersion_)
            return;
        // The new version is recorded only after a successful reload. After a failure the old
        // number stays, so a later check still sees a difference and reads the tables again.
        if (reload())
            dataVersion_ = version;
    }

    // Reads both tables in one read transaction into new maps.
    bool reload()
    {
        // Rows are gathered in local maps, so an error halfway through leaves the copy in use
        // untouched.
        AttributeMap attributes;
        PropertyMap properties;
        // Without the surrounding transaction each SELECT would see its own state of the database,
        // and a commit between them could pair old attributes with new properties.
        bool ok = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
        ok = ok && query("SELECT key, type, value FROM attributes", [&](sqlite3_stmt *stmt) {
            const char *key = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
            if (key == nullptr)
                return;
            Value value;
            value.type = static_cast<CfgAttributeType>(sqlite3_column_int(stmt, 1));
            if (value.type == CFG_TYPE_INT) {
                // Read as 64 bits so that the range can be checked: a 32-bit read would turn
                // 2147483648 into -2147483648 without notice. A row that fails the check is
                // skipped and the rest still loads.
                sqlite3_int64 number = sqlite3_column_int64(stmt, 2);
                if (sqlite3_column_type(stmt, 2) != SQLITE_INTEGER || number < INT32_MIN ||
                    number > INT32_MAX) {
                    KQLLOG(DLOG_ERROR, "CfgStore: attribute %s is not a 32-bit integer, skipped\n", key);
                    return;
                }
                value.number = static_cast<int32_t>(number);
            } else if (value.type == CFG_TYPE_BINARY) {
                // SQLite returns a null pointer for a zero-length blob, so the length is forced to
                // 0 there and the attribute is kept with an empty value.
                const void *blob = sqlite3_column_blob(stmt, 2);
                value.bytes.assign(static_cast<const char *>(blob),
                                   blob != nullptr ? static_cast<size_t>(sqlite3_column_bytes(stmt, 2)) : 0);
            } else if (value.type == CFG_TYPE_TEXT || value.type == CFG_TYPE_ENUM) {
                // The text is fetched before its length, because sqlite3_column_bytes then reports
                // the size of this UTF-8 form. Using that length keeps characters after an
                // embedded NUL.
                const unsigned char *text = sqlite3_column_text(stmt, 2);
                value.bytes.assign(reinterpret_cast<const char *>(text),
                                   text != nullptr ? static_cast<size_t>(sqlite3_column_bytes(stmt, 2)) : 0);
            } else {
                KQLLOG(DLOG_ERROR, "CfgStore: attribute %s has unknown type %d, skipped\n", key,
                       static_cast<int>(value.type));
                return;
            }
            attributes.emplace(key, std::move(value));
        });
        ok = ok && query("SELECT path, property, value FROM properties", [&](sqlite3_stmt *stmt) {
            const char *path = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
            const char *property = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1));
            const char *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 2));
            if (path != nullptr && property != nullptr && text != nullptr)
                properties.emplace(propertyKey(path, property), text);
        });
        // Logged before the rollback, which could replace the connection's error message.
        if (!ok)
            KQLLOG(DLOG_ERROR, "CfgStore: cannot read the attributes: %s\n", sqlite3_errmsg(db_));
        // Autocommit is off only while the transaction is open. SQLite ends a transaction by
        // itself after some errors, and a failed BEGIN never starts one; in both cases there is
        // nothing to finish.
        if (sqlite3_get_autocommit(db_) == 0)
            sqlite3_exec(db_, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
        if (!ok)
            return false;
        // Both maps change together, after everything that can fail. The previous contents are
        // freed when the local maps go out of scope.
        attributes_.swap(attributes);
        properties_.swap(properties);
        KQLLOG(DLOG_TRACE, "CfgStore: read %zu attributes and %zu properties\n", attributes_.size(),
               properties_.size());
        return true;
    }

    // Prepares sql, passes each result row to the callback and finalizes the statement. The column
    // pointers the callback sees end with the next step, so it must copy them. True means the rows
    // were read to the end; an error after some rows gives false.
    bool query(const char *sql, const std::function<void(sqlite3_stmt *)> &row)
    {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK)
            return false;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
            row(stmt);
        sqlite3_finalize(stmt);
        return rc == SQLITE_DONE;
    }

    // Guards all the members below. It is held during database calls too, so one slow statement
    // delays the other users of the store.
    std::mutex mutex_;
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *dataVersionStmt_ = nullptr;
    sqlite3_stmt *upsertAttribute_ = nullptr;
    sqlite3_stmt *deleteAttribute_ = nullptr;
    sqlite3_stmt *upsertProperty_ = nullptr;
    sqlite3_stmt *deleteProperty_ = nullptr;
    // The data version that the maps correspond to; -1 while nothing has been read.
    int64_t dataVersion_ = -1;
    std::chrono::steady_clock::time_point lastCheck_{};
    bool forceCheck_ = false;
    bool openFailureLogged_ = false;
    AttributeMap attributes_;
    PropertyMap properties_;
};

// Never destroyed: threads may still call in while the process exits.
Store &store()
{
    // Construction touches no file; the database is opened by the first call that needs it. The
    // language makes this initialization happen once even when several threads arrive together.
    static Store *instance = new Store;
    return *instance;
}

// Separate from the store's mutex, so setting a hook does not wait for database work.
std::mutex gHookMutex;
// By default every change is published to the data root's notification client.
CfgChangeHook gHook = ddsc_publish_attribute_change;
void *gHookContext = nullptr;

// Callers come here after the store's lock is released, so a hook may read or write attributes.
// The hook is copied and gHookMutex freed before the call, so it may also install another hook.
// For the same reason a replaced hook can still be running for a moment, and its context must
// outlive that.
void notifyChange(const char *key)
{
    CfgChangeHook hook;
    void *context;
    {
        std::lock_guard<std::mutex> lock(gHookMutex);
        hook = gHook;
        context = gHookContext;
    }
    if (hook == nullptr)
        return;
    // The change is made; a hook that throws must not turn it into a failure.
    try {
        hook(key, context);
    } catch (...) {
        KQLLOG(DLOG_ERROR, "CfgStore: change hook failed for %s\n", key);
    }
}

// Runs body, turning any exception into a store error.
template <typename Body>
uint32_t guarded(const char *name, Body &&body) noexcept
{
    // The functions using this wrapper are called through a C interface, which exceptions must not
    // cross. A failed allocation, for example, becomes CFG_STATUS_STORE_ERROR.
    try {
        return body();
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "%s: %s\n", name, e.what());
    } catch (...) {
        KQLLOG(DLOG_ERROR, "%s: unexpected exception\n", name);
    }
    return CFG_STATUS_STORE_ERROR;
}

// The notice follows each successful write, even when the new value equals the old one, and a
// failed write sends none.
uint32_t setAndNotify(const char *key, Value value)
{
    uint32_t status = store().setAttribute(key, std::move(value));
    if (status == CFG_STATUS_SUCCESS)
        notifyChange(key);
    return status;
}

// Forces the commits made so far to storage, outside the store's lock: with
// synchronous=NORMAL they are in the write-ahead log, which is synced only
// before a checkpoint. A log that is gone was checkpointed into the
// database, which the checkpoint synced.
uint32_t syncCommits(const std::string &log)
{
    if (log.empty())
        return CFG_STATUS_STORE_ERROR;
    // A second descriptor is enough: fdatasync flushes the file's data, whichever descriptor wrote
    // it.
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? CFG_STATUS_SUCCESS : CFG_STATUS_STORE_ERROR;
    const bool synced = ::fdatasync(fd) == 0;
    ::close(fd);
    if (!synced)
        KQLLOG(DLOG_ERROR, "CfgStore: %s cannot be forced to storage: %s\n", log.c_str(),
               std::strerror(errno));
    return synced ? CFG_STATUS_SUCCESS : CFG_STATUS_STORE_ERROR;
}

uint32_t setText(const char *key, const char *text, CfgAttributeType type)
{
    // Null text is refused, but empty text is a valid value and differs from a missing attribute.
    if (!validText(key) || text == nullptr)
        return CFG_STATUS_INVALID_ARG;
    Value value;
    value.type = type;
    value.bytes = text;
    return setAndNotify(key, std::move(value));
}

}  // namespace

extern "C" uint32_t CfgGetAttribute(const char *key, char *buffer, uint32_t *ioLength, uint32_t reserved)
{
    (void)reserved;
    return guarded("CfgGetAttribute", [&]() -> uint32_t {
        // A null buffer is allowed only with length 0, which is the way to ask for the needed
        // size.
        if (!validText(key) || ioLength == nullptr || (buffer == nullptr && *ioLength != 0))
            return CFG_STATUS_INVALID_ARG;
        return store().withAttribute(key, [&](const Value &value) -> uint32_t {
            std::string text = render(value);
            // The capacity is saved before *ioLength is overwritten with the size including the
            // NUL. For the integer 1234 that size is 5: a capacity of 4 gives
            // CFG_STATUS_BUF_TOO_SMALL with the buffer untouched, and the caller can retry with 5
            // bytes.
            uint32_t capacity = *ioLength;
            *ioLength = static_cast<uint32_t>(text.size() + 1);
            if (capacity < text.size() + 1)
                return CFG_STATUS_BUF_TOO_SMALL;
            std::memcpy(buffer, text.c_str(), text.size() + 1);
            return CFG_STATUS_SUCCESS;
        });
    });
}

extern "C" uint32_t CfgSetAttribute(const char *key, const char *value)
{
    return guarded("CfgSetAttribute", [&] { return setText(key, value, CFG_TYPE_TEXT); });
}

extern "C" uint32_t CfgGetAttributeInt(const char *key, int32_t *outValue)
{
    return guarded("CfgGetAttributeInt", [&]() -> uint32_t {
        if (!validText(key) || outValue == nullptr)
            return CFG_STATUS_INVALID_ARG;
        return store().withAttribute(key, [&](const Value &value) -> uint32_t {
            if (value.type == CFG_TYPE_INT) {
                *outValue = value.number;
                return CFG_STATUS_SUCCESS;
            }
            // Text and enumeration values are accepted when they are whole decimal numbers, so
            // "42" reads as 42. Parsing into a local keeps the caller's variable unchanged when
            // the text is refused, as parseInt32 may write before failing.
            int32_t number = 0;
            if (value.type == CFG_TYPE_BINARY || !parseInt32(value.bytes, number))
                return CFG_STATUS_BAD_TYPE;
            *outValue = number;
            return CFG_STATUS_SUCCESS;
        });
    });
}

extern "C" uint32_t CfgSetAttributeInt(const char *key, int32_t value, uint32_t reserved1, uint32_t reserved2)
{
    (void)reserved1;
    (void)reserved2;
    return guarded("CfgSetAttributeInt", [&]() -> uint32_t {
        if (!validText(key))
            return CFG_STATUS_INVALID_ARG;
        Value stored;
        stored.type = CFG_TYPE_INT;
        stored.number = value;
        return setAndNotify(key, std::move(stored));
    });
}

extern "C" uint32_t CfgSetAttributeIntDurable(const char *key, int32_t value)
{
    return guarded("CfgSetAttributeIntDurable", [&]() -> uint32_t {
        if (!validText(key))
            return CFG_STATUS_INVALID_ARG;
        Value stored;
        stored.type = CFG_TYPE_INT;
        stored.number = value;
        uint32_t status = setAndNotify(key, std::move(stored));
        // The value is already stored and announced when the sync starts, so an error from here
        // does not mean that the old value is still in place. If another thread closed the store
        // in between, the log path is empty and the result is CFG_STATUS_STORE_ERROR.
        return status == CFG_STATUS_SUCCESS ? syncCommits(store().logPath()) : status;
    });
}

extern "C" uint32_t CfgGetAttributeBin(const char *key, uint8_t *outBytes, uint32_t *ioLength)
{
    return guarded("CfgGetAttributeBin", [&]() -> uint32_t {
        if (!validText(key) || ioLength == nullptr || (outBytes == nullptr && *ioLength != 0))
            return CFG_STATUS_INVALID_ARG;
        return store().withAttribute(key, [&](const Value &value) -> uint32_t {
            // There is no conversion from other types: a text made of hexadecimal digits is
            // refused too.
            if (value.type != CFG_TYPE_BINARY)
                return CFG_STATUS_BAD_TYPE;
            uint32_t capacity = *ioLength;
            *ioLength = static_cast<uint32_t>(value.bytes.size());
            // Unlike the text getter, the size counts no NUL. An empty value therefore fits a null
            // buffer of length 0, and the copy below is skipped because memcpy must not get a null
            // pointer.
            if (capacity < value.bytes.size())
                return CFG_STATUS_BUF_TOO_SMALL;
            if (!value.bytes.empty())
                std::memcpy(outBytes, value.bytes.data(), value.bytes.size());
            return CFG_STATUS_SUCCESS;
        });
    });
}

extern "C" uint32_t CfgSetAttributeBin(const char *key, const uint8_t *bytes, uint32_t length)
{
    return guarded("CfgSetAttributeBin", [&]() -> uint32_t {
        if (!validText(key) || (bytes == nullptr && length != 0))
            return CFG_STATUS_INVALID_ARG;
        Value value;
        value.type = CFG_TYPE_BINARY;
        if (length != 0)
            value.bytes.assign(reinterpret_cast<const char *>(bytes), length);
        return setAndNotify(key, std::move(value));
    });
}

extern "C" uint32_t CfgSetAttributeEnum(const char *key, const char *value)
{
    return guarded("CfgSetAttributeEnum", [&] { return setText(key, value, CFG_TYPE_ENUM); });
}

extern "C" uint32_t CfgEnumAttribute_get_property(const char *objectPath, const char *property,
                                                  char **outText)
{
    return guarded("CfgEnumAttribute_get_property", [&]() -> uint32_t {
        // Checked apart from the other arguments so that the result can be set to null first; on
        // later failures the caller finds null there, not an old pointer.
        if (outText == nullptr)
            return CFG_STATUS_INVALID_ARG;
        *outText = nullptr;
        if (!validProperty(objectPath, property))
            return CFG_STATUS_INVALID_ARG;
        std::string text;
        uint32_t status = store().getProperty(objectPath, property, text);
        if (status != CFG_STATUS_SUCCESS)
            return status;
        *outText = ::strdup(text.c_str());
        // The text is a copy made with strdup, which the caller releases with free. A failed
        // allocation is reported as a store error.
        return *outText != nullptr ? CFG_STATUS_SUCCESS : CFG_STATUS_STORE_ERROR;
    });
}

extern "C" uint32_t CfgEnumAttribute_set_property(const char *objectPath, const char *property,
                                                  const char *value)
{
    return guarded("CfgEnumAttribute_set_property", [&]() -> uint32_t {
        if (!validProperty(objectPath, property) || value == nullptr)
            return CFG_STATUS_INVALID_ARG;
        uint32_t status = store().setProperty(objectPath, property, value);
        if (status == CFG_STATUS_SUCCESS)
            notifyChange(propertyKey(objectPath, property).c_str());
        return status;
    });
}

extern "C" uint32_t CfgDeleteAttribute(const char *key)
{
    return guarded("CfgDeleteAttribute", [&]() -> uint32_t {
        if (!validText(key))
            return CFG_STATUS_INVALID_ARG;
        bool removed = false;
        uint32_t status = store().deleteAttribute(key, &removed);
        // Deleting something that is not there succeeds without a notice, so listeners hear only
        // of real removals.
        if (status == CFG_STATUS_SUCCESS && removed)
            notifyChange(key);
        return status;
    });
}

extern "C" uint32_t CfgEnumAttribute_delete_property(const char *objectPath, const char *property)
{
    return guarded("CfgEnumAttribute_delete_property", [&]() -> uint32_t {
        if (!validProperty(objectPath, property))
            return CFG_STATUS_INVALID_ARG;
        bool removed = false;
        uint32_t status = store().deleteProperty(objectPath, property, &removed);
        if (status == CFG_STATUS_SUCCESS && removed)
            notifyChange(propertyKey(objectPath, property).c_str());
        return status;
    });
}

extern "C" uint32_t CfgForEachAttribute(CfgVisitFn visit, void *context)
{
    return guarded("CfgForEachAttribute", [&]() -> uint32_t {
        if (visit == nullptr)
            return CFG_STATUS_INVALID_ARG;
        AttributeMap attributes;
        PropertyMap properties;
        uint32_t status = store().snapshot(attributes, properties);
        if (status != CFG_STATUS_SUCCESS)
            return status;
        // Merge the two key-ordered maps; the visitor runs outside the store's
        // lock and may call back into the store.
        auto a = attributes.begin();
        auto p = properties.begin();
        while (a != attributes.end() || p != properties.end()) {
            // Takes the smaller key each time, and the attribute first when both are equal.
            // Attributes "a" and "c" with property "b:x" are visited as "a", "b:x", "c".
            if (p == properties.end() || (a != attributes.end() && a->first <= p->first)) {
                // The rendered text is a temporary that ends with this call, so the visitor must
                // copy what it wants to keep. Changes the visitor makes to the store do not appear
                // in this walk.
                visit(a->first.c_str(), a->second.type, render(a->second).c_str(), context);
                ++a;
            } else {
                // Properties carry no stored type and are reported as enumeration values, with the
                // joined "<path>:<property>" as their key.
                visit(p->first.c_str(), CFG_TYPE_ENUM, p->second.c_str(), context);
                ++p;
            }
        }
        return CFG_STATUS_SUCCESS;
    });
}

extern "C" void CfgSetChangeHook(CfgChangeHook hook, void *context)
{
    guarded("CfgSetChangeHook", [&]() -> uint32_t {
        std::lock_guard<std::mutex> lock(gHookMutex);
        // Replaces the default publisher as well. A null hook turns the notices off.
        gHook = hook;
        gHookContext = context;
        return CFG_STATUS_SUCCESS;
    });
}

extern "C" void CfgStoreClose(void)
{
    guarded("CfgStoreClose", []() -> uint32_t {
        store().close();
        return CFG_STATUS_SUCCESS;
    });
}

extern "C" void CfgStoreInvalidate(void)
{
    guarded("CfgStoreInvalidate", []() -> uint32_t {
        store().invalidate();
        return CFG_STATUS_SUCCESS;
    });
}
