// What a data root's store holds, read from its files as another program
// would: every event of the archives and of event.log by identity, how often
// each is held, and the EventSeqNumber of each event of event.log. Flood
// events are known by the tag that starts their raw data ("tag:N;..."), the
// service's own events by message ID and log sequence number.
#ifndef KQL_TESTS_SUPPORT_STORE_SCAN_HPP
#define KQL_TESTS_SUPPORT_STORE_SCAN_HPP

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_root.hpp"

namespace kqltest {

struct Holding {
    std::map<std::string, int> events;
    std::map<uint32_t, std::string> eventNumbers;
    std::vector<std::string> problems;
    uint32_t newestArchive = 0;
    size_t archives = 0;
};

// The whole text of a gzip file ("" when it cannot be read).
std::string gunzipText(const std::string &path);

// The identity of a flood event: the tag and its number ("tag:N").
std::string floodIdentity(const std::string &tag, uint64_t n);

// The store under root; tag names the flood events.
Holding scanStore(const TempRoot &root, const std::string &tag);
// The same for a store folder and an archive folder anywhere (a copy).
Holding scanStoreAt(const std::string &storeDir, const std::string &archiveDir,
                    const std::string &tag);

// Whether a problem is the torn last append that a kill or a power cut may
// leave (the load cuts it back).
bool isTornAppend(const std::string &problem);

}  // namespace kqltest

#endif
