// What a write of an entry property may change. An entry of the tree is one
// stored event: its path carries its sequence number, the log's range walks
// and the rewrite of event.log read its fields, the load keeps only records
// whose fields are in range, and the counter is restored from the event's
// EventSeqNumber item. A write that would lose the event, move it, or steer
// the counter is refused; every other write goes through.
#ifndef KQL_DBUS_KQLENTRYWRITES_HPP
#define KQL_DBUS_KQLENTRYWRITES_HPP

#include <string>

#include "platform/datacache.hpp"

namespace kqldbusmodel {

// The entry cache's validator (KQLEntryValidator): DATACACHE_OK, or
// DATACACHE_REFUSED with the reason. Paths outside the tree are not events
// and are not checked.
int KQLCheckEntryWrite(const std::string &path, const std::string &property,
                       const KQLEntry_gen &stored, const KQLEntry_gen &updated,
                       std::string &reason);

}  // namespace kqldbusmodel

#endif
