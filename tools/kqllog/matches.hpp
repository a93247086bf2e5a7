// Matches FIELD=VALUE as journalctl takes them: MessageID, FQDD, Category,
// AgentID and Severity. The values of one field are alternatives; all the
// fields given must match. Also the values a field takes (-F).
#pragma once

#include <string>

#include "tools/kqllog/properties.hpp"
#include "tools/kqllog/settings.hpp"

namespace kqllog {

// The fields a match can name, as shown in messages and help.
extern const char kMatchFields[];

// Whether an operand has the form of a match (a known field, "=", a value).
bool isMatch(const std::string &operand);

// Adds a match to the selection; false with the problem for a field that
// is not known or a value it cannot hold.
bool addMatch(const std::string &operand, Selection &s, std::string &problem);

// Whether the event passes every match of the selection.
bool matchesAll(const Selection &s, const Properties &props);

// A field's value in an event as matches compare it; false for an unknown
// field.
bool fieldValue(const std::string &field, const Properties &props, std::string &value);

// Whether the field can be matched (or listed with -F).
bool knownField(const std::string &field);

}  // namespace kqllog
