// Events as XML: one held entry written as an Event element.
#ifndef KQL_ARCHIVE_KQLEVENTXML_HPP
#define KQL_ARCHIVE_KQLEVENTXML_HPP

#include <libxml/xmlwriter.h>

#include <cstdint>

#include "platform/datacache.hpp"

// Writes one Event element; 0, -1, or 272 (the "SDS" case failing).
int32_t IKQLAddEventNodeToWriterDbus(const KQLEntry_gen *entry, xmlTextWriterPtr writer);

#endif
