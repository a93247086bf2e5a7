/*
 * Writes a log store straight into a data root, counts the benchmark's events found in one, and
 * times plain SQLite inserts for comparison. The writing half builds its records with the
 * library's support calls and lays them out with the test fixture, so no running service takes
 * part. The counting half walks event.log record by record, then searches the decompressed
 * archives as text, looking for the same two message IDs in both. The SQLite part touches none of
 * the store's files and reports a rate of 0 when a step fails.
 */
#include "bench/targets/storefiles.hpp"

#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "bench/targets/common.hpp"
#include "platform/kqlhold.hpp"
#include "records/kqlogsupt.h"
#include "tests/support/store_fixture.hpp"

namespace kqlbench {

namespace {

namespace fs = std::filesystem;

std::string storeDir(const std::string &root)
{
    return root + "/flash/data1/KQL/";
}

// A FAN0001 event as the pipeline stores it: the registry's text, the FQDD,
// the message arguments and the EventSeqNumber item.
kqltest::Bytes storedFanEvent(uint32_t seq)
{
    // The speed stays within 1000 to 1999, so the text's "below its 3000 RPM threshold" holds for
    // any number: seq 2500 gives 1500.
    const std::string rpm = std::to_string(1000 + seq % 1000);
    const char *args[] = {"FAN2", rpm.c_str(), "3000"};
    uint8_t packed[64];
    // Goes in as the capacity of packed and is used afterwards as the length of the packed
    // arguments.
    uint32_t packedSize = sizeof packed;
    KQLOGSUPTBuildMsgArgsBuffer(args, 3, packed, &packedSize);
    TLVList *raw = nullptr;
    KQLOGSUPTCreateTLVList(&raw);
    kql::ItemList items(raw);
    KQLOGSUPTAddTLVToList(TLV_TAG_KQL_MessageArgs, static_cast<uint16_t>(packedSize), packed,
                          items.get());
    const std::string message = "Fan FAN2 is running at " + rpm + " RPM, below its 3000 RPM threshold.";

    kqltest::Bytes buffer(KQL_EVENT_BUF_SIZE);
    auto *record = reinterpret_cast<KQLogEventHeader *>(buffer.data());
    if (KQLOGSUPTCreateEvent(66, 1, 2, kFanMessageID, message.c_str(), "Fan.Embedded.2", items.get(),
                             record, KQL_EVENT_BUF_SIZE) != 0)
        throw std::runtime_error("cannot build a stored event");
    // The number is set once the record exists, in its header, and then repeated as an item of the
    // record.
    KQLRecSetSeqNumber(buffer.data(), seq);
    uint8_t number[4];
    kql_put_u32(number, seq);
    KQLOGSUPTAddEventTLV(record, KQL_EVENT_BUF_SIZE, TLV_TAG_KQL_EventSeqNumber, 4, number);
    // The buffer was allocated at the maximum event size; cutting it to the record's own size,
    // after the last item is added, lets records be laid end to end.
    buffer.resize(KQLRecSize(buffer.data()));
    return buffer;
}

uint64_t occurrences(std::string_view text, std::string_view what)
{
    uint64_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

std::string gunzip(const std::string &path)
{
    std::string out;
    // A file that cannot be opened gives an empty text, which then counts as no events. A read
    // error ends the loop as the end of file does, keeping what was decompressed so far.
    gzFile in = gzopen(path.c_str(), "rb");
    if (in == nullptr)
        return out;
    char chunk[65536];
    int n;
    while ((n = gzread(in, chunk, sizeof chunk)) > 0)
        out.append(chunk, static_cast<size_t>(n));
    gzclose(in);
    return out;
}

bool isBenchEvent(const uint8_t *record)
{
    char id[KQL_MSGID_FIELD_LEN + 1];
    KQLRecCopyMessageID(record, id);
    return std::string_view(id) == kFanMessageID || std::string_view(id) == kJobMessageID;
}

}  // namespace

void writeStore(const std::string &root, uint32_t events, uint32_t commentEvery)
{
    fs::create_directories(storeDir(root));
    std::vector<kqltest::Bytes> records;
    kqltest::Bytes comments;
    for (uint32_t seq = 1; seq <= events; seq++) {
        records.push_back(storedFanEvent(seq));
        // Zero is tested first, which also keeps the remainder from dividing by zero. With 10
        // events and commentEvery 4, events 4 and 8 get a comment.
        if (commentEvery != 0 && seq % commentEvery == 0) {
            auto item = kqltest::commentFileRecord(
                kqltest::commentRecord(seq, "fan replaced, speed back to normal", "root"));
            comments.insert(comments.end(), item.begin(), item.end());
        }
    }
    kqltest::writeFile(storeDir(root) + "event.log", kqltest::eventLogOf(records));
    kqltest::writeFile(storeDir(root) + "comments.log", comments);
}

StoredCount countStored(const std::string &root)
{
    StoredCount count;
    const kqltest::Bytes log = kqltest::readFile(storeDir(root) + "event.log");
    // Records start after the first 4 bytes. A whole header must fit before the record's size is
    // read from it.
    for (size_t offset = 4; offset + KQL_HDR_LEN <= log.size();) {
        const uint8_t *record = log.data() + offset;
        const uint16_t size = KQLRecSize(record);
        // A size below the header length could stop the walk from advancing, and one beyond the
        // remaining bytes would run past the file; either ends the count there.
        if (size < KQL_HDR_LEN || size > log.size() - offset)
            break;
        if (isBenchEvent(record))
            count.inLog++;
        offset += size;
    }
    const fs::path archives = root + "/mmc1/mas024";
    std::error_code ec;
    // With the error code overload a missing archive folder gives an empty range, so a store
    // without archives counts 0.
    for (const auto &entry : fs::directory_iterator(archives, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("archive", 0) != 0 || name.size() < 7 ||
            name.compare(name.size() - 7, 7, ".xml.gz") != 0)
            continue;
        const std::string xml = gunzip(entry.path().string());
        count.archiveFiles++;
        count.inArchives += occurrences(xml, std::string("<MessageID>") + kFanMessageID + "</MessageID>") +
                            occurrences(xml, std::string("<MessageID>") + kJobMessageID + "</MessageID>");
    }
    return count;
}

double sqliteInsertRate(const std::string &dir, uint64_t count, uint32_t perCommit)
{
    const std::string path = dir + "/reference.db";
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        // SQLite hands out a handle even when opening fails, and it still has to be closed.
        sqlite3_close(db);
        return 0;
    }
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE event(seq INTEGER PRIMARY KEY, ts INTEGER, category INTEGER,"
                 " severity INTEGER, msgid TEXT, message TEXT, fqdd TEXT, args TEXT);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *begin = nullptr, *insert = nullptr, *commit = nullptr;
    sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
    // Prepared after the table is created, since preparing an insert needs the table to exist.
    sqlite3_prepare_v2(db, "INSERT INTO event VALUES(?,?,1,2,?,?,?,?)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
    bool ok = begin != nullptr && insert != nullptr && commit != nullptr;
    const auto start = Clock::now();
    perCommit = std::max(1u, perCommit);
    for (uint64_t i = 1; ok && i <= count; i++) {
        const std::string rpm = std::to_string(i);
        const std::string message = "Fan FAN2 is running at " + rpm + " RPM, below its 3000 RPM threshold.";
        const std::string args = "[\"FAN2\",\"" + rpm + "\",\"3000\"]";
        sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
        sqlite3_bind_int64(insert, 2, std::time(nullptr));
        sqlite3_bind_text(insert, 3, kFanMessageID, -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, message.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, "Fan.Embedded.2", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 6, args.c_str(), -1, SQLITE_TRANSIENT);
        // With count 5 and perCommit 2, BEGIN runs before inserts 1, 3 and 5 and COMMIT after 2, 4
        // and 5; the last, short batch is committed too.
        const bool first = (i - 1) % perCommit == 0;
        const bool last = i % perCommit == 0 || i == count;
        ok = (!first || sqlite3_step(begin) == SQLITE_DONE) && sqlite3_step(insert) == SQLITE_DONE &&
             (!last || sqlite3_step(commit) == SQLITE_DONE);
        // A statement must be reset before it is bound or stepped again.
        sqlite3_reset(begin);
        sqlite3_reset(insert);
        sqlite3_reset(commit);
    }
    const double seconds = secondsBetween(start, Clock::now());
    sqlite3_finalize(begin);
    sqlite3_finalize(insert);
    sqlite3_finalize(commit);
    sqlite3_close(db);
    return ok && seconds > 0 ? static_cast<double>(count) / seconds : 0;
}

}  // namespace kqlbench
