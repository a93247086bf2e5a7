// The alert bitmask a client asks for with a message ID, category and
// severity (the manager's GetAlertBitMask method).
#ifndef KQL_ENGINE_KQLALERTMASK_HPP
#define KQL_ENGINE_KQLALERTMASK_HPP

#include <cstdint>
#include <string>

// 0 and the mask, or -1 (mask 0) when the ID, the filter or the cache item is missing.
int32_t GetAlertBitMaskForMessageID(const std::string &messageID, uint16_t category,
                                    uint16_t severity, uint32_t &mask);

#endif
