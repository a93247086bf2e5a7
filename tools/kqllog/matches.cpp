/*
 * Parses FIELD=VALUE operands into the selection and tests events against them. addMatch brings
 * each value into the text form that fieldValue produces for an event, so that matchesAll needs
 * nothing but a lookup of equal strings. Names of categories and severities therefore become
 * decimal numbers when the match is added.
 */
#include "tools/kqllog/matches.hpp"

#include <cstring>

#include "records/kqlogrecord.h"
#include "tools/kqllog/values.hpp"

namespace kqllog {
namespace {

// kMatchFields spells out the same names for messages, so the two lists must be changed together.
const char *const kFields[] = {"MessageID", "FQDD", "Category", "AgentID", "Severity"};

bool numericField(const std::string &field)
{
    return field == "Category" || field == "AgentID" || field == "Severity";
}

// A category or severity by name, case ignored.
bool nameValue(const std::string &field, const std::string &text, uint64_t &value)
{
    const uint32_t max = field == "Category" ? KQL_CATEGORY_MAX : KQL_SEVERITY_MAX;
    // The loop does not run for AgentID, which has no names here. Numbers without a name give null
    // and are passed over.
    for (uint32_t v = 0; v <= max && field != "AgentID"; v++) {
        const char *name = field == "Category" ? KQLCategoryName(v) : KQLSeverityName(v);
        if (name != nullptr && lower(name) == lower(text)) {
            value = v;
            return true;
        }
    }
    return false;
}

// A numeric field's value as the matches hold it: its decimal number.
bool numberText(const std::string &field, const std::string &text, std::string &out, std::string &problem)
{
    uint64_t value = 0;
    // Names are tried first, then a number up to 65535; the problem text is built from the same
    // field, so it states what that field takes.
    if (!nameValue(field, text, value) && !parseNumber(text, UINT16_MAX, value)) {
        problem = field + "=" + text + ": " +
                  (field == "AgentID" ? std::string("an agent number from 0 to 65535")
                   : field == "Category"
                       ? std::string("a category number or name (System Health, Storage, Updates, Audit, "
                                     "Configuration, Work Notes)")
                       : std::string("a severity number or name (Critical, Warning, Informational)"));
        return false;
    }
    // std::to_string is also what fieldValue uses, so a severity given by name and one given by
    // number end up as equal text.
    out = std::to_string(value);
    return true;
}

}  // namespace

const char kMatchFields[] = "MessageID, FQDD, Category, AgentID, Severity";

bool knownField(const std::string &field)
{
    for (const char *name : kFields)
        if (field == name)
            return true;
    return false;
}

bool isMatch(const std::string &operand)
{
    // The first '=' divides the operand, so a value may contain more of them: FQDD=a=b is the
    // field FQDD with the value a=b.
    const size_t equals = operand.find('=');
    return equals != std::string::npos && knownField(operand.substr(0, equals));
}

bool addMatch(const std::string &operand, Selection &s, std::string &problem)
{
    const size_t equals = operand.find('=');
    const std::string field = operand.substr(0, equals == std::string::npos ? operand.size() : equals);
    if (equals == std::string::npos || !knownField(field)) {
        problem = "not a match FIELD=VALUE of a field " + std::string(kMatchFields) + ": " + operand;
        return false;
    }
    std::string value = operand.substr(equals + 1);
    // The value is both input and output here, which works because numberText assigns its result
    // last, after the text was parsed.
    if (numericField(field) && !numberText(field, value, value, problem))
        return false;
    // Values of one field gather under its name; giving the same value twice changes nothing.
    s.matches[field].insert(value);
    return true;
}

bool fieldValue(const std::string &field, const Properties &props, std::string &value)
{
    if (field == "MessageID")
        value = textOf(props, "MessageID");
    else if (field == "FQDD")
        value = dataValue(props, "FQDD");
    else if (numericField(field))
        value = std::to_string(numberOf(props, field.c_str()));
    else
        return false;
    return true;
}

bool matchesAll(const Selection &s, const Properties &props)
{
    // Without matches the loop has nothing to refuse, and each event passes. A field with several
    // values passes when the event's value is among them.
    for (const auto &match : s.matches) {
        std::string value;
        if (!fieldValue(match.first, props, value) || match.second.count(value) == 0)
            return false;
    }
    return true;
}

}  // namespace kqllog
