// The item map that event signals carry: item name to one text or a list of
// texts (a{sv} with variants of "s" or "as"). Items are read as the entry
// reads them (records/kqlitemtext.hpp).
#ifndef KQL_DBUS_KQLITEMMAP_HPP
#define KQL_DBUS_KQLITEMMAP_HPP

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "records/kqlogrecord.h"

using KQLItemValue = std::variant<std::string, std::vector<std::string>>;
using KQLItemMap = std::map<std::string, KQLItemValue>;

// The item map of a record; empty for a null record or one without items.
KQLItemMap IKQLAddEventNodeToWriteDBus(const _KQLogEventHeader *record);

#endif
