// kqllog list: the held events (with --root read offline, with --archives
// the archived ones too), with -F the values of a field, and with -f each
// new event after them.
#include <cstdio>
#include <set>

#include "tools/kqllog/bus.hpp"
#include "tools/kqllog/commands.hpp"
#include "tools/kqllog/cursor.hpp"
#include "tools/kqllog/follow.hpp"
#include "tools/kqllog/matches.hpp"
#include "tools/kqllog/output.hpp"
#include "tools/kqllog/pager.hpp"
#include "tools/kqllog/properties.hpp"
#include "tools/kqllog/selection.hpp"
#include "tools/kqllog/source.hpp"
#include "tools/termtext.hpp"

namespace kqllog {
namespace {

// -F: every value the field takes in the selected events, once, in order
// (an event without the field adds none).
int printFieldValues(const Settings &settings, const Events &events)
{
    std::set<std::string> values;
    for (const Properties *props : selectEvents(settings.select, events)) {
        std::string value;
        if (fieldValue(*settings.field, *props, value) && !value.empty())
            values.insert(value);
    }
    gPager.open(settings);
    for (const std::string &value : values)
        std::printf("%s\n", kqltools::escaped(value).c_str());
    return kExitOk;
}

// The newest of the events shown: the last in the log's order.
std::optional<Cursor> newestShown(const Settings &settings, const std::vector<const Properties *> &shown)
{
    if (shown.empty())
        return std::nullopt;
    return cursorOf(settings.select.reverse ? *shown.front() : *shown.back());
}

// The cursor after the output: shown in the text modes, kept in the file.
int finishCursor(const Settings &settings, const std::optional<Cursor> &last, int exit)
{
    if (!last)
        return exit;
    if (settings.showCursor && !isJson(settings.mode))
        std::printf("-- cursor: %s\n", cursorText(*last).c_str());
    if (settings.cursorFile && !writeCursorFile(*settings.cursorFile, *last) && exit == kExitOk)
        return kExitRefused;
    return exit;
}

}  // namespace

int cmdList(Settings &settings)
{
    if (int exit = expectNoOperands(settings); exit != kExitOk)
        return exit;
    kqlbus::Bus bus;
    if (!offline(settings) && !connectBus("list", bus))
        return kExitRefused;
    FollowState state(&settings);
    if (settings.follow) {
        if (!settings.select.lines && !settings.select.afterCursor)
            settings.select.lines = kDefaultLines;
        if (int exit = startFollow(bus.get(), state); exit != kExitOk)
            return exit;
    }
    Events events;
    if (int exit = readEvents("list", settings, bus.get(), events, &state.backlogCookie); exit != kExitOk)
        return exit;
    if (settings.field)
        return printFieldValues(settings, events);
    followAfter(state, events);
    const std::vector<const Properties *> shown = selectEvents(settings.select, events);
    gPager.open(settings);
    printEvents(settings, shown);
    state.last = newestShown(settings, shown);
    if (!settings.follow)
        return finishCursor(settings, state.last, kExitOk);
    settings.select.reverse = false;
    settings.select.afterCursor.reset();
    const int exit = follow(bus.get(), state);
    return finishCursor(settings, state.last, exit);
}

}  // namespace kqllog
