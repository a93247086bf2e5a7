// Helpers for tests of the log store: records built by the real builder,
// store files written byte for byte, and an engine whose queue accepts
// commands without a worker so that the service's own notices can be read.
#ifndef KQL_TESTS_SUPPORT_STORE_FIXTURE_HPP
#define KQL_TESTS_SUPPORT_STORE_FIXTURE_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_root.hpp"

namespace kqltest {

using Bytes = std::vector<uint8_t>;

// An event record with a Message item (and an FQDD when given).
Bytes eventRecord(uint32_t seq, const std::string &messageID = "TST001",
                  const std::string &message = "hello", uint16_t category = 4,
                  uint16_t severity = 3, const std::string &fqdd = "");
// A comment record for the event seq.
Bytes commentRecord(uint32_t seq, const std::string &comment, const std::string &user = "root");
// The comments.log form of a comment record: seq, then its item.
Bytes commentFileRecord(const Bytes &commentRecord);

// event.log holding the version word and the records.
Bytes eventLogOf(const std::vector<Bytes> &records);
Bytes concat(const std::vector<Bytes> &parts);
// The tags of a record's items in their order.
std::vector<uint16_t> itemTags(const Bytes &record);
// The first column of the first row of a query on an SQLite file, opened
// read-only; nothing when the query fails or gives no row.
std::optional<int64_t> sqliteInteger(const std::string &file, const std::string &sql);

// The message IDs and first message argument of a queued notice.
struct Notice {
    std::string messageID;
    std::string firstArgument;
    uint16_t agentID = 0;
    uint16_t category = 0;
    uint16_t severity = 0;
};

class StoreTest : public KqlTest {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string storePath(const std::string &file) const;
    std::string runtimePath(const std::string &file) const;
    std::string archivePath(const std::string &file) const;
    void writeStore(const std::string &file, const Bytes &bytes) const;
    Bytes readStore(const std::string &file) const;

    // Takes every command queued so far, oldest first.
    std::vector<Bytes> takeCommands();
    // Takes every command queued so far and returns their records.
    std::vector<Bytes> takeRecords();
    // Takes every command queued so far and returns the notices among them.
    std::vector<Notice> takeNotices();
};

// A store whose files are created, with events appended as the worker does.
class StoredLogTest : public StoreTest {
protected:
    void SetUp() override;
    // Appends count events "event 0", "event 1", ... numbered by the store.
    void addEvents(int count);
};

}  // namespace kqltest

#endif
