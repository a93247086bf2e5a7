// kqllog: a client of the running log service on the system bus (or the bus
// named by DBUS_SYSTEM_BUS_ADDRESS): submits events and comments, lists and
// shows the held events, exports, measures and clears the log, and watches
// the service's signals.
//
// Exit status: 0 done, 1 the service refused or the call failed (its status
// or error is printed), 2 usage error.
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "dbus/kqlserviceloop.h"
#include "platform/dlog.h"
#include "records/kqlclient.h"
#include "records/kqlogrecord.h"
#include "records/kqlogsupt.h"
#include "records/kqlstatus.h"
#include "side/kqleventdb.h"
#include "platform/numtext.hpp"
#include "tools/termtext.hpp"
#include "tools/toolmain.hpp"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

constexpr const char *kProperties = "org.freedesktop.DBus.Properties";
constexpr const char *kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr uint32_t kCommandComment = 8;  // queue command type of a comment
constexpr uint64_t kLongCallUsec = 120ull * 1000 * 1000;  // export and clear run to their end
constexpr uint32_t kMsgArgsCapacity = 16384;

const char kUsage[] =
    "usage: kqllog submit MSGID [--agent N] [--category N] [--severity N]\n"
    "                     [--message TEXT] [--fqdd TEXT] [--arg A]...\n"
    "                                   (defaults: agent 4, category 5, severity 3)\n"
    "       kqllog list [--from SEQ] [--to SEQ]\n"
    "       kqllog show SEQ\n"
    "       kqllog comment SEQ TEXT [--user U]\n"
    "       kqllog export [--cache-only] [--legacy]\n"
    "       kqllog size\n"
    "       kqllog clear\n"
    "       kqllog range\n"
    "       kqllog alert-mask MSGID CATEGORY SEVERITY\n"
    "       kqllog jobs JOBID\n"
    "       kqllog watch [--count N]\n"
    "       kqllog --version\n"
    "The service is reached on the system bus, or on DBUS_SYSTEM_BUS_ADDRESS when set.\n"
    "Exit status: 0 done, 1 refused or failed, 2 usage error.\n";

int usage(const std::string &problem = "")
{
    if (!problem.empty())
        std::fprintf(stderr, "kqllog: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

using kqltools::escaped;
using kqltools::quoted;

std::string localTime(uint64_t seconds, const char *format)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm broken {};
    char text[64];
    if (localtime_r(&t, &broken) == nullptr || std::strftime(text, sizeof text, format, &broken) == 0)
        return std::to_string(seconds);
    return text;
}

// Severity and category names; the number when it has none.
std::string severityName(uint64_t value)
{
    const char *name = value <= KQL_SEVERITY_MAX ? KQLSeverityName(static_cast<uint32_t>(value)) : nullptr;
    return name != nullptr ? std::string(name) : std::to_string(value);
}

std::string categoryName(uint64_t value)
{
    const char *name = value <= KQL_CATEGORY_MAX ? KQLCategoryName(static_cast<uint32_t>(value)) : nullptr;
    return name != nullptr ? std::string(name) : std::to_string(value);
}

// ---- Statuses ----

const char *statusMeaning(uint32_t status)
{
    switch (status) {
    case KQL_STATUS_FAILURE: return "failure";
    case KQL_STATUS_DATA_NOT_READY: return "log not ready";
    case KQL_STATUS_BUF_TOO_SMALL: return "record buffer too small";
    case KQL_STATUS_NULL_OR_INVALID: return "required value missing or invalid";
    case KQL_STATUS_NO_MEMORY: return "no memory";
    case KQL_STATUS_MSGID_NOT_FOUND: return "message ID not in the message registry";
    case KQL_STATUS_OUT_OF_RANGE: return "value out of range";
    case KQL_STATUS_ARG_COUNT: return "no message arguments";
    case KQL_STATUS_SEQ_NOT_FOUND: return "sequence number not held by the log";
    case KQL_STATUS_TLV_LIST_FULL: return "item list full";
    case KQL_STATUS_NOT_RUNNING: return "engine not running";
    case KQL_STATUS_QUEUE_FULL: return "event queue full";
    case KQL_STATUS_LOADING: return "log loading";
    case KQL_STATUS_ARCHIVING: return "archiving";
    case KQL_STATUS_STRING_TOO_LONG: return "text longer than its limit";
    case KQL_STATUS_MSGARGS_BUF_SMALL: return "message arguments too long";
    case KQL_STATUS_BAD_CATEGORY: return "category out of range";
    case KQL_STATUS_BAD_SEVERITY: return "severity out of range";
    case KQL_STATUS_MSGID_TOO_LONG: return "message ID too long";
    case KQL_STATUS_MSGID_MALFORMED: return "message ID malformed";
    case KQL_STATUS_EXPORT_IN_PROGRESS: return "an export is already in progress";
    case KQL_STATUS_TOO_MANY_TLVS: return "more than 32 items";
    case KQL_STATUS_ENRICH_FAILED: return "enrichment failed or switched off";
    default: return nullptr;
    }
}

int refused(const char *what, uint32_t status)
{
    const char *meaning = statusMeaning(status);
    std::fprintf(stderr, "kqllog: %s: status %" PRId32 "%s%s%s\n", what, static_cast<int32_t>(status),
                 meaning != nullptr ? " (" : "", meaning != nullptr ? meaning : "",
                 meaning != nullptr ? ")" : "");
    return kExitRefused;
}

// ---- Arguments ----

struct OptionDef {
    const char *name;  // without the leading "--"
    bool takesValue;
};

struct Arguments {
    std::vector<std::string> operands;
    std::multimap<std::string, std::string> options;

    bool has(const std::string &name) const { return options.count(name) != 0; }
    const std::string *value(const std::string &name) const
    {
        auto range = options.equal_range(name);
        return range.first == range.second ? nullptr : &std::prev(range.second)->second;
    }
    std::vector<std::string> values(const std::string &name) const
    {
        std::vector<std::string> out;
        for (auto [it, end] = options.equal_range(name); it != end; ++it)
            out.push_back(it->second);
        return out;
    }
};

// Options may stand anywhere after the command; "--" ends them.
bool parseArguments(int argc, char **argv, const std::vector<OptionDef> &defs, Arguments &out,
                    std::string &problem)
{
    bool optionsEnded = false;
    for (int i = 0; i < argc; i++) {
        std::string arg = argv[i];
        if (optionsEnded || arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            if (!optionsEnded && arg == "--") {
                optionsEnded = true;
                continue;
            }
            out.operands.push_back(arg);
            continue;
        }
        std::string name = arg.substr(2);
        std::string value;
        bool inlineValue = false;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            inlineValue = true;
        }
        auto def = std::find_if(defs.begin(), defs.end(),
                                 [&](const OptionDef &s) { return name == s.name; });
        if (def == defs.end()) {
            problem = "unknown option --" + name;
            return false;
        }
        if (def->takesValue && !inlineValue) {
            if (i + 1 >= argc) {
                problem = "--" + name + " needs a value";
                return false;
            }
            value = argv[++i];
        } else if (!def->takesValue && inlineValue) {
            problem = "--" + name + " takes no value";
            return false;
        }
        out.options.emplace(name, value);
    }
    return true;
}

// A whole unsigned number, decimal or 0x hexadecimal, at most max.
bool parseNumber(const std::string &text, uint64_t max, uint64_t &out)
{
    uint64_t value = 0;
    if (!kql::parseUnsigned(text, value) || value > max)
        return false;
    out = value;
    return true;
}

template <typename T>
bool numberOption(const Arguments &args, const char *name, T &out, std::string &problem)
{
    const std::string *text = args.value(name);
    if (text == nullptr)
        return true;
    uint64_t value = 0;
    if (!parseNumber(*text, std::numeric_limits<T>::max(), value)) {
        problem = std::string("--") + name + " must be a number from 0 to " +
                  std::to_string(std::numeric_limits<T>::max());
        return false;
    }
    out = static_cast<T>(value);
    return true;
}

template <typename T>
bool numberOperand(const std::string &text, const char *what, T &out, std::string &problem)
{
    uint64_t value = 0;
    if (!parseNumber(text, std::numeric_limits<T>::max(), value)) {
        problem = std::string(what) + " must be a number from 0 to " +
                  std::to_string(std::numeric_limits<T>::max());
        return false;
    }
    out = static_cast<T>(value);
    return true;
}

// ---- The bus ----

struct BusUnref {
    void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message *m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

class BusError {
public:
    BusError() = default;
    ~BusError() { sd_bus_error_free(&error_); }
    BusError(const BusError &) = delete;
    BusError &operator=(const BusError &) = delete;
    sd_bus_error *get() { return &error_; }
    bool is(const char *name) const { return sd_bus_error_has_name(&error_, name) != 0; }
    std::string text(int r) const
    {
        if (error_.name != nullptr)
            return std::string(error_.name) + ": " + (error_.message != nullptr ? error_.message : "");
        return std::strerror(-r);
    }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

int busFailure(const char *what, int r, const BusError &error)
{
    std::fprintf(stderr, "kqllog: %s: %s\n", what, error.text(r).c_str());
    return kExitRefused;
}

int badReply(const char *what, int r)
{
    std::fprintf(stderr, "kqllog: %s: unexpected reply: %s\n", what, std::strerror(-r));
    return kExitRefused;
}

bool connectBus(BusPtr &bus)
{
    sd_bus *raw = nullptr;
    int r = sd_bus_open_system(&raw);
    if (r < 0) {
        std::fprintf(stderr, "kqllog: cannot connect to the system bus: %s\n", std::strerror(-r));
        return false;
    }
    bus.reset(raw);
    return true;
}

// One method call to the manager object: its connection, error and reply.
// Failures are reported under the command's name and turn into its exit status.
class ManagerCall {
public:
    explicit ManagerCall(const char *command) : command_(command) {}

    // Calls member; the arguments follow types as for sd_bus_message_append.
    // A long call waits as long as an export or a clear may take.
    int run(const char *member, bool longCall, const char *types, ...)
    {
        if (!connectBus(bus_))
            return kExitRefused;
        if (longCall)
            sd_bus_set_method_call_timeout(bus_.get(), kLongCallUsec);
        sd_bus_message *rawCall = nullptr;
        int r = sd_bus_message_new_method_call(bus_.get(), &rawCall, KQL_SERVICE_NAME, KQL_MANAGER_PATH,
                                               KQL_MANAGER_INTERFACE, member);
        MessagePtr call(rawCall);
        if (r >= 0 && types != nullptr && *types != '\0') {
            va_list ap;
            va_start(ap, types);
            r = sd_bus_message_appendv(call.get(), types, ap);
            va_end(ap);
        }
        if (r >= 0) {
            sd_bus_message *rawReply = nullptr;
            r = sd_bus_call(bus_.get(), call.get(), 0, error_.get(), &rawReply);
            reply_.reset(rawReply);
        }
        return r < 0 ? busFailure(command_, r, error_) : kExitOk;
    }

    // Reads the reply as for sd_bus_message_read.
    int read(const char *types, ...)
    {
        va_list ap;
        va_start(ap, types);
        int r = sd_bus_message_readv(reply_.get(), types, ap);
        va_end(ap);
        return r < 0 ? badReply(command_, r) : kExitOk;
    }

    sd_bus_message *reply() const { return reply_.get(); }

private:
    const char *command_;
    BusPtr bus_;
    BusError error_;
    MessagePtr reply_;
};

// ---- Properties of entry objects ----

using Dictionary = std::map<std::string, std::string>;
struct Unsupported {
    std::string signature;
};
using PropertyValue = std::variant<uint64_t, std::string, Dictionary, Unsupported>;
using Properties = std::map<std::string, PropertyValue>;

// Reads the value inside a variant whose contents have the given signature.
int readVariantValue(sd_bus_message *m, const char *contents, PropertyValue &value)
{
    int r;
    std::string_view sig(contents);
    if (sig == "y" || sig == "q" || sig == "u" || sig == "t") {
        uint8_t y = 0;
        uint16_t q = 0;
        uint32_t u = 0;
        uint64_t t = 0;
        switch (sig[0]) {
        case 'y': r = sd_bus_message_read_basic(m, 'y', &y); t = y; break;
        case 'q': r = sd_bus_message_read_basic(m, 'q', &q); t = q; break;
        case 'u': r = sd_bus_message_read_basic(m, 'u', &u); t = u; break;
        default: r = sd_bus_message_read_basic(m, 't', &t); break;
        }
        value = t;
        return r;
    }
    if (sig == "s") {
        const char *s = nullptr;
        r = sd_bus_message_read_basic(m, 's', &s);
        value = std::string(s != nullptr ? s : "");
        return r;
    }
    if (sig == "a{ss}") {
        Dictionary dict;
        if ((r = sd_bus_message_enter_container(m, 'a', "{ss}")) < 0)
            return r;
        const char *k = nullptr;
        const char *v = nullptr;
        while ((r = sd_bus_message_read(m, "{ss}", &k, &v)) > 0)
            dict[k] = v;
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
            return r;
        value = std::move(dict);
        return 1;
    }
    value = Unsupported{std::string(sig)};
    return sd_bus_message_skip(m, contents);
}

// Reads an a{sv} of properties.
int readProperties(sd_bus_message *m, Properties &props)
{
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0)
        return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char *name = nullptr;
        char type = 0;
        const char *contents = nullptr;
        if ((r = sd_bus_message_read_basic(m, 's', &name)) < 0 ||
            (r = sd_bus_message_peek_type(m, &type, &contents)) < 0)
            return r;
        if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0)
            return r;
        PropertyValue value;
        if ((r = readVariantValue(m, contents, value)) < 0)
            return r;
        props[name] = std::move(value);
        if ((r = sd_bus_message_exit_container(m)) < 0 || (r = sd_bus_message_exit_container(m)) < 0)
            return r;
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

uint64_t numberOf(const Properties &props, const char *name)
{
    auto it = props.find(name);
    if (it == props.end())
        return 0;
    const uint64_t *n = std::get_if<uint64_t>(&it->second);
    return n != nullptr ? *n : 0;
}

std::string textOf(const Properties &props, const char *name)
{
    auto it = props.find(name);
    if (it == props.end())
        return "";
    const std::string *s = std::get_if<std::string>(&it->second);
    return s != nullptr ? *s : "";
}

const Dictionary *dictionaryOf(const Properties &props, const char *name)
{
    auto it = props.find(name);
    return it == props.end() ? nullptr : std::get_if<Dictionary>(&it->second);
}

std::string entryPath(uint32_t seq)
{
    char path[96];
    std::snprintf(path, sizeof path, "%s/%010u", KQL_ENTRY_TREE, seq);
    return path;
}

// The held events, by sequence number.
int readManagedObjects(sd_bus_message *m, std::map<uint32_t, Properties> &events)
{
    int r = sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}");
    if (r < 0)
        return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}")) > 0) {
        const char *path = nullptr;
        if ((r = sd_bus_message_read_basic(m, 'o', &path)) < 0 ||
            (r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}")) < 0)
            return r;
        while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
            const char *interface = nullptr;
            if ((r = sd_bus_message_read_basic(m, 's', &interface)) < 0)
                return r;
            if (std::strcmp(interface, KQL_ENTRY_INTERFACE) == 0) {
                Properties props;
                if ((r = readProperties(m, props)) < 0)
                    return r;
                events[static_cast<uint32_t>(numberOf(props, "SeqNumber"))] = std::move(props);
            } else if ((r = sd_bus_message_skip(m, "a{sv}")) < 0) {
                return r;
            }
            if ((r = sd_bus_message_exit_container(m)) < 0)
                return r;
        }
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0 ||
            (r = sd_bus_message_exit_container(m)) < 0)
            return r;
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

// ---- Commands ----

int cmdSubmit(const Arguments &args)
{
    if (args.operands.size() != 1)
        return usage("submit: one MSGID expected");
    uint16_t agent = 4;
    uint16_t category = 5;
    uint16_t severity = 3;
    std::string problem;
    if (!numberOption(args, "agent", agent, problem) ||
        !numberOption(args, "category", category, problem) ||
        !numberOption(args, "severity", severity, problem))
        return usage("submit: " + problem);
    const std::string *message = args.value("message");
    const std::string *fqdd = args.value("fqdd");
    std::vector<std::string> messageArgs = args.values("arg");

    TLVList *list = nullptr;
    if (!messageArgs.empty()) {
        std::vector<const char *> pointers;
        for (const auto &a : messageArgs)
            pointers.push_back(a.c_str());
        std::vector<uint8_t> buffer(kMsgArgsCapacity);
        uint32_t size = kMsgArgsCapacity;
        uint32_t status = KQLOGSUPTBuildMsgArgsBuffer(pointers.data(), static_cast<uint32_t>(pointers.size()),
                                                      buffer.data(), &size);
        if (status != KQL_STATUS_SUCCESS)
            return refused("submit: message arguments", status);
        if ((status = KQLOGSUPTCreateTLVList(&list)) != KQL_STATUS_SUCCESS)
            return refused("submit: item list", status);
        status = KQLOGSUPTAddTLVToList(TLV_TAG_KQL_MessageArgs, static_cast<uint16_t>(size),
                                       buffer.data(), list);
        if (status != KQL_STATUS_SUCCESS) {
            KQLOGSUPTFreeTLVList(list);
            return refused("submit: message arguments", status);
        }
    }
    uint32_t status = KQLOGCMNSubmitEvent(agent, category, severity, args.operands[0].c_str(),
                                          message != nullptr ? message->c_str() : nullptr,
                                          fqdd != nullptr ? fqdd->c_str() : nullptr, list);
    KQLOGSUPTFreeTLVList(list);
    if (status != KQL_STATUS_SUCCESS)
        return refused("submit", status);
    std::printf("event %s queued\n", escaped(args.operands[0]).c_str());
    return kExitOk;
}

int cmdList(const Arguments &args)
{
    if (!args.operands.empty())
        return usage("list: no operands expected");
    uint32_t from = 0;
    uint32_t to = std::numeric_limits<uint32_t>::max();
    std::string problem;
    if (!numberOption(args, "from", from, problem) || !numberOption(args, "to", to, problem))
        return usage("list: " + problem);
    BusPtr bus;
    if (!connectBus(bus))
        return kExitRefused;
    BusError error;
    sd_bus_message *raw = nullptr;
    int r = sd_bus_call_method(bus.get(), KQL_SERVICE_NAME, KQL_ENTRY_TREE, kObjectManager,
                               "GetManagedObjects", error.get(), &raw, "");
    MessagePtr reply(raw);
    if (r < 0)
        return busFailure("list", r, error);
    std::map<uint32_t, Properties> events;
    if ((r = readManagedObjects(reply.get(), events)) < 0)
        return badReply("list", r);
    for (const auto &[seq, props] : events) {
        if (seq < from || seq > to)
            continue;
        const Dictionary *data = dictionaryOf(props, "AdditionalData");
        std::string message;
        if (data != nullptr) {
            auto it = data->find("Message");
            if (it != data->end())
                message = it->second;
        }
        std::printf("%10u  %s  %-13s  %-13s  %-8s  %s\n", seq,
                    localTime(numberOf(props, "Timestamp"), "%Y-%m-%d %H:%M:%S").c_str(),
                    severityName(numberOf(props, "Severity")).c_str(),
                    categoryName(numberOf(props, "Category")).c_str(),
                    escaped(textOf(props, "MessageID")).c_str(), escaped(message).c_str());
    }
    return kExitOk;
}

void printProperty(const std::string &name, const PropertyValue &value)
{
    if (const uint64_t *n = std::get_if<uint64_t>(&value)) {
        std::printf("%s: %" PRIu64, name.c_str(), *n);
        if (name == "Timestamp")
            std::printf(" (%s)", localTime(*n, "%Y-%m-%d %H:%M:%S %z").c_str());
        else if (name == "Severity" && severityName(*n) != std::to_string(*n))
            std::printf(" (%s)", severityName(*n).c_str());
        else if (name == "Category" && categoryName(*n) != std::to_string(*n))
            std::printf(" (%s)", categoryName(*n).c_str());
        std::printf("\n");
    } else if (const std::string *s = std::get_if<std::string>(&value)) {
        std::printf("%s: %s\n", name.c_str(), escaped(*s).c_str());
    } else if (const Dictionary *d = std::get_if<Dictionary>(&value)) {
        std::printf("%s:\n", name.c_str());
        for (const auto &[k, v] : *d)
            std::printf("  %s: %s\n", escaped(k).c_str(), escaped(v).c_str());
    } else {
        std::printf("%s: (value of type %s)\n", name.c_str(),
                    escaped(std::get<Unsupported>(value).signature).c_str());
    }
}

int cmdShow(const Arguments &args)
{
    if (args.operands.size() != 1)
        return usage("show: one SEQ expected");
    uint32_t seq = 0;
    std::string problem;
    if (!numberOperand(args.operands[0], "SEQ", seq, problem))
        return usage("show: " + problem);
    BusPtr bus;
    if (!connectBus(bus))
        return kExitRefused;
    BusError error;
    sd_bus_message *raw = nullptr;
    int r = sd_bus_call_method(bus.get(), KQL_SERVICE_NAME, entryPath(seq).c_str(), kProperties,
                               "GetAll", error.get(), &raw, "s", KQL_ENTRY_INTERFACE);
    MessagePtr reply(raw);
    if (r < 0) {
        if (error.is(SD_BUS_ERROR_UNKNOWN_OBJECT) || error.is(SD_BUS_ERROR_UNKNOWN_INTERFACE) ||
            error.is(SD_BUS_ERROR_UNKNOWN_METHOD)) {
            std::fprintf(stderr, "kqllog: show: the log holds no event %u\n", seq);
            return kExitRefused;
        }
        return busFailure("show", r, error);
    }
    Properties props;
    if ((r = readProperties(reply.get(), props)) < 0)
        return badReply("show", r);
    if (props.empty()) {
        std::fprintf(stderr, "kqllog: show: the log holds no event %u\n", seq);
        return kExitRefused;
    }
    static const char *const kOrder[] = {"SeqNumber", "MessageID", "Timestamp", "Severity", "Category",
                                         "AgentID",   "Size",      "TlvCount",  "AdditionalData"};
    for (const char *name : kOrder) {
        auto it = props.find(name);
        if (it != props.end())
            printProperty(it->first, it->second);
    }
    for (const auto &[name, value] : props) {
        if (std::find_if(std::begin(kOrder), std::end(kOrder),
                         [&](const char *n) { return name == n; }) == std::end(kOrder))
            printProperty(name, value);
    }
    return kExitOk;
}

std::string currentUser()
{
    if (const passwd *pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name != nullptr)
        return pw->pw_name;
    return "root";
}

int cmdComment(const Arguments &args)
{
    if (args.operands.size() != 2)
        return usage("comment: SEQ and TEXT expected");
    uint32_t seq = 0;
    std::string problem;
    if (!numberOperand(args.operands[0], "SEQ", seq, problem))
        return usage("comment: " + problem);
    const std::string &text = args.operands[1];
    const std::string *userOption = args.value("user");
    const std::string user = userOption != nullptr ? *userOption : currentUser();
    // The limits the record builder applies to comments.
    uint32_t status = KQLOGSUPTValidateComment(text.c_str(), KQL_MAX_COMMENT_LEN);
    if (status != KQL_STATUS_SUCCESS)
        return refused("comment: TEXT", status);
    if ((status = KQLOGSUPTValidateComment(user.c_str(), KQL_MAX_USERINFO_LEN)) != KQL_STATUS_SUCCESS)
        return refused("comment: user", status);

    time_t now = std::time(nullptr);
    nlohmann::json value = nlohmann::json::array(
        {localTime(static_cast<uint64_t>(now), "%Y-%m-%dT%H:%M:%S%z"), user, text});
    const std::string json = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    ManagerCall call("comment");
    int32_t replyStatus = -1;
    if (int exit = call.run("SubmitKQLog", false, "qqquqqtsqa{ss}",
                            static_cast<uint16_t>(kCommandComment), uint16_t{0}, uint16_t{0}, seq,
                            uint16_t{0}, uint16_t{0}, uint64_t{0}, "", uint16_t{1}, 1, "Comment",
                            json.c_str());
        exit != kExitOk || (exit = call.read("i", &replyStatus)) != kExitOk)
        return exit;
    if (replyStatus != 0)
        return refused("comment", static_cast<uint32_t>(replyStatus));
    std::printf("comment on event %u queued\n", seq);
    return kExitOk;
}

int cmdExport(const Arguments &args)
{
    if (!args.operands.empty())
        return usage("export: no operands expected");
    ManagerCall call("export");
    const char *name = nullptr;
    if (int exit = call.run("ExportKQLog", true, "qb", static_cast<uint16_t>(args.has("cache-only") ? 1 : 0),
                            args.has("legacy") ? 1 : 0);
        exit != kExitOk || (exit = call.read("s", &name)) != kExitOk)
        return exit;
    if (name == nullptr || *name == '\0') {
        std::fprintf(stderr, "kqllog: export: the service named no export file (the export failed)\n");
        return kExitRefused;
    }
    std::printf("%s\n", escaped(name).c_str());
    return kExitOk;
}

int cmdSize(const Arguments &args)
{
    if (!args.operands.empty())
        return usage("size: no operands expected");
    ManagerCall call("size");
    uint32_t size = 0;
    if (int exit = call.run("GetKQLogFileSize", false, nullptr);
        exit != kExitOk || (exit = call.read("u", &size)) != kExitOk)
        return exit;
    std::printf("%u\n", size);
    return kExitOk;
}

int cmdClear(const Arguments &args)
{
    if (!args.operands.empty())
        return usage("clear: no operands expected");
    ManagerCall call("clear");
    int32_t status = -1;
    if (int exit = call.run("ClearKQLog", true, nullptr);
        exit != kExitOk || (exit = call.read("i", &status)) != kExitOk)
        return exit;
    if (status != 0)
        return refused("clear", static_cast<uint32_t>(status));
    std::printf("log cleared\n");
    return kExitOk;
}

int cmdRange(const Arguments &args)
{
    if (!args.operands.empty())
        return usage("range: no operands expected");
    BusPtr bus;
    if (!connectBus(bus))
        return kExitRefused;
    uint32_t values[2] = {0, 0};
    const char *names[2] = {"StartSeqNum", "EndSeqNum"};
    for (int i = 0; i < 2; i++) {
        BusError error;
        int r = sd_bus_get_property_trivial(bus.get(), KQL_SERVICE_NAME, KQL_MANAGER_PATH,
                                            KQL_MANAGER_INTERFACE, names[i], error.get(), 'u',
                                            &values[i]);
        if (r < 0)
            return busFailure("range", r, error);
    }
    std::printf("StartSeqNum=%u EndSeqNum=%u\n", values[0], values[1]);
    return kExitOk;
}

int cmdAlertMask(const Arguments &args)
{
    if (args.operands.size() != 3)
        return usage("alert-mask: MSGID CATEGORY SEVERITY expected");
    uint16_t category = 0;
    uint16_t severity = 0;
    std::string problem;
    if (!numberOperand(args.operands[1], "CATEGORY", category, problem) ||
        !numberOperand(args.operands[2], "SEVERITY", severity, problem))
        return usage("alert-mask: " + problem);
    ManagerCall call("alert-mask");
    int32_t status = -1;
    uint32_t mask = 0;
    if (int exit = call.run("GetAlertBitMask", false, "sqq", args.operands[0].c_str(), category, severity);
        exit != kExitOk || (exit = call.read("iu", &status, &mask)) != kExitOk)
        return exit;
    if (status != 0)
        return refused("alert-mask", static_cast<uint32_t>(status));
    std::printf("0x%08X\n", mask);
    return kExitOk;
}

int cmdJobs(const Arguments &args)
{
    if (args.operands.size() != 1)
        return usage("jobs: one JOBID expected");
    ManagerCall call("jobs");
    int32_t status = -1;
    uint32_t count = 0;
    if (int exit = call.run("GetHelvoraKQLFromJobId", false, "s", args.operands[0].c_str());
        exit != kExitOk || (exit = call.read("iu", &status, &count)) != kExitOk)
        return exit;
    if (status != 0) {
        const char *meaning = status == static_cast<int32_t>(KQL_DB_FAILED)     ? " (event database failure)"
                              : status == static_cast<int32_t>(KQL_DB_BAD_JOB_ID) ? " (empty job ID)"
                              : status == static_cast<int32_t>(KQL_DB_NO_MEMORY)  ? " (no memory)"
                                                                                : "";
        std::fprintf(stderr, "kqllog: jobs: status %" PRId32 "%s\n", status, meaning);
        return kExitRefused;
    }
    sd_bus_message *reply = call.reply();
    int r = sd_bus_message_enter_container(reply, 'a', "(ttsss)");
    if (r < 0)
        return badReply("jobs", r);
    uint64_t timestamp = 0;
    uint64_t seq = 0;
    const char *jobID = nullptr;
    const char *messageID = nullptr;
    const char *message = nullptr;
    while ((r = sd_bus_message_read(reply, "(ttsss)", &timestamp, &seq, &jobID, &messageID,
                                    &message)) > 0)
        std::printf("%10" PRIu64 "  %s  %s  %s  %s\n", seq,
                    localTime(timestamp, "%Y-%m-%d %H:%M:%S").c_str(), escaped(jobID).c_str(),
                    escaped(messageID).c_str(), escaped(message).c_str());
    if (r < 0)
        return badReply("jobs", r);
    return kExitOk;
}

// ---- watch ----

struct WatchState {
    uint64_t seen = 0;  // signals printed
};

// An item map a{sv} of texts and text lists, as "key=value" pairs.
int readItemMap(sd_bus_message *m, std::string &out)
{
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0)
        return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char *key = nullptr;
        char type = 0;
        const char *contents = nullptr;
        if ((r = sd_bus_message_read_basic(m, 's', &key)) < 0 ||
            (r = sd_bus_message_peek_type(m, &type, &contents)) < 0 ||
            (r = sd_bus_message_enter_container(m, 'v', contents)) < 0)
            return r;
        out += " " + escaped(key) + "=";
        if (std::strcmp(contents, "s") == 0) {
            const char *s = nullptr;
            if ((r = sd_bus_message_read_basic(m, 's', &s)) < 0)
                return r;
            out += quoted(s);
        } else if (std::strcmp(contents, "as") == 0) {
            if ((r = sd_bus_message_enter_container(m, 'a', "s")) < 0)
                return r;
            out += "[";
            const char *s = nullptr;
            bool first = true;
            while ((r = sd_bus_message_read_basic(m, 's', &s)) > 0) {
                out += (first ? "" : ",") + quoted(s);
                first = false;
            }
            if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
                return r;
            out += "]";
        } else {
            out += "(" + escaped(contents) + ")";
            if ((r = sd_bus_message_skip(m, contents)) < 0)
                return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0 || (r = sd_bus_message_exit_container(m)) < 0)
            return r;
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

// The header fields the event and comment signals share, from size on.
int readSignalHeader(sd_bus_message *m, std::string &out)
{
    uint16_t size = 0, category = 0, agent = 0, severity = 0;
    uint32_t seq = 0;
    uint64_t timestamp = 0;
    const char *messageID = nullptr;
    int r = sd_bus_message_read(m, "qquqqts", &size, &category, &seq, &agent, &severity, &timestamp,
                                &messageID);
    if (r < 0)
        return r;
    char text[160];
    std::snprintf(text, sizeof text, " seq=%u msgid=%s severity=%u category=%u agent=%u", seq,
                  escaped(messageID).c_str(), severity, category, agent);
    out += text;
    out += " time=" + localTime(timestamp, "%Y-%m-%dT%H:%M:%S%z");
    return readItemMap(m, out);
}

int onSignal(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    auto *state = static_cast<WatchState *>(userdata);
    const char *member = sd_bus_message_get_member(m);
    std::string line = member != nullptr ? member : "?";
    int r;
    if (sd_bus_message_is_signal(m, KQL_MANAGER_INTERFACE, "KQLEntryEventAdded")) {
        uint16_t actions = 0, eventID = 0;
        uint64_t timezone = 0;
        if ((r = sd_bus_message_read(m, "qqt", &actions, &eventID, &timezone)) >= 0) {
            char text[96];
            std::snprintf(text, sizeof text, " actions=0x%04X eventid=%u", actions, eventID);
            line += text;
            r = readSignalHeader(m, line);
        }
    } else if (sd_bus_message_is_signal(m, KQL_MANAGER_INTERFACE, "KQLEntryEventCommentAdded")) {
        r = readSignalHeader(m, line);
    } else {
        uint32_t archive = 0;
        r = sd_bus_message_read(m, "u", &archive);
        line += " archive=" + std::to_string(archive);
    }
    if (r < 0) {
        std::fprintf(stderr, "kqllog: watch: unreadable %s signal: %s\n", escaped(line).c_str(),
                     std::strerror(-r));
        return 0;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    state->seen++;
    return 0;
}

int cmdWatch(const Arguments &args)
{
    if (!args.operands.empty())
        return usage("watch: no operands expected");
    uint64_t count = 0;
    std::string problem;
    if (!numberOption(args, "count", count, problem))
        return usage("watch: " + problem);

    // SIGINT and SIGTERM are taken only while waiting, so none is missed
    // between a check and the wait.
    sigset_t stopSignals;
    sigset_t waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    static volatile sig_atomic_t stop = 0;
    struct sigaction action {};
    action.sa_handler = [](int) { stop = 1; };
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    BusPtr bus;
    if (!connectBus(bus))
        return kExitRefused;
    WatchState state;
    for (const char *member : {"KQLEntryEventAdded", "KQLEntryEventCommentAdded", "KQLEventArchiveAdded"}) {
        int r = sd_bus_match_signal(bus.get(), nullptr, nullptr, KQL_MANAGER_PATH, KQL_MANAGER_INTERFACE,
                                    member, onSignal, &state);
        if (r < 0) {
            std::fprintf(stderr, "kqllog: watch: cannot subscribe to %s: %s\n", member, std::strerror(-r));
            return kExitRefused;
        }
    }
    std::fprintf(stderr, "kqllog: watching the signals of %s\n", KQL_MANAGER_PATH);
    while (stop == 0 && (count == 0 || state.seen < count)) {
        int r = sd_bus_process(bus.get(), nullptr);
        if (r < 0) {
            std::fprintf(stderr, "kqllog: watch: %s\n", std::strerror(-r));
            return kExitRefused;
        }
        if (r > 0)
            continue;
        pollfd p{};
        p.fd = sd_bus_get_fd(bus.get());
        p.events = static_cast<short>(sd_bus_get_events(bus.get()));
        uint64_t until = 0;
        timespec wait{};
        timespec *timeout = nullptr;
        if (sd_bus_get_timeout(bus.get(), &until) > 0 && until != UINT64_MAX) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
            uint64_t left = until > nowUsec ? until - nowUsec : 0;
            wait.tv_sec = static_cast<time_t>(left / 1000000);
            wait.tv_nsec = static_cast<long>(left % 1000000 * 1000);
            timeout = &wait;
        }
        if (ppoll(&p, 1, timeout, &waitMask) < 0 && errno != EINTR) {
            std::fprintf(stderr, "kqllog: watch: %s\n", std::strerror(errno));
            return kExitRefused;
        }
    }
    return kExitOk;
}

struct Command {
    const char *name;
    int (*run)(const Arguments &);
    std::vector<OptionDef> options;
};

int run(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const std::string name = argv[1];
    if (name == "-h" || name == "--help" || name == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (name == "--version") {
        kqltools::printVersion("kqllog");
        return kExitOk;
    }
    static const Command kCommands[] = {
        {"submit", cmdSubmit,
         {{"agent", true}, {"category", true}, {"severity", true}, {"message", true}, {"fqdd", true},
          {"arg", true}}},
        {"list", cmdList, {{"from", true}, {"to", true}}},
        {"show", cmdShow, {}},
        {"comment", cmdComment, {{"user", true}}},
        {"export", cmdExport, {{"cache-only", false}, {"legacy", false}}},
        {"size", cmdSize, {}},
        {"clear", cmdClear, {}},
        {"range", cmdRange, {}},
        {"alert-mask", cmdAlertMask, {}},
        {"jobs", cmdJobs, {}},
        {"watch", cmdWatch, {{"count", true}}},
    };
    for (const Command &command : kCommands) {
        if (name != command.name)
            continue;
        Arguments args;
        std::string problem;
        if (!parseArguments(argc - 2, argv + 2, command.options, args, problem))
            return usage(name + ": " + problem);
        return command.run(args);
    }
    return usage("unknown command " + name);
}

}  // namespace

int main(int argc, char **argv)
{
    return kqltools::runTool("kqllog", run, argc, argv, kExitRefused);
}
