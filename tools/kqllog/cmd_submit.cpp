// kqllog submit MSGID: builds an event with the record builder, sends it
// with SubmitKQLog, or with --wait with SubmitKQLogDurable, which answers
// once the event is on storage.
#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "dbus/kqlserviceloop.h"
#include "platform/kqlhold.hpp"
#include "records/kqlclient.h"
#include "records/kqlogrecord.h"
#include "records/kqlogsupt.h"
#include "records/kqlstatus.h"
#include "tools/kqllog/bus.hpp"
#include "tools/kqllog/catalog.hpp"
#include "tools/kqllog/commands.hpp"
#include "tools/kqllog/itemmap.hpp"
#include "tools/kqllog/loop.hpp"
#include "tools/kqllog/properties.hpp"
#include "tools/kqllog/status.hpp"
#include "tools/termtext.hpp"

#include <nlohmann/json.hpp>

namespace kqllog {
namespace {

using kqltools::escaped;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr uint32_t kCommandEvent = 0;  // queue command type of an event
// Keeps the built arguments below 65536 bytes, because argumentList narrows their size to 16 bits
// for the item's length.
constexpr uint32_t kMsgArgsCapacity = 16384;

// One value through the record builder's own check.
struct Check {
    // Doubles as the key checkRefusal compares with, so renaming a label in checkValues without
    // changing it there loses the specific sentence and falls through to textRefusal.
    const char *what;
    uint32_t status;
    std::string text;
    // The longest accepted text, passed on to textRefusal. The numeric rows hold 0, as
    // checkRefusal answers for them before it gets that far.
    size_t limit;
};

// Why a header value or a text was refused, for the operator.
std::string checkRefusal(const Settings &settings, const Check &check)
{
    // A string_view makes the comparisons below compare characters; two const char pointers would
    // compare addresses.
    const std::string_view what = check.what;
    if (what == "--agent")
        return "agent " + std::to_string(settings.agent) + " is outside 1 to 77";
    if (what == "--severity")
        return "severity " + std::to_string(settings.severity) + " is outside 0 to 3";
    if (what == "--category")
        return "category " + std::to_string(settings.category) + " is outside 0 to 6";
    // Only the malformed status gets this sentence. A message ID refused with another status goes
    // on to textRefusal, with KQL_MAX_MSGID_LEN as its limit.
    if (check.status == KQL_STATUS_MSGID_MALFORMED)
        return "a message ID is 1 to 4 letters and up to 4 digits, such as USR0030";
    return textRefusal(check.text, check.status, check.limit);
}

// Each value through the record builder's own check first, so that a
// refusal names the value and says why.
int checkValues(const Settings &settings, const std::string &messageID)
{
    // The validators all run while the array is being filled; the loop afterwards only looks at
    // their results. The order of the rows therefore decides which refusal is reported: with both
    // the agent and the severity out of range, the operator reads about the agent alone. A missing
    // --fqdd counts as a success, since the option may be left out.
    const Check checks[] = {
        {"--agent", KQLOGSUPTValidateAgentID(settings.agent), "", 0},
        {"--severity", KQLOGSUPTValidateSeverity(settings.severity), "", 0},
        {"--category", KQLOGSUPTValidateCategory(settings.category), "", 0},
        {"MSGID", KQLOGSUPTValidateMessageID(messageID.c_str()), messageID, KQL_MAX_MSGID_LEN},
        {"--fqdd", settings.fqdd ? KQLOGSUPTValidateAsciiString(settings.fqdd->c_str()) : KQL_STATUS_SUCCESS,
         settings.fqdd.value_or(""), KQL_MAX_MESSAGE_LEN},
    };
    for (const Check &check : checks)
        if (check.status != KQL_STATUS_SUCCESS)
            return refused(std::string("submit: ") + check.what + " refused", check.status,
                           checkRefusal(settings, check));
    // --arg may be repeated, so a refusal names its position, counted from 1: the second argument
    // is reported as --arg 2.
    for (size_t i = 0; i < settings.args.size(); i++) {
        uint32_t status = KQLOGSUPTValidateAsciiString(settings.args[i].c_str());
        if (status != KQL_STATUS_SUCCESS)
            return refused("submit: --arg " + std::to_string(i + 1) + " refused", status,
                           textRefusal(settings.args[i], status, KQL_MAX_MESSAGE_LEN));
    }
    return kExitOk;
}

// The message arguments as an item list; none without --arg.
int argumentList(const Settings &settings, kql::ItemList &list)
{
    // Leaves the list as the caller made it, so buildRecord passes on whatever an untouched
    // ItemList holds.
    if (settings.args.empty())
        return kExitOk;
    std::vector<const char *> pointers;
    // The pointers borrow from settings.args, which must stay unchanged until the buffer has been
    // built.
    for (const auto &a : settings.args)
        pointers.push_back(a.c_str());
    std::vector<uint8_t> buffer(kMsgArgsCapacity);
    // Goes in as the capacity of the buffer and is read afterwards as the length of what was
    // built; the item added below takes that length, not the full 16384 bytes.
    uint32_t size = kMsgArgsCapacity;
    uint32_t status = KQLOGSUPTBuildMsgArgsBuffer(pointers.data(), static_cast<uint32_t>(pointers.size()),
                                                  buffer.data(), &size);
    if (status != KQL_STATUS_SUCCESS)
        return refused("submit: --arg refused", status);
    TLVList *raw = nullptr;
    if ((status = KQLOGSUPTCreateTLVList(&raw)) != KQL_STATUS_SUCCESS)
        return refused("submit: item list", status);
    // The list takes ownership before anything is added, so that a failing add below does not leak
    // it. raw stays usable as a plain pointer to the same list.
    list.reset(raw);
    status = KQLOGSUPTAddTLVToList(TLV_TAG_KQL_MessageArgs, static_cast<uint16_t>(size), buffer.data(), raw);
    return status == KQL_STATUS_SUCCESS ? kExitOk : refused("submit: --arg refused", status);
}

// Texts one after another, each with its NUL, up to an empty one, as JSON.
std::string argumentsJson(const uint8_t *value, uint16_t length)
{
    const char *text = reinterpret_cast<const char *>(value);
    nlohmann::json list = nlohmann::json::array();
    size_t at = 0;
    // The bound is tested before the byte is read, so a value that lacks the closing empty text
    // still ends the walk. With the six bytes "ab", NUL, "c", NUL, NUL, at goes 0, 3, 5 and stops
    // on the last NUL, which gives ["ab","c"]. An empty text in the middle would end the list
    // there.
    while (at < length && value[at] != '\0') {
        // A last text without a NUL is cut at length. at then becomes length + 1, which ends the
        // loop; being a size_t it cannot wrap to 0 as a 16-bit counter could.
        size_t n = strnlen(text + at, length - at);
        list.push_back(std::string(text + at, n));
        at += n + 1;
    }
    // Writes compact JSON on one line. The replace handler puts U+FFFD in place of bytes that are
    // not valid UTF-8, where the default handler would throw.
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The AdditionalData pairs that SubmitKQLog carries for a record built here.
bool recordPairs(const uint8_t *record, Pairs &pairs)
{
    KQLItemIter it;
    KQLItemIterInit(&it, record);
    uint32_t offset = 0;
    while (KQLItemIterNext(&it, &offset)) {
        const uint8_t *value = KQLTlvValue(record + offset);
        const uint16_t length = KQLTlvLength(record + offset);
        const char *text = reinterpret_cast<const char *>(value);
        // Bounded by the item's length, since the text need not end in a NUL inside it. Message
        // and FQDD hold one text, so this is all they need; the arguments hold several and are
        // read from the whole value instead.
        std::string first(text, strnlen(text, length));
        switch (KQLTlvTag(record + offset)) {
        case TLV_TAG_KQL_Message: pairs.emplace_back("Message", first); break;
        case TLV_TAG_KQL_FQDD: pairs.emplace_back("FQDD", first); break;
        case TLV_TAG_KQL_MessageArgs: pairs.emplace_back("MessageArguments", argumentsJson(value, length)); break;
        // An item without a pair name makes the whole submission fail rather than go out with a
        // part missing. pairs may be half filled by then, so the caller must not use it after
        // false.
        default: return false;
        }
    }
    return true;
}

// The record of the event and the pairs that carry its items.
int buildRecord(const Settings &settings, const std::string &messageID, std::vector<uint8_t> &record,
                Pairs &pairs)
{
    // Lives to the end of the function, so the pointer from list.get() is still valid while the
    // event is created.
    kql::ItemList list;
    if (int exit = argumentList(settings, list); exit != kExitOk)
        return exit;
    // Sizes the buffer to its full capacity and zeroes it. The vector keeps that size whatever the
    // event needs; the real size is in the record's header, which submitCall reads with
    // KQLRecSize.
    record.assign(KQL_CLIENT_BUF_SIZE, 0);
    auto *header = reinterpret_cast<KQLogEventHeader *>(record.data());
    // An option that was not given becomes a null pointer, while one given as an empty text is
    // passed on as an empty string, so the two stay distinct for the builder.
    uint32_t status = KQLOGSUPTCreateEvent(
        settings.agent, settings.category, settings.severity, messageID.c_str(),
        settings.message ? settings.message->c_str() : nullptr,
        settings.fqdd ? settings.fqdd->c_str() : nullptr, list.get(), header, KQL_CLIENT_BUF_SIZE);
    if (status != KQL_STATUS_SUCCESS)
        return refused("submit", status);
    // The pairs are read back from the finished record and not from the settings, so they match
    // the record whose header fields and item count are sent with them.
    if (!recordPairs(record.data(), pairs))
        return refused("submit: an item of the record cannot be sent", KQL_STATUS_FAILURE);
    return kExitOk;
}

// A message ID the registry does not hold is stored only as it came: with
// a severity, a category and a text of its own.
void warnUnknown(const Settings &settings, const std::string &messageID)
{
    if (explain(messageID).has_value())
        return;
    std::string missing;
    // Zero counts as not given for severity and category. With severity 3, category 5 and no
    // --message the warning names just --message; with --severity 0 as well it reads "--message, a
    // severity above 0". The result is only a warning, and the submission goes on.
    const std::pair<bool, const char *> lacks[] = {{!settings.message.has_value(), "--message"},
                                                   {settings.severity == 0, "a severity above 0"},
                                                   {settings.category == 0, "a category above 0"}};
    for (const auto &lack : lacks)
        if (lack.first)
            missing += (missing.empty() ? "" : ", ") + std::string(lack.second);
    if (!missing.empty())
        std::fprintf(stderr,
                     "kqllog: submit: warning: %s is not in %s, and an event the registry does not "
                     "complete is stored only with a text, a severity and a category of its own: "
                     "this one lacks %s\n",
                     escaped(messageID).c_str(), escaped(registryName()).c_str(), missing.c_str());
}

// The announcements seen while a durable submission waits: the log
// sequence number of each EventSeqNumber.
struct SubmitWait {
    // A map, because events of other senders are announced as well, and the number to look for is
    // known only once the durable call has answered.
    std::map<uint32_t, uint32_t> seqOf;
};

// Match callback of subscribeAdded. It records every readable announcement that carries an
// EventSeqNumber, and printSequence picks the right one later. A signal that cannot be read is
// passed over, so it does not end the wait.
int onEventAdded(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    auto *wait = static_cast<SubmitWait *>(userdata);
    uint16_t actions = 0, eventID = 0, size = 0, category = 0, agent = 0, severity = 0;
    uint64_t timezone = 0, timestamp = 0;
    uint32_t seq = 0;
    const char *messageID = nullptr;
    nlohmann::ordered_json items;
    // Reading advances through the message, so the ten header fields must be taken before
    // readItemMap can reach the items. Each variable has the exact width of its type letter (q 16,
    // u 32, t 64 bits), because sd-bus writes through the pointers unchecked.
    if (sd_bus_message_read(m, "qqtqquqqts", &actions, &eventID, &timezone, &size, &category, &seq, &agent,
                            &severity, &timestamp, &messageID) < 0 ||
        readItemMap(m, items) < 0)
        return 0;
    auto number = items.find("EventSeqNumber");
    // The item arrives as decimal text. Text that is no number is stored under 0, a key that is
    // not looked up, since sendDurable returns success only with a number other than 0.
    if (number != items.end() && number->is_string())
        wait->seqOf[static_cast<uint32_t>(std::strtoul(number->get<std::string>().c_str(), nullptr, 10))] = seq;
    return 0;
}

// The record as a call of member, with SubmitKQLog's arguments.
int submitCall(ManagerCall &call, const char *member, const std::vector<uint8_t> &record, const Pairs &pairs,
               kqlbus::Message &message)
{
    // One byte longer than the field in the record, to leave room for the terminating NUL.
    char id[KQL_MSGID_FIELD_LEN + 1];
    KQLRecCopyMessageID(record.data(), id);
    const uint8_t *r0 = record.data();
    // Each later step runs only while r is not negative, so the first failure skips the rest and
    // is the one reported at the end.
    int r = sd_bus_message_new_method_call(call.bus(), message.out(), KQL_SERVICE_NAME, KQL_MANAGER_PATH,
                                           KQL_MANAGER_INTERFACE, member);
    if (r >= 0)
        r = sd_bus_message_append(message.get(), "qqquqqtsq", static_cast<uint16_t>(kCommandEvent),
                                  KQLRecSize(r0), KQLRecCategory(r0), KQLRecSeqNumber(r0), KQLRecAgentID(r0),
                                  KQLRecSeverity(r0), static_cast<uint64_t>(KQLRecTimestamp(r0)), id,
                                  static_cast<uint16_t>(KQLRecTlvCount(r0)));
    if (r >= 0)
        r = sd_bus_message_open_container(message.get(), 'a', "{ss}");
    for (size_t i = 0; r >= 0 && i < pairs.size(); i++)
        r = sd_bus_message_append(message.get(), "{ss}", pairs[i].first.c_str(), pairs[i].second.c_str());
    if (r >= 0)
        r = sd_bus_message_close_container(message.get());
    return r < 0 ? badReply("submit", r) : kExitOk;
}

// Sends the record as SubmitKQLog; a refused status fails.
int sendRecord(ManagerCall &call, const std::vector<uint8_t> &record, const Pairs &pairs)
{
    kqlbus::Message message;
    // Starts as a failure, so a status that was not filled in cannot pass for success.
    int32_t replyStatus = -1;
    if (int exit = submitCall(call, "SubmitKQLog", record, pairs, message); exit != kExitOk)
        return exit;
    // The reply is read only when the send succeeded; a failure of either ends up in exit and is
    // returned.
    if (int exit = call.send(message); exit != kExitOk || (exit = call.read("i", &replyStatus)) != kExitOk)
        return exit;
    return replyStatus == 0 ? kExitOk : refused("submit", static_cast<uint32_t>(replyStatus));
}

// Sends the record as SubmitKQLogDurable, which answers once the event is on
// storage: its EventSeqNumber, or 0 when the service did not store it.
int sendDurable(ManagerCall &call, const Settings &settings, const std::string &messageID,
                const std::vector<uint8_t> &record, const Pairs &pairs, uint32_t &number)
{
    kqlbus::Message message;
    if (int exit = submitCall(call, "SubmitKQLogDurable", record, pairs, message); exit != kExitOk)
        return exit;
    bool timedOut = false;
    int32_t replyStatus = -1;
    // The limit is in microseconds, so 10 s becomes 10000000. waitSeconds must hold a value here,
    // which cmdSubmit ensures by calling this only with --wait.
    int exit = call.send(message, *settings.waitSeconds * 1000000, &timedOut);
    // Tested before exit, so that running out of time gets its own message with the number of
    // seconds.
    if (timedOut) {
        std::fprintf(stderr, "kqllog: submit: event %s was not stored within %" PRIu64 " s%s\n",
                     escaped(messageID).c_str(), *settings.waitSeconds, where().c_str());
        return kExitRefused;
    }
    if (exit != kExitOk || (exit = call.read("iu", &replyStatus, &number)) != kExitOk)
        return exit;
    if (replyStatus != 0)
        return refused("submit", static_cast<uint32_t>(replyStatus));
    // A status of 0 says only that the call was handled. A number of 0 beside it means that
    // nothing was stored, which counts as a failure with --wait.
    if (number != 0)
        return kExitOk;
    std::fprintf(stderr,
                 "kqllog: submit: event %s was handled but not stored: the service dropped it (a "
                 "message ID neither in its registry nor with a text, severity and category of its "
                 "own, a repeat of the event before it, a suppressed ID, or an event filter that "
                 "does not log it; kqlmanager --debug-level 8 logs which)%s\n",
                 escaped(messageID).c_str(), where().c_str());
    return kExitRefused;
}

// The stored event's sequence number, from its announcement, which came
// before the answer.
int printSequence(ManagerCall &call, SubmitWait &wait, uint32_t number)
{
    sigset_t mask = blockStopSignals();
    // Two seconds from now, in microseconds. This limit is separate from --wait, which covered the
    // call itself.
    const uint64_t deadline = monotonicUsec() + 2000000;
    bool timedOut = false;
    // The map is looked at first, so an announcement that was already dispatched costs no wait.
    while (wait.seqOf.count(number) == 0 && !timedOut && gStop == 0) {
        int r = sd_bus_process(call.bus(), nullptr);
        if (r < 0) {
            std::fprintf(stderr, "kqllog: submit: %s%s\n", std::strerror(-r), where().c_str());
            return kExitRefused;
        }
        // sd_bus_process returns 0 when nothing is left to handle, and only then is it right to
        // sleep. After a positive result more messages may already be queued, so the loop goes
        // round again at once.
        if (r == 0 && !waitBus("submit", call.bus(), &mask, deadline, timedOut))
            return kExitRefused;
    }
    auto seq = wait.seqOf.find(number);
    // Reached after a timeout and after a stop signal alike. The event is stored in both cases, so
    // the message gives its EventSeqNumber although the command fails.
    if (seq == wait.seqOf.end()) {
        std::fprintf(stderr, "kqllog: submit: stored as EventSeqNumber %u, but its announcement did not come%s\n",
                     number, where().c_str());
        return kExitRefused;
    }
    std::printf("%u\n", seq->second);
    return kExitOk;
}

// Subscribed before the call, so that the signal cannot come first.
int subscribeAdded(ManagerCall &call, SubmitWait &wait, kqlbus::Slot &match)
{
    // wait is handed over as a bare pointer for the callback, so it must outlive the slot in
    // match.
    int r = sd_bus_match_signal(call.bus(), match.out(), nullptr, KQL_MANAGER_PATH, KQL_MANAGER_INTERFACE,
                                "KQLEntryEventAdded", onEventAdded, &wait);
    if (r >= 0)
        return kExitOk;
    std::fprintf(stderr, "kqllog: submit: cannot subscribe to KQLEntryEventAdded: %s%s\n", std::strerror(-r),
                 where().c_str());
    return kExitRefused;
}

}  // namespace

// Checks the values and builds the record before it connects, so a refused value is reported
// without a bus. Without --wait it then sends the record and reports it as queued. With --wait it
// subscribes, sends the durable call and prints the log sequence number, in that order.
int cmdSubmit(Settings &settings)
{
    if (settings.operands.size() != 1)
        return usage(settings, "one MSGID expected");
    const std::string &messageID = settings.operands[0];
    std::vector<uint8_t> record;
    Pairs pairs;
    if (int exit = checkValues(settings, messageID); exit != kExitOk)
        return exit;
    if (int exit = buildRecord(settings, messageID, record, pairs); exit != kExitOk)
        return exit;
    warnUnknown(settings, messageID);

    ManagerCall call("submit");
    if (call.connect() != kExitOk)
        return kExitRefused;
    if (!settings.waitSeconds) {
        if (int exit = sendRecord(call, record, pairs); exit != kExitOk)
            return exit;
        std::printf("event %s queued\n", escaped(messageID).c_str());
        return kExitOk;
    }
    // Declared after call and before match: locals are destroyed in reverse, so the subscription
    // goes first, then the map its callback writes to, then the connection.
    SubmitWait wait;
    kqlbus::Slot match;
    uint32_t number = 0;
    if (int exit = subscribeAdded(call, wait, match); exit != kExitOk)
        return exit;
    if (int exit = sendDurable(call, settings, messageID, record, pairs, number); exit != kExitOk)
        return exit;
    return printSequence(call, wait, number);
}

}  // namespace kqllog
