// The properties of entry objects as kqllog reads them from the bus: one
// map per event, keyed by property name, with AdditionalData as a
// dictionary.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace kqllog {

using Dictionary = std::map<std::string, std::string>;
struct Unsupported {
    std::string signature;
};
using PropertyValue = std::variant<uint64_t, std::string, Dictionary, Unsupported>;
using Properties = std::map<std::string, PropertyValue>;

// The held events, by sequence number.
using Events = std::map<uint32_t, Properties>;

// Reads an a{sv} of properties.
int readProperties(sd_bus_message *m, Properties &props);

// Reads the KQLEntry interface out of an a{sa{sv}}; `found` tells whether it
// was there.
int readEntryInterfaces(sd_bus_message *m, Properties &props, bool &found);

// A number, text or dictionary property; 0, empty or null when missing or
// of another type.
uint64_t numberOf(const Properties &props, const char *name);
std::string textOf(const Properties &props, const char *name);
const Dictionary *dictionaryOf(const Properties &props, const char *name);

// An AdditionalData value as the operator wrote it; empty when missing.
std::string dataValue(const Properties &props, const char *key);

// The object path of the entry of event `seq`.
std::string entryPath(uint32_t seq);

// Fetches every held event. cookie, when given, receives the serial number
// the service gave its reply.
int fetchEvents(const char *what, sd_bus *bus, Events &events, uint64_t *cookie = nullptr);

}  // namespace kqllog
