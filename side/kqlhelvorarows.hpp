// The remote-support table's row rules, shared by the call that opens the
// database for one row (ADD_Helvora_KQL_Into_DB) and the worker's writer
// that keeps it open (side/kqlremoterows).
#ifndef KQL_SIDE_KQLHELVORAROWS_HPP
#define KQL_SIDE_KQLHELVORAROWS_HPP

#include <cstdint>

#include "platform/dedl.h"
#include "side/kqleventdb.h"

namespace kql {

// Opens the database read-write; one that cannot be opened is taken as
// absent and created with its table (*created), an existing one gets its
// table ensured. 0 or 1.
uint32_t openHelvoraDatabase(const char *databasePath, DEDLContext **outContext, bool *created);
// Adds the row, first (with prune) removing the rows more than a year older
// than it and trimming the table to 199 rows, the first inserted going
// first. 0, 1 or 3.
uint32_t addHelvoraRow(DEDLContext *context, const HelvoraKQLEvent &row, bool prune);
// Closes under the retry rule; 0 or 1.
uint32_t closeHelvoraDatabase(DEDLContext *context);

}  // namespace kql

#endif
