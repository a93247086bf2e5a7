// The archive history as the exports read it.
#ifndef KQL_ARCHIVE_KQLHISTORY_HPP
#define KQL_ARCHIVE_KQLHISTORY_HPP

#include <cstdint>
#include <string>
#include <vector>

// The archive files an export takes, oldest first: those that history.log
// names, from the newest back for as long as their event counts fit
// eventBudget (a negative budget takes them all), each number once. A
// number is taken whether or not its file exists; the export says which are
// missing. False when history.log exists but cannot be read or is shorter
// than one entry.
bool KQLArchivesForExport(int64_t eventBudget, std::vector<uint16_t> &numbers);

// The Sequence of the first, and the highest Sequence of any, event an
// archive file holds; false when it cannot be read.
bool KQLArchiveFirstSequence(uint16_t number, uint32_t &seq);
bool KQLArchiveLastSequence(uint16_t number, uint32_t &seq);

// The resolved path of the archive file of that number ("" when the data
// root makes it too long).
std::string KQLArchivePath(uint32_t number);

#endif
