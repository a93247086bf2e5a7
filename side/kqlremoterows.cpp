// The worker's writer of remote-support rows: one connection kept open, the
// rows of a pass committed together, the write-ahead log forced with the
// pass's events.
//
// Opening, pruning and adding keep the table's rules (side/kqlhelvorarows);
// only when and how often they happen changed. The database file is checked
// before each commit: one that was removed or replaced meanwhile is opened
// (or created) again, as a database opened for every row would be.
#include "side/kqlremoterows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dlog.h"
#include "platform/kqlhold.hpp"
#include "platform/kqlpaths.h"
#include "records/kqlstatus.h"
#include "side/kqlhelvorarows.hpp"

namespace {

using namespace std::chrono_literals;

// WAL mode: a commit appends to the log without a sync of its own; the
// pass's sync forces the log. A checkpoint every 256 pages, the log kept at
// most 1 MiB afterwards, as small as flash wants it.
constexpr const char *kWalMode = "PRAGMA journal_mode=WAL;";
constexpr const char *kWalSettings =
    "PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=256; PRAGMA journal_size_limit=1048576;";
// A database that cannot be put into WAL mode commits with a sync of its own.
constexpr const char *kFullSync = "PRAGMA synchronous=FULL;";

constexpr int kAttempts = 3;

bool done(int32_t result) { return result == 0 || result == DEDL_DONE; }

// A statement on the open connection under the retry rule (a busy database
// is tried again, 100 ms apart).
int32_t execute(DEDLContext *context, const char *statement)
{
    int32_t result = -1;
    for (int attempt = 0; attempt < kAttempts; attempt++) {
        if (attempt > 0)
            std::this_thread::sleep_for(100ms);
        result = DEDL_ExecuteSQL(context, statement);
        if (result >= 0)
            break;
    }
    return result;
}

struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId &other) const { return device == other.device && inode == other.inode; }
};

bool fileId(const std::string &path, FileId &out)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    out = {st.st_dev, st.st_ino};
    return true;
}

class RemoteRows {
public:
    RemoteRows() = default;
    RemoteRows(const RemoteRows &) = delete;
    RemoteRows &operator=(const RemoteRows &) = delete;
    // A process that ends without the worker's close (a program that stored
    // events in process) still closes the database.
    ~RemoteRows()
    {
        std::lock_guard<std::mutex> lock(dbMutex_);
        closeDatabase();
    }

    void beginPass()
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        inPass_ = true;
    }

    uint32_t add(const HelvoraKQLEvent &row)
    {
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            if (inPass_) {
                try {
                    pending_.push_back(row);
                } catch (const std::bad_alloc &) {
                    KQLLOG(DLOG_ERROR, "KQLRemoteRowsAdd: no memory, the row of event %u is lost",
                           row.sequenceNumber);
                    return KQL_DB_NO_MEMORY;
                }
                return KQL_DB_OK;
            }
        }
        uint32_t status = commit({row});
        if (status == KQL_DB_OK && sync() != KQL_STATUS_SUCCESS)
            status = KQL_DB_FAILED;
        return status;
    }

    uint32_t endPass()
    {
        std::vector<HelvoraKQLEvent> rows;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            inPass_ = false;
            rows.swap(pending_);
        }
        return rows.empty() ? KQL_DB_OK : commit(rows);
    }

    uint32_t sync()
    {
        std::shared_ptr<kql::Fd> log;
        {
            std::lock_guard<std::mutex> lock(logMutex_);
            if (!unsynced_)
                return KQL_STATUS_SUCCESS;
            unsynced_ = false;
            log = log_;
        }
        if (log && ::fdatasync(log->get()) != 0) {
            KQLLOG(DLOG_ERROR, "KQLRemoteRowsSync: fdatasync of the write-ahead log failed, errno %d", errno);
            std::lock_guard<std::mutex> lock(logMutex_);
            unsynced_ = true;
            return KQL_STATUS_FAILURE;
        }
        return KQL_STATUS_SUCCESS;
    }

    bool waiting()
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        return !pending_.empty();
    }

    void close()
    {
        endPass();
        std::lock_guard<std::mutex> lock(dbMutex_);
        closeDatabase();
    }

private:
    // The rows in one transaction. dbMutex_ keeps the connection to one
    // thread at a time (the worker; a caller outside a pass).
    uint32_t commit(const std::vector<HelvoraKQLEvent> &rows)
    {
        std::lock_guard<std::mutex> lock(dbMutex_);
        if (!ensureOpen()) {
            KQLLOG(DLOG_PROGRESS, "KQLRemoteRows: database not open, %zu rows lost", rows.size());
            return KQL_DB_FAILED;
        }
        if (!done(execute(context_, "BEGIN IMMEDIATE;"))) {
            KQLLOG(DLOG_PROGRESS, "KQLRemoteRows: no transaction, %zu rows lost", rows.size());
            return KQL_DB_FAILED;
        }
        uint32_t status = KQL_DB_OK;
        for (const HelvoraKQLEvent &row : rows) {
            // A row that the table refuses (a repeat of a row it holds) is
            // dropped alone, as it was when each row had its own open.
            uint32_t added = kql::addHelvoraRow(context_, row, !created_);
            created_ = false;
            if (added != KQL_DB_OK) {
                KQLLOG(DLOG_PROGRESS, "KQLRemoteRows: the row of event %u not added, status %u",
                       row.sequenceNumber, added);
                if (status == KQL_DB_OK)
                    status = added;
            }
        }
        if (!done(execute(context_, "COMMIT;"))) {
            KQLLOG(DLOG_ERROR, "KQLRemoteRows: commit failed, %zu rows lost", rows.size());
            DEDL_ExecuteSQL(context_, "ROLLBACK;");
            // The connection may be in any state now: the next commit opens
            // the database anew.
            closeDatabase();
            return KQL_DB_FAILED;
        }
        std::lock_guard<std::mutex> logLock(logMutex_);
        unsynced_ = wal_;
        return status;
    }

    // The database open on the file that the fixed path names now (under
    // the data root of the moment).
    bool ensureOpen()
    {
        char resolved[KQL_PATH_MAX];
        if (KQLResolvePath(KQL_HELVORA_DB_PATH, resolved, sizeof resolved) != 0)
            return false;
        FileId now;
        if (context_ != nullptr && path_ == resolved && fileId(path_, now) && now == id_)
            return true;
        if (context_ != nullptr) {
            KQLLOG(DLOG_RESULT, "KQLRemoteRows: %s was removed or replaced, opened again", path_.c_str());
            closeDatabase();
        }
        path_ = resolved;
        bool created = false;
        if (kql::openHelvoraDatabase(KQL_HELVORA_DB_PATH, &context_, &created) != KQL_DB_OK) {
            context_ = nullptr;
            return false;
        }
        created_ = created;
        if (!fileId(path_, id_)) {
            closeDatabase();
            return false;
        }
        wal_ = useWal();
        std::shared_ptr<kql::Fd> log;
        if (wal_) {
            // The log exists from the mode switch on and lives as long as the
            // connection (the last connection to close removes it).
            log = std::make_shared<kql::Fd>(::open((path_ + "-wal").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            if (!*log) {
                KQLLOG(DLOG_ERROR, "KQLRemoteRows: cannot open the write-ahead log of %s, errno %d",
                       path_.c_str(), errno);
                execute(context_, kFullSync);
                wal_ = false;
                log.reset();
            }
        }
        std::lock_guard<std::mutex> logLock(logMutex_);
        log_ = std::move(log);
        return true;
    }

    bool useWal()
    {
        sqlite3_stmt *statement = nullptr;
        bool wal = false;
        if (sqlite3_prepare_v2(context_->db, kWalMode, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            const auto *mode = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
            wal = mode != nullptr && std::strcmp(mode, "wal") == 0;
        }
        sqlite3_finalize(statement);
        if (wal && done(execute(context_, kWalSettings)))
            return true;
        KQLLOG(DLOG_PROGRESS, "KQLRemoteRows: %s not in WAL mode, each commit syncs itself", path_.c_str());
        execute(context_, kFullSync);
        return false;
    }

    void closeDatabase()
    {
        {
            std::lock_guard<std::mutex> logLock(logMutex_);
            log_.reset();
            unsynced_ = false;
        }
        if (context_ != nullptr && kql::closeHelvoraDatabase(context_) != KQL_DB_OK)
            KQLLOG(DLOG_ERROR, "KQLRemoteRows: closing %s failed", path_.c_str());
        context_ = nullptr;
    }

    // The open pass and its rows.
    std::mutex stateMutex_;
    bool inPass_ = false;
    std::vector<HelvoraKQLEvent> pending_;

    // The connection.
    std::mutex dbMutex_;
    DEDLContext *context_ = nullptr;
    bool created_ = false;  // the table is new: its first row needs no pruning
    bool wal_ = false;
    std::string path_;
    FileId id_;

    // The write-ahead log, for the sync on the pass's sync thread.
    std::mutex logMutex_;
    std::shared_ptr<kql::Fd> log_;
    bool unsynced_ = false;  // committed since the last sync
};

RemoteRows &rows()
{
    static RemoteRows instance;
    return instance;
}

}  // namespace

extern "C" void KQLRemoteRowsBeginPass(void)
{
    rows().beginPass();
}

extern "C" uint32_t KQLRemoteRowsAdd(const HelvoraKQLEvent *row)
{
    return row != nullptr ? rows().add(*row) : KQL_DB_FAILED;
}

extern "C" uint32_t KQLRemoteRowsEndPass(void)
{
    return rows().endPass();
}

extern "C" uint32_t KQLRemoteRowsSync(void)
{
    return rows().sync();
}

extern "C" int KQLRemoteRowsWaiting(void)
{
    return rows().waiting() ? 1 : 0;
}

extern "C" void KQLRemoteRowsClose(void)
{
    rows().close();
}
