// The C++ side of the service loop: the manager object, the signal helpers
// that run on the service-loop thread, and the callbacks posted to it.
#ifndef KQL_DBUS_KQLSERVICELOOP_HPP
#define KQL_DBUS_KQLSERVICELOOP_HPP

#include <cstdint>
#include <string>

#include "dbus/kqlinterface.hpp"
#include "dbus/kqlitemmap.hpp"
#include "dbus/kqlserviceloop.h"

// The manager object while the loop serves (from its creation until the
// teardown), otherwise null. Set and cleared by the loop thread only. Other
// threads may test it to skip work that is pointless without a loop; only
// the loop thread may use the object, and a callback posted to the loop must
// read it again there, since the loop may have ended meanwhile.
kqldbusmodel::KQLInterface *KQLServiceManager();

// True on the service-loop thread while it is registered with the one-way
// channel (from start-up until the teardown).
bool KQLOnServiceLoopThread();

namespace kqldbusmodel {

// Signal helpers, for the service-loop thread only. Each does nothing when
// the manager object is null; otherwise it emits the signal through the
// manager object and logs a failure (no exception leaves them).
void addKqlEntryEvent(uint16_t filterActions, uint16_t eventID, uint64_t timezone, uint16_t size,
                      uint16_t category, uint32_t seqNumber, uint16_t agentID, uint16_t severity,
                      uint64_t timestamp, const std::string &messageID, const KQLItemMap &items);
void addKqlEntryEventComment(uint16_t size, uint16_t category, uint32_t seqNumber,
                             uint16_t agentID, uint16_t severity, uint64_t timestamp,
                             const std::string &messageID, const KQLItemMap &items);
void addKqlEventPreviousSequenceLogs(uint16_t size, uint16_t category, uint32_t seqNumber,
                                     uint16_t agentID, uint16_t severity, uint64_t timestamp,
                                     const std::string &messageID, const KQLItemMap &items);
void addKqlEventPreHandling(uint16_t filterActions, uint16_t eventID, uint64_t timezone,
                            uint16_t size, uint16_t category, uint32_t seqNumber,
                            uint16_t agentID, uint16_t severity, uint64_t timestamp,
                            const std::string &messageID, const KQLItemMap &items);
void addKqlEventSNMPTestTrap(uint16_t filterActions, uint16_t eventID, uint64_t timezone,
                             uint16_t size, uint16_t category, uint32_t seqNumber,
                             uint16_t agentID, uint16_t severity, uint64_t timestamp,
                             const std::string &messageID, const KQLItemMap &items);
void addKqlEventArchive(uint32_t archiveNumber);

}  // namespace kqldbusmodel

// Posted by KQL_stop_dbus_loop: asks the event loop to exit (loop thread).
int KQL_send_sdevent_exit(void *context, void *data, uint32_t size);

#endif
