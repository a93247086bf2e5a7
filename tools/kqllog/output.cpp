/*
 * Turns events into text on standard output. Control enters through printEvents for a list or
 * printEvent for a single event; printEvent picks the renderer by mode, and the renderers take
 * their values from the properties with helpers such as numberOf, textOf and dataValue. JSON and
 * verbose output both walk the properties through forEachProperty, so they show them in the same
 * order. The column widths are state kept between calls: fitColumns only ever widens them and
 * printShort reads them, so a list must be measured before its first line is printed.
 */
#include "tools/kqllog/output.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <iterator>

#include "tools/kqllog/catalog.hpp"
#include "tools/kqllog/cursor.hpp"
#include "tools/kqllog/redfish.hpp"
#include "tools/kqllog/texts.hpp"
#include "tools/kqllog/times.hpp"
#include "tools/storedtext.hpp"
#include "tools/termtext.hpp"

namespace kqllog {
namespace {

using kqltools::escaped;

constexpr const char *kColourOff = "\x1B[0m";

// Null means no colour. That covers an event without a Severity too, since numberOf then gives 0,
// and printEvent relies on the null to leave out the reset sequence as well.
const char *colourOf(uint64_t severity)
{
    switch (severity) {
    case 1: return "\x1B[1;31m";  // critical: bold red
    case 2: return "\x1B[1;33m";  // warning: bold yellow
    default: return nullptr;
    }
}

// Visits the properties: the header's first, in the record's order, then
// the others by name.
void forEachProperty(const Properties &props,
                     const std::function<void(const std::string &, const PropertyValue &)> &visit)
{
    static const char *const kOrder[] = {"SeqNumber", "MessageID", "Timestamp", "Severity",
                                         "Category",  "AgentID",   "Size",      "TlvCount"};
    for (const char *name : kOrder)
        if (auto it = props.find(name); it != props.end())
            visit(it->first, it->second);
    // This pass leaves out the names of the first one, so no property is visited twice. An event
    // holding AdditionalData, SeqNumber and Severity is visited as SeqNumber, Severity,
    // AdditionalData.
    for (const auto &entry : props) {
        const std::string &name = entry.first;
        auto inOrder = [&name](const char *n) { return name == n; };
        if (std::find_if(std::begin(kOrder), std::end(kOrder), inOrder) == std::end(kOrder))
            visit(name, entry.second);
    }
}

// The readable companions Time, SeverityName and CategoryName are added only beside a numeric
// value; a Severity that arrives as text is written alone.
void putJson(nlohmann::ordered_json &out, const std::string &name, const PropertyValue &value)
{
    if (const uint64_t *n = std::get_if<uint64_t>(&value)) {
        out[name] = *n;
        if (name == "Timestamp")
            out["Time"] = isoTime(static_cast<int64_t>(*n));
        else if (name == "Severity")
            out["SeverityName"] = severityName(*n);
        else if (name == "Category")
            out["CategoryName"] = categoryName(*n);
    } else if (const std::string *s = std::get_if<std::string>(&value)) {
        // Unlike propertyText, this does not pass the text through escaped(): the JSON writer does
        // its own escaping on output.
        out[name] = kqltools::unescapeStored(*s);
    } else if (const Dictionary *d = std::get_if<Dictionary>(&value)) {
        nlohmann::ordered_json data = nlohmann::ordered_json::object();
        for (const auto &[k, v] : *d)
            data[k] = plainValue(k, v);
        out[name] = std::move(data);
    } else {
        // A value of an unsupported type keeps its key with null, so a reader can tell it from a
        // property the event does not have.
        out[name] = nullptr;
    }
}

std::string propertyText(const std::string &name, const PropertyValue &value)
{
    if (const uint64_t *n = std::get_if<uint64_t>(&value)) {
        std::string text = std::to_string(*n);
        // A name that is merely the number in digits is not repeated: if severityName(7) gives
        // "7", the text stays "7" and does not become "7 (7)".
        if (name == "Timestamp")
            text += " (" + modeTime(Mode::Verbose, static_cast<int64_t>(*n)) + ")";
        else if (name == "Severity" && severityName(*n) != std::to_string(*n))
            text += " (" + severityName(*n) + ")";
        else if (name == "Category" && categoryName(*n) != std::to_string(*n))
            text += " (" + categoryName(*n) + ")";
        return text;
    }
    if (const std::string *s = std::get_if<std::string>(&value))
        return escaped(kqltools::unescapeStored(*s));
    // printVerbose expands dictionaries itself before it gets here. The branch must stay ahead of
    // the std::get below, which would throw on a dictionary.
    if (std::get_if<Dictionary>(&value) != nullptr)
        return "";
    return "(value of type " + escaped(std::get<Unsupported>(value).signature) + ")";
}

void printExplanation(const Properties &props, const char *indent)
{
    auto e = explain(textOf(props, "MessageID"));
    if (!e)
        return;
    if (!e->resolution.empty())
        std::printf("%s-- Resolution: %s\n", indent, escaped(e->resolution).c_str());
    if (!e->description.empty())
        std::printf("%s-- Description: %s\n", indent, escaped(e->description).c_str());
}

// The fields of a short line: time, sequence number, severity, category,
// message ID, text.
constexpr size_t kShortFields = 6;
using ShortLine = std::array<std::string, kShortFields>;

ShortLine shortLine(Mode mode, const Properties &props)
{
    const int64_t time = static_cast<int64_t>(numberOf(props, "Timestamp"));
    // The order of the fields is tied to gWidths and to printShort, which right-aligns index 1 and
    // leaves the last field unpadded.
    return {modeTime(mode, time), std::to_string(numberOf(props, "SeqNumber")),
            severityName(numberOf(props, "Severity")), categoryName(numberOf(props, "Category")),
            escaped(textOf(props, "MessageID")), escaped(dataValue(props, "Message"))};
}

// The widths of the columns on a terminal (the text last, unpadded): at
// least those of every name a severity or category has, so that followed
// events keep to them.
std::array<size_t, kShortFields> gWidths = {0, 0, 13, 13, 7, 0};

void fitColumns(Mode mode, const std::vector<const Properties *> &events)
{
    for (const Properties *props : events) {
        const ShortLine line = shortLine(mode, *props);
        // The bound stops at index 4, so a long message text never sets a width. Columns that are
        // already wider keep their width.
        for (size_t i = 0; i + 1 < kShortFields; i++)
            gWidths[i] = std::max(gWidths[i], kqltools::displayWidth(line[i]));
    }
}

// Tab-separated into a pipe; in columns on a terminal, the number right-aligned.
void printShort(const Settings &settings, const Properties &props, const char *on, const char *off)
{
    const ShortLine line = shortLine(settings.mode, props);
    std::string text;
    for (size_t i = 0; i < kShortFields; i++) {
        if (i != 0)
            text += settings.aligned ? " " : "\t";
        const size_t width = kqltools::displayWidth(line[i]);
        // The comparison also keeps the unsigned subtraction from wrapping. In a column of 5,
        // sequence number 42 gets 5 - 2 = 3 spaces; a later 123456 gets none and pushes the rest
        // of its line one place right rather than being cut.
        const std::string pad = settings.aligned && width < gWidths[i] ? std::string(gWidths[i] - width, ' ') : "";
        text += i == 1 ? pad + line[i] : i + 1 < kShortFields ? line[i] + pad : line[i];
    }
    std::printf("%s%s%s\n", on, text.c_str(), off);
}

// A heading line, then every property as NAME=value and every AdditionalData
// key as AdditionalData.KEY=value.
void printVerbose(const Properties &props, const char *on, const char *off)
{
    const int64_t time = static_cast<int64_t>(numberOf(props, "Timestamp"));
    std::printf("%s%s [%" PRIu64 "]%s\n", on, modeTime(Mode::Verbose, time).c_str(),
                numberOf(props, "SeqNumber"), off);
    // Dictionaries are flattened to one line per key, so an empty one leaves no line at all.
    forEachProperty(props, [](const std::string &name, const PropertyValue &value) {
        if (const Dictionary *d = std::get_if<Dictionary>(&value)) {
            for (const auto &[k, v] : *d)
                std::printf("    %s.%s=%s\n", name.c_str(), escaped(k).c_str(),
                            escaped(plainValue(k, v)).c_str());
        } else {
            std::printf("    %s=%s\n", name.c_str(), propertyText(name, value).c_str());
        }
    });
}

bool textMode(Mode mode)
{
    return !isJson(mode);
}

}  // namespace

void printNote(const Settings &settings, const std::string &line)
{
    // In the JSON modes the note is dropped, because a plain line would break the output for a
    // program that parses it.
    if (textMode(settings.mode))
        std::printf("%s\n", line.c_str());
}

void printEvents(const Settings &settings, const std::vector<const Properties *> &events)
{
    // Every event is formatted once here for its widths and again when printed, since the first
    // line already needs the widest value of the whole list.
    if (settings.aligned && (settings.mode == Mode::Short || settings.mode == Mode::ShortIso))
        fitColumns(settings.mode, events);
    for (const Properties *props : events)
        printEvent(settings, *props);
    // While following, an empty list is no final answer, as events may still arrive.
    if (events.empty() && !settings.follow)
        printNote(settings, "-- No entries --");
}

std::string jsonText(const nlohmann::ordered_json &value, Mode mode)
{
    // An indent of -1 puts everything on one line. The replace handler turns invalid UTF-8 into
    // U+FFFD; the default handler would throw, and one bad byte in an event would end the output.
    return value.dump(mode == Mode::Json ? -1 : 4, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::ordered_json eventJson(const Properties &props, bool catalog)
{
    // The ordered type keeps keys in the order of insertion, so the order of forEachProperty
    // carries through to the output.
    nlohmann::ordered_json out;
    forEachProperty(props, [&out](const std::string &name, const PropertyValue &value) {
        putJson(out, name, value);
    });
    if (catalog) {
        if (auto e = explain(textOf(props, "MessageID"))) {
            out["Resolution"] = e->resolution;
            out["DetailedDescription"] = e->description;
        }
    }
    // Set last, so it ends the object unless a property already has that name, in which case that
    // value is replaced in its place.
    out["Cursor"] = cursorText(cursorOf(props));
    return out;
}

void printEvent(const Settings &settings, const Properties &props)
{
    const char *on = settings.colour ? colourOf(numberOf(props, "Severity")) : nullptr;
    // The reset is sent only after a colour was set, so uncoloured output holds no escape sequence
    // from here.
    const char *off = on != nullptr ? kColourOff : "";
    if (on == nullptr)
        on = "";
    switch (settings.mode) {
    case Mode::Redfish:
        // An event for which redfishEntry gives no entry is left out without a message.
        if (auto entry = redfishEntry(props, settings.servicePath))
            std::printf("%s\n", entry->c_str());
        return;
    case Mode::Json:
    case Mode::JsonPretty:
        // The explanation is already inside the object when the catalog is asked for, so this case
        // returns before printExplanation could add plain text lines.
        std::printf("%s\n", jsonText(eventJson(props, settings.catalog), settings.mode).c_str());
        return;
    case Mode::Cat:
        std::printf("%s%s%s\n", on, escaped(dataValue(props, "Message")).c_str(), off);
        break;
    case Mode::Short:
    case Mode::ShortIso:
        printShort(settings, props, on, off);
        break;
    case Mode::Verbose:
        printVerbose(props, on, off);
        break;
    }
    if (settings.catalog)
        printExplanation(props, settings.mode == Mode::Verbose ? "    " : "");
}

}  // namespace kqllog
