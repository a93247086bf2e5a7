/*
 * Filters the events and puts the survivors into output order. selectEvents runs each event
 * through selected, then applies the cursor, the line limit and the reversal.
 */
#include "tools/kqllog/selection.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <cstddef>
#include <optional>

#include "tools/kqllog/cursor.hpp"
#include "tools/kqllog/matches.hpp"
#include "tools/kqllog/values.hpp"

namespace kqllog {
namespace {

bool msgidMatches(const Selection &s, const Properties &props)
{
    // No globs means no restriction; otherwise one matching glob is enough, whatever the letter
    // case.
    if (s.msgids.empty())
        return true;
    const std::string id = textOf(props, "MessageID");
    return std::any_of(s.msgids.begin(), s.msgids.end(), [&](const std::string &glob) {
        return fnmatch(glob.c_str(), id.c_str(), FNM_CASEFOLD) == 0;
    });
}

}  // namespace

bool selected(const Selection &s, const Properties &props)
{
    uint64_t seq = numberOf(props, "SeqNumber");
    if (seq < s.from || seq > s.to)
        return false;
    const int priority = syslogPriority(numberOf(props, "Severity"));
    if (priority < s.priorityLow || priority > s.priorityHigh)
        return false;
    int64_t time = static_cast<int64_t>(numberOf(props, "Timestamp"));
    // Both bounds are inclusive: an event at exactly the since or until second passes.
    if ((s.since && time < *s.since) || (s.until && time > *s.until))
        return false;
    if (!msgidMatches(s, props))
        return false;
    // A missing Message is matched as empty text, so a pattern that accepts empty text still takes
    // the event.
    if (s.regex && regexec(s.regex.get(), dataValue(props, "Message").c_str(), 0, nullptr, 0) != 0)
        return false;
    return matchesAll(s, props);
}

// The pointers refer into `events`, which must outlive the result and keep those entries.
std::vector<const Properties *> selectEvents(const Selection &s, const Events &events)
{
    std::vector<const Properties *> out;
    std::optional<AfterCursor> cursor;
    if (s.afterCursor)
        cursor.emplace(*s.afterCursor, events);
    for (const auto &entry : events)
        if (selected(s, entry.second) && (!cursor || cursor->after(entry.second)))
            out.push_back(&entry.second);
    // Trimming comes before reversing, so that the newest are kept: of 1 to 5 with a limit of 2, 4
    // and 5 stay and -r shows 5, 4.
    if (s.lines && out.size() > *s.lines)
        out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(*s.lines));
    if (s.reverse)
        std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace kqllog
