// Data-abstraction view of the event filters kept by the configuration
// client (the stored form is described in platform/cfgclient.h).
#ifndef KQL_PLATFORM_CFGCLIENT_HPP
#define KQL_PLATFORM_CFGCLIENT_HPP

#include <cstdint>
#include <string>

#include "platform/cfgclient.h"

namespace DataAbstraction {

// The fields of one event filter.
class CfgEventFilter_gen {
public:
    uint32_t filterActions() const { return filterActions_; }
    void filterActions(uint32_t value) { filterActions_ = value; }
    uint32_t eventID() const { return eventID_; }
    void eventID(uint32_t value) { eventID_ = value; }
    // CLIENT_PEF_INDEX_NONE (0xFF): not a platform event filter.
    uint8_t pefIndex() const { return pefIndex_; }
    void pefIndex(uint8_t value) { pefIndex_ = value; }

private:
    uint32_t filterActions_ = 0;
    uint32_t eventID_ = 0;
    uint8_t pefIndex_ = CLIENT_PEF_INDEX_NONE;
};

class CfgEventFilter {
public:
    // 0 and the filter of a key; otherwise a non-zero configuration-store
    // status (no filter under the key, or a field that is not a number).
    static int32_t get_object_by_key(const std::string &key, CfgEventFilter_gen &out);
    // The same for an object already fetched with client_get_obj_by_key.
    static int32_t from_object(const ClientObject *object, CfgEventFilter_gen &out);
};

}  // namespace DataAbstraction

#endif
