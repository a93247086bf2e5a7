// kqllog watch: the service's event, comment and archive signals as they
// arrive.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "dbus/kqlserviceloop.h"
#include "tools/kqllog/bus.hpp"
#include "tools/kqllog/commands.hpp"
#include "tools/kqllog/itemmap.hpp"
#include "tools/kqllog/loop.hpp"
#include "tools/kqllog/output.hpp"
#include "tools/kqllog/times.hpp"
#include "tools/storedtext.hpp"
#include "tools/termtext.hpp"

namespace kqllog {
namespace {

using kqltools::escaped;

// Shared by onSignal, which gets it as userdata, and by the stop condition in cmdWatch, which
// compares seen with --count.
struct WatchState {
    const Settings *settings;
    uint64_t seen = 0;  // signals printed
};

// The header fields the event and comment signals share, from size on.
int readSignalHeader(sd_bus_message *m, nlohmann::ordered_json &out)
{
    uint16_t size = 0, category = 0, agent = 0, severity = 0;
    uint32_t seq = 0;
    uint64_t timestamp = 0;
    const char *messageID = nullptr;
    // The message must stand at the size field: readSignal takes the three fields that come before
    // it in an added event. The size is read only to get past it and is not shown.
    int r =
        sd_bus_message_read(m, "qquqqts", &size, &category, &seq, &agent, &severity, &timestamp, &messageID);
    if (r < 0)
        return r;
    // An ordered_json keeps the order of insertion, so the order of these assignments is the order
    // of the output.
    out["SeqNumber"] = seq;
    out["MessageID"] = messageID;
    out["Timestamp"] = timestamp;
    out["Time"] = isoTime(static_cast<int64_t>(timestamp));
    out["Severity"] = severity;
    out["Category"] = category;
    out["AgentID"] = agent;
    nlohmann::ordered_json items;
    if ((r = readItemMap(m, items)) < 0)
        return r;
    out["Items"] = std::move(items);
    return r;
}

// The signal's arguments as one JSON object.
int readSignal(sd_bus_message *m, nlohmann::ordered_json &signal)
{
    if (sd_bus_message_is_signal(m, KQL_MANAGER_INTERFACE, "KQLEntryEventAdded")) {
        uint16_t actions = 0, eventID = 0;
        uint64_t timezone = 0;
        // Moves the read position to the size field, where readSignalHeader goes on. The time zone
        // is read for that purpose and not shown.
        int r = sd_bus_message_read(m, "qqt", &actions, &eventID, &timezone);
        if (r < 0)
            return r;
        signal["FilterActions"] = actions;
        signal["EventID"] = eventID;
        return readSignalHeader(m, signal);
    }
    if (sd_bus_message_is_signal(m, KQL_MANAGER_INTERFACE, "KQLEntryEventCommentAdded"))
        return readSignalHeader(m, signal);
    // Whatever is neither of the two signals above is read as an archive signal. This holds
    // because cmdWatch subscribes to just three members; a fourth would need a branch of its own.
    uint32_t archive = 0;
    int r = sd_bus_message_read(m, "u", &archive);
    signal["Archive"] = archive;
    return r;
}

// Calls itself for the elements of an array, so strings inside it are quoted like single ones.
// Elements are joined by a comma without a space: the numbers 1 and 2 give [1,2].
std::string plainText(const nlohmann::ordered_json &value)
{
    if (value.is_string())
        return kqltools::quoted(value.get<std::string>());
    if (value.is_array()) {
        std::string out = "[";
        for (size_t i = 0; i < value.size(); i++) {
            if (i != 0)
                out += ',';
            out += plainText(value[i]);
        }
        return out + "]";
    }
    return value.dump();
}

// The signal's name, its time in the mode's form, then key=value pairs.
std::string signalLine(const nlohmann::ordered_json &signal, Mode mode)
{
    std::string line = escaped(signal["Signal"].get<std::string>());
    // A comment's announcement carries no time of its own.
    if (signal.contains("Timestamp")) {
        // A time of 0 stands for none and is printed as a dash, which keeps the column in place.
        const int64_t t = signal["Timestamp"].get<int64_t>();
        line += "\t" + (t == 0 ? std::string("-") : modeTime(mode, t));
    }
    for (const auto &[key, value] : signal.items()) {
        // The name and the time already lead the line. Time is skipped as well because it is the
        // same moment as Timestamp in ISO form.
        if (key == "Signal" || key == "Time" || key == "Timestamp")
            continue;
        // The items are spread out as pairs of their own, after the header fields, instead of
        // being printed as one nested object.
        if (key == "Items") {
            for (const auto &[k, v] : value.items())
                line += "\t" + escaped(k) + "=" + plainText(v);
            continue;
        }
        line += "\t" + key + "=" + (value.is_string() ? escaped(value.get<std::string>()) : value.dump());
    }
    return line;
}

// One callback serves the three subscriptions and tells them apart by the member name. A signal
// that cannot be read is reported on stderr and does not count towards --count.
int onSignal(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    auto *state = static_cast<WatchState *>(userdata);
    const char *member = sd_bus_message_get_member(m);
    nlohmann::ordered_json signal;
    signal["Signal"] = member != nullptr ? member : "?";
    if (int r = readSignal(m, signal); r < 0) {
        std::fprintf(stderr, "kqllog: watch: unreadable %s signal: %s\n",
                     escaped(member ? member : "?").c_str(), std::strerror(-r));
        return 0;
    }
    const Mode mode = state->settings->mode;
    if (isJson(mode))
        std::printf("%s\n", jsonText(signal, mode).c_str());
    else
        std::printf("%s\n", signalLine(signal, mode).c_str());
    // Stdout is fully buffered when it is a pipe or a file; without the flush a reader there would
    // see signals late and in bursts.
    std::fflush(stdout);
    state->seen++;
    return 0;
}

}  // namespace

// Subscribes to the signals and then leaves the work to runLoop, which ends when the condition
// passed to it holds.
int cmdWatch(Settings &settings)
{
    if (int exit = expectNoOperands(settings); exit != kExitOk)
        return exit;
    sigset_t mask = blockStopSignals();
    kqlbus::Bus bus;
    if (!connectBus("watch", bus))
        return kExitRefused;
    // Declared before the slots, so that it is destroyed after them: the subscriptions hold its
    // address.
    WatchState state{&settings};
    std::vector<kqlbus::Slot> slots(3);
    const char *members[] = {"KQLEntryEventAdded", "KQLEntryEventCommentAdded", "KQLEventArchiveAdded"};
    for (size_t i = 0; i < 3; i++) {
        int r = sd_bus_match_signal(bus.get(), slots[i].out(), nullptr, KQL_MANAGER_PATH,
                                    KQL_MANAGER_INTERFACE, members[i], onSignal, &state);
        if (r < 0) {
            std::fprintf(stderr, "kqllog: watch: cannot subscribe to %s: %s%s\n", members[i],
                         std::strerror(-r), where().c_str());
            return kExitRefused;
        }
    }
    // Goes to stderr, so that stdout carries signals only and can be parsed.
    std::fprintf(stderr, "kqllog: watching the signals of %s on %s\n", KQL_MANAGER_PATH,
                 busAddress().c_str());
    const uint64_t count = settings.count;
    // A count of 0 means no limit. With --count 2 the condition turns true once onSignal has
    // printed its second signal.
    return runLoop("watch", bus.get(), mask, [&] { return count != 0 && state.seen >= count; });
}

}  // namespace kqllog
