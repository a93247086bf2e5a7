// Entry objects: the facade over the entry cache and the conversion between
// event records and entries.
#ifndef KQL_DBUS_KQLENTRYINTERFACE_HPP
#define KQL_DBUS_KQLENTRYINTERFACE_HPP

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/datacache.hpp"
#include "records/kqlogrecord.h"

namespace kqldbusmodel {

// Prefix of every entry object path; with its trailing "/" it names the tree.
inline constexpr const char *kKQLEntryTreePath = "/com/zarvane/tamrel/kqlmanager/kqlentry/";

// Class-level operations only; the class holds no state.
class KQLEntryInterface {
public:
    // Fills entry from a record; 0, or -1 (entry untouched) for a null or
    // malformed record.
    static int32_t BuildKQLEntryInterface(const _KQLogEventHeader *record, KQLEntry_gen &entry);

    static int32_t AddKQLEntry(const std::string &basePath, KQLEntry_gen &&entry);
    static int32_t RemoveKQLEntry(const std::string &path);
    static int32_t GetKQLEntry(const std::string &path, KQLEntry_gen &out);
    static int32_t UpdateKQLEntry(const std::string &path, const std::string &property,
                                  const KQLEntryPropertyValue &value);
    static int32_t ClearKQLEntries();
    static int32_t GetAllKQLEntries(const std::vector<std::string> &paths,
                                    std::map<std::string, KQLEntry_gen> &out,
                                    const std::string &prefix);
};

}  // namespace kqldbusmodel

// Entry to record; 0, -1, or the status of a failed item append.
uint32_t BuildEventHeaderFromEntry(const KQLEntry_gen &entry, _KQLogEventHeader *out,
                                   uint64_t outSize);
// "/com/zarvane/tamrel/kqlmanager/kqlentry/" and the number as ten digits.
std::string BuildKQLEntryPath(uint32_t seqNumber);
// The number of an entry path in that form; false for any other path.
bool ParseKQLEntryPath(const std::string &path, uint32_t &seqNumber);
// Writes a record to the debug log at level 9.
void DisplayKQLEntry(const _KQLogEventHeader *record);

// Helpers of the record-to-entry direction.
bool ParseAndSerializeCommentTLV(const TLV *commentItem, std::string &out);
std::string SerializeMessageArgsTLV(const uint8_t *value, uint16_t length);
std::string EscapeJsonString(const std::string &text);

#endif
