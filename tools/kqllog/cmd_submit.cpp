// kqllog submit MSGID: builds an event with the record builder, sends it
// with SubmitKQLog, and with --wait waits until it is stored.
#include <cinttypes>
#include <cstdio>
#include <cstring>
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
constexpr uint32_t kMsgArgsCapacity = 16384;

// One value through the record builder's own check.
struct Check {
    const char *what;
    uint32_t status;
    std::string text;
    size_t limit;
};

// Why a header value or a text was refused, for the operator.
std::string checkRefusal(const Settings &settings, const Check &check)
{
    const std::string_view what = check.what;
    if (what == "--agent")
        return "agent " + std::to_string(settings.agent) + " is outside 1 to 77";
    if (what == "--severity")
        return "severity " + std::to_string(settings.severity) + " is outside 0 to 3";
    if (what == "--category")
        return "category " + std::to_string(settings.category) + " is outside 0 to 6";
    if (check.status == KQL_STATUS_MSGID_MALFORMED)
        return "a message ID is 1 to 4 letters and up to 4 digits, such as USR0030";
    return textRefusal(check.text, check.status, check.limit);
}

// Each value through the record builder's own check first, so that a
// refusal names the value and says why.
int checkValues(const Settings &settings, const std::string &messageID)
{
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
    if (settings.args.empty())
        return kExitOk;
    std::vector<const char *> pointers;
    for (const auto &a : settings.args)
        pointers.push_back(a.c_str());
    std::vector<uint8_t> buffer(kMsgArgsCapacity);
    uint32_t size = kMsgArgsCapacity;
    uint32_t status = KQLOGSUPTBuildMsgArgsBuffer(pointers.data(), static_cast<uint32_t>(pointers.size()),
                                                  buffer.data(), &size);
    if (status != KQL_STATUS_SUCCESS)
        return refused("submit: --arg refused", status);
    TLVList *raw = nullptr;
    if ((status = KQLOGSUPTCreateTLVList(&raw)) != KQL_STATUS_SUCCESS)
        return refused("submit: item list", status);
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
    while (at < length && value[at] != '\0') {
        size_t n = strnlen(text + at, length - at);
        list.push_back(std::string(text + at, n));
        at += n + 1;
    }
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
        std::string first(text, strnlen(text, length));
        switch (KQLTlvTag(record + offset)) {
        case TLV_TAG_KQL_Message: pairs.emplace_back("Message", first); break;
        case TLV_TAG_KQL_FQDD: pairs.emplace_back("FQDD", first); break;
        case TLV_TAG_KQL_MessageArgs: pairs.emplace_back("MessageArguments", argumentsJson(value, length)); break;
        default: return false;
        }
    }
    return true;
}

// The record of the event and the pairs that carry its items.
int buildRecord(const Settings &settings, const std::string &messageID, std::vector<uint8_t> &record,
                Pairs &pairs)
{
    kql::ItemList list;
    if (int exit = argumentList(settings, list); exit != kExitOk)
        return exit;
    record.assign(KQL_CLIENT_BUF_SIZE, 0);
    auto *header = reinterpret_cast<KQLogEventHeader *>(record.data());
    uint32_t status = KQLOGSUPTCreateEvent(
        settings.agent, settings.category, settings.severity, messageID.c_str(),
        settings.message ? settings.message->c_str() : nullptr,
        settings.fqdd ? settings.fqdd->c_str() : nullptr, list.get(), header, KQL_CLIENT_BUF_SIZE);
    if (status != KQL_STATUS_SUCCESS)
        return refused("submit", status);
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

struct SubmitWait {
    std::string messageID;
    uint16_t agent = 0;
    uint64_t timestamp = 0;
    std::optional<uint32_t> seq;
};

int onEventAdded(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    auto *wait = static_cast<SubmitWait *>(userdata);
    uint16_t actions = 0, eventID = 0, size = 0, category = 0, agent = 0, severity = 0;
    uint64_t timezone = 0, timestamp = 0;
    uint32_t seq = 0;
    const char *messageID = nullptr;
    if (sd_bus_message_read(m, "qqtqquqqts", &actions, &eventID, &timezone, &size, &category, &seq, &agent,
                            &severity, &timestamp, &messageID) < 0)
        return 0;
    // The service keeps the message ID, the agent and the time of the event
    // (the registry may change severity and category).
    if (!wait->seq && messageID != nullptr && wait->messageID == messageID && timestamp == wait->timestamp &&
        (agent == wait->agent || (wait->agent == 77 && agent == 64)))
        wait->seq = seq;
    return 0;
}

// Sends the record as SubmitKQLog; a refused status fails.
int sendRecord(ManagerCall &call, const std::vector<uint8_t> &record, const Pairs &pairs)
{
    kqlbus::Message message;
    char id[KQL_MSGID_FIELD_LEN + 1];
    KQLRecCopyMessageID(record.data(), id);
    const uint8_t *r0 = record.data();
    int r = sd_bus_message_new_method_call(call.bus(), message.out(), KQL_SERVICE_NAME, KQL_MANAGER_PATH,
                                           KQL_MANAGER_INTERFACE, "SubmitKQLog");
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
    if (r < 0)
        return badReply("submit", r);
    int32_t replyStatus = -1;
    if (int exit = call.send(message); exit != kExitOk || (exit = call.read("i", &replyStatus)) != kExitOk)
        return exit;
    return replyStatus == 0 ? kExitOk : refused("submit", static_cast<uint32_t>(replyStatus));
}

// Waits for the event's announcement until the deadline.
int waitAnnounced(ManagerCall &call, const Settings &settings, SubmitWait &wait)
{
    sigset_t mask = blockStopSignals();
    const uint64_t deadline = monotonicUsec() + *settings.waitSeconds * 1000000;
    bool timedOut = false;
    while (!wait.seq && !timedOut && gStop == 0) {
        int r = sd_bus_process(call.bus(), nullptr);
        if (r < 0) {
            std::fprintf(stderr, "kqllog: submit: %s%s\n", std::strerror(-r), where().c_str());
            return kExitRefused;
        }
        if (r == 0 && !waitBus("submit", call.bus(), &mask, deadline, timedOut))
            return kExitRefused;
    }
    if (wait.seq)
        return kExitOk;
    std::fprintf(stderr,
                 "kqllog: submit: event %s was queued but not stored within %" PRIu64
                 " s: the service dropped it (a message ID neither in its registry nor with a text, "
                 "severity and category of its own, a repeat of the event before it, or a suppressed "
                 "ID; kqlmanager --debug-level 8 logs which)%s\n",
                 escaped(wait.messageID).c_str(), *settings.waitSeconds, where().c_str());
    return kExitRefused;
}

// The announcement goes out also for an event that its filter keeps out
// of the log: the entry object tells.
int confirmStored(ManagerCall &call, const SubmitWait &wait)
{
    kqlbus::ErrorHolder error;
    kqlbus::Message reply;
    int r = sd_bus_call_method(call.bus(), KQL_SERVICE_NAME, entryPath(*wait.seq).c_str(), kProperties, "Get",
                               error.get(), reply.out(), "ss", KQL_ENTRY_INTERFACE, "SeqNumber");
    if (r < 0) {
        std::fprintf(stderr,
                     "kqllog: submit: event %s was announced as %u but not stored (its event filter "
                     "does not log it)\n",
                     escaped(wait.messageID).c_str(), *wait.seq);
        return kExitRefused;
    }
    std::printf("%u\n", *wait.seq);
    return kExitOk;
}

// Subscribed before the call, so that the signal cannot come first.
int subscribeAdded(ManagerCall &call, SubmitWait &wait, kqlbus::Slot &match)
{
    int r = sd_bus_match_signal(call.bus(), match.out(), nullptr, KQL_MANAGER_PATH, KQL_MANAGER_INTERFACE,
                                "KQLEntryEventAdded", onEventAdded, &wait);
    if (r >= 0)
        return kExitOk;
    std::fprintf(stderr, "kqllog: submit: cannot subscribe to KQLEntryEventAdded: %s%s\n", std::strerror(-r),
                 where().c_str());
    return kExitRefused;
}

}  // namespace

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
    SubmitWait wait{messageID, settings.agent, static_cast<uint64_t>(KQLRecTimestamp(record.data())), {}};
    kqlbus::Slot match;
    if (settings.waitSeconds)
        if (int exit = subscribeAdded(call, wait, match); exit != kExitOk)
            return exit;
    if (int exit = sendRecord(call, record, pairs); exit != kExitOk)
        return exit;
    if (!settings.waitSeconds) {
        std::printf("event %s queued\n", escaped(messageID).c_str());
        return kExitOk;
    }
    if (int exit = waitAnnounced(call, settings, wait); exit != kExitOk)
        return exit;
    return confirmStored(call, wait);
}

}  // namespace kqllog
