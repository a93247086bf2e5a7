// kqllog stats: counts of the selected events by severity, category and
// message ID, and events per hour as bars.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "records/kqlogrecord.h"
#include "tools/kqllog/bus.hpp"
#include "tools/kqllog/commands.hpp"
#include "tools/kqllog/output.hpp"
#include "tools/kqllog/pager.hpp"
#include "tools/kqllog/selection.hpp"
#include "tools/kqllog/source.hpp"
#include "tools/kqllog/texts.hpp"
#include "tools/kqllog/times.hpp"
#include "tools/termtext.hpp"

namespace kqllog {
namespace {

using Rows = std::vector<std::pair<std::string, uint64_t>>;
using HourRows = std::vector<std::pair<int64_t, uint64_t>>;

// The totals behind both output forms. first starts at the largest value and last at 0 so that the
// first event replaces both; with no events they mean nothing.
struct Counts {
    uint64_t events = 0;
    std::map<std::string, uint64_t> bySeverity, byCategory, byMessage;
    std::map<int64_t, uint64_t> byHour;
    uint64_t first = UINT64_MAX, last = 0;
};

// Makes one pass over the chosen events and copies out what it needs, so the result does not
// depend on the events staying alive.
Counts count(const std::vector<const Properties *> &chosen)
{
    Counts c;
    c.events = chosen.size();
    for (const Properties *p : chosen) {
        c.bySeverity[severityName(numberOf(*p, "Severity"))]++;
        c.byCategory[categoryName(numberOf(*p, "Category"))]++;
        c.byMessage[textOf(*p, "MessageID")]++;
        // Events of the same hour share one key, the start of that hour in seconds.
        c.byHour[hourStart(static_cast<int64_t>(numberOf(*p, "Timestamp")))]++;
        c.first = std::min<uint64_t>(c.first, numberOf(*p, "SeqNumber"));
        c.last = std::max<uint64_t>(c.last, numberOf(*p, "SeqNumber"));
    }
    return c;
}

// Message IDs by count, most first.
Rows messagesByCount(const Counts &c)
{
    // The map yields the IDs in alphabetical order and the stable sort keeps that order among
    // equal counts, so the same events always print alike.
    Rows messages(c.byMessage.begin(), c.byMessage.end());
    std::stable_sort(messages.begin(), messages.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    return messages;
}

// Severities from the most severe; names outside the known ones after them.
Rows severitiesInOrder(const Counts &c)
{
    Rows severities;
    // Walks the severity numbers from 1 up and looks each one up by name, because the map itself
    // is sorted by name and not by severity.
    for (uint64_t s = 1; s <= KQL_SEVERITY_MAX; s++)
        if (auto it = c.bySeverity.find(severityName(s)); it != c.bySeverity.end())
            severities.emplace_back(*it);
    for (const auto &row : c.bySeverity) {
        // Picks up the names the loop above did not reach, such as that of a severity number
        // beyond the maximum, so no event drops out of the section.
        auto same = [&row](const auto &shown) { return shown.first == row.first; };
        if (std::none_of(severities.begin(), severities.end(), same))
            severities.emplace_back(row);
    }
    return severities;
}

// Every hour between the first and the last, so that gaps show; over a
// long span only the hours that hold events.
HourRows hourRows(const Counts &c)
{
    HourRows hours;
    if (c.byHour.empty())
        return hours;
    const int64_t begin = c.byHour.begin()->first, end = c.byHour.rbegin()->first;
    // 168 hours are a week. A distance of exactly 168 is still filled in and gives 169 rows, as
    // both ends count; from 169 on, only the hours with events are returned.
    if ((end - begin) / 3600 > 168)
        return HourRows(c.byHour.begin(), c.byHour.end());
    // The steps of 3600 seconds meet the map's keys only when those lie whole hours apart; an hour
    // without a key becomes a row of 0.
    for (int64_t h = begin; h <= end; h += 3600) {
        auto it = c.byHour.find(h);
        hours.emplace_back(h, it == c.byHour.end() ? 0 : it->second);
    }
    return hours;
}

// Needs no special case for an empty selection: the maps become empty objects and PerHour an empty
// array.
void printJson(const Counts &c, Mode mode)
{
    nlohmann::ordered_json out;
    out["Events"] = c.events;
    out["BySeverity"] = c.bySeverity;
    out["ByCategory"] = c.byCategory;
    // An ordered object keeps the order of insertion, so the most frequent IDs stay first.
    // BySeverity and ByCategory come straight from maps and are sorted by name.
    nlohmann::ordered_json ids = nlohmann::ordered_json::object();
    for (const auto &[id, n] : messagesByCount(c))
        ids[id] = n;
    out["ByMessageID"] = std::move(ids);
    nlohmann::ordered_json perHour = nlohmann::ordered_json::array();
    for (const auto &[h, n] : hourRows(c))
        perHour.push_back({{"Hour", isoTime(h)}, {"Events", n}});
    out["PerHour"] = std::move(perHour);
    std::printf("%s\n", jsonText(out, mode).c_str());
}

void printSection(const char *title, const Rows &rows)
{
    std::printf("\n%s\n", title);
    for (const auto &[name, n] : rows)
        std::printf("  %s\t%" PRIu64 "\n", kqltools::escaped(name).c_str(), n);
}

void printHours(const Counts &c, Mode mode)
{
    std::printf("\nEvents per hour\n");
    const HourRows hours = hourRows(c);
    // The busiest hour sets the scale of the bars.
    uint64_t most = 0;
    for (const auto &row : hours)
        most = std::max(most, row.second);
    constexpr uint64_t kBarWidth = 50;
    for (const auto &[h, n] : hours) {
        // Rounds up, so that an hour with any event shows at least one mark. With most at 200, a
        // count of 1 gives (50 + 199) / 200 = 1, 100 gives 25 and 200 gives the full 50; a count
        // of 0 gives no bar. The test for 0 avoids a division by zero.
        uint64_t width = most == 0 ? 0 : (n * kBarWidth + most - 1) / most;
        const std::string hour = mode == Mode::ShortIso ? isoTime(h) : formatTime(h, "%Y-%m-%d %H:%M %Z");
        std::printf("  %s\t%6" PRIu64 " %s\n", hour.c_str(), n, std::string(width, '#').c_str());
    }
}

void printText(const Counts &c, Mode mode)
{
    // Returns early because first and last hold only their starting values when nothing was
    // counted.
    if (c.events == 0) {
        std::printf("Events\t0\n");
        return;
    }
    std::printf("Events\t%" PRIu64 "\t(sequence %" PRIu64 " to %" PRIu64 ")\n", c.events, c.first, c.last);
    printSection("By severity", severitiesInOrder(c));
    printSection("By category", Rows(c.byCategory.begin(), c.byCategory.end()));
    printSection("By message ID", messagesByCount(c));
    printHours(c, mode);
}

}  // namespace

int cmdStats(Settings &settings)
{
    if (int exit = expectNoOperands(settings); exit != kExitOk)
        return exit;
    kqlbus::Bus bus;
    // Offline, the bus stays unconnected and readEvents gets its events without it.
    if (!offline(settings) && !connectBus("stats", bus))
        return kExitRefused;
    Events events;
    if (int exit = readEvents("stats", settings, bus.get(), events); exit != kExitOk)
        return exit;
    // The selection holds pointers into events, which must outlive this call; the counts do not.
    const Counts counts = count(selectEvents(settings.select, events));
    // Opened only once the events have been read, so a failure up to here is reported without a
    // pager.
    gPager.open(settings);
    if (isJson(settings.mode))
        printJson(counts, settings.mode);
    else
        printText(counts, settings.mode);
    return kExitOk;
}

}  // namespace kqllog
