// Events as XML: one held entry written as an Event element.
#ifndef KQL_ARCHIVE_KQLEVENTXML_HPP
#define KQL_ARCHIVE_KQLEVENTXML_HPP

#include <libxml/xmlwriter.h>

#include <cstdint>
#include <string>

#include "platform/datacache.hpp"

// The name an agent's events carry in the XML form; null for an agent
// without one.
const char *KQLAgentName(uint16_t id);
// The first agent of a name (several agents share one); false for none.
bool KQLAgentOfName(const std::string &name, uint16_t &id);

// Writes one Event element; 0, -1, or 272 (the "SDS" case failing).
int32_t IKQLAddEventNodeToWriterDbus(const KQLEntry_gen *entry, xmlTextWriterPtr writer);

#endif
