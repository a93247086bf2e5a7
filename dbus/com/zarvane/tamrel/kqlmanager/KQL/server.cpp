// Server binding of "com.zarvane.tamrel.kqlmanager.KQL" on sd-bus: the
// method, signal and property table, the method callbacks that read the
// arguments, call the handler and reply, the property accessors and the
// signal emitters. No exception leaves a callback into the bus library.
#include "dbus/com/zarvane/tamrel/kqlmanager/KQL/server.hpp"

#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/dlog.h"

namespace sdbusplus::server::com::zarvane::tamrel::kqlmanager {

namespace {

// Puts the lines logged here under the module of the generated bus code.
#define GENLOG(level, ...) dlog_printf((level), DLOG_MODULE_DBUS_GEN, __VA_ARGS__)

// These names must match the property entries of kVtable, as sd-bus looks them up there when it
// announces a change.
constexpr const char *kStartSeqNum = "StartSeqNum";
constexpr const char *kEndSeqNum = "EndSeqNum";

// Sets the error of a failed method call from the exception that ended it.
int setFailure(const char *member, std::exception_ptr failure, sd_bus_error *error)
{
    // Rethrowing lets the catch clauses sort the failure by type. A bus error keeps its own D-Bus
    // name, or the generic failed name if it has none; other exceptions get the generic name with
    // their text.
    try {
        std::rethrow_exception(failure);
    } catch (const kqlbus::Error &e) {
        GENLOG(DLOG_ERROR, "%s.%s: %s", KQL::interface, member, e.what());
        const char *name = e.name().empty() ? SD_BUS_ERROR_FAILED : e.name().c_str();
        // sd_bus_error_set returns a negative errno for the error it sets, so a callback can
        // return this value directly and sd-bus sends the error to the caller.
        return sd_bus_error_set(error, name, e.description().c_str());
    } catch (const std::exception &e) {
        GENLOG(DLOG_ERROR, "%s.%s: %s", KQL::interface, member, e.what());
        return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, e.what());
    } catch (...) {
        GENLOG(DLOG_ERROR, "%s.%s: unknown exception", KQL::interface, member);
        return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "unknown exception");
    }
}

// Runs one method callback; a failure becomes the error reply of the call.
template <typename Body>
int guarded(const char *member, sd_bus_error *error, Body &&body)
{
    try {
        // The body's own result goes back to sd-bus unchanged; only an exception takes the path
        // through setFailure.
        return body();
    } catch (...) {
        return setFailure(member, std::current_exception(), error);
    }
}

// Runs the callback of a method that may answer later. A failure while the
// reply is still unanswered here becomes its error reply.
template <typename Body>
int deferred(sd_bus_message *m, Body &&body)
{
    // Holds the call for the body, which may answer it, or move it elsewhere to be answered after
    // this callback has returned. If the body does neither, the destructor of reply answers with
    // an error.
    DeferredReply reply(m);
    try {
        body(reply);
    } catch (...) {
        // Still pending means that nobody has answered or taken the call, so the error can go to
        // the caller. Otherwise the reply belongs to someone else or is already sent, and a second
        // one would be wrong; the failure is only logged.
        if (reply.pending())
            reply.failure(std::current_exception());
        else
            GENLOG(DLOG_ERROR, "%s.%s: failure after the call was taken over", KQL::interface,
                   sd_bus_message_get_member(m));
    }
    // A positive value tells sd-bus that the call is handled, on failure too, because the reply
    // object carries the error rather than the callback's error argument.
    return 1;
}

// The pointer is the one the constructor registered with the vtable, so a KQL object must stay at
// its address while that registration lasts.
KQL &self(void *userdata)
{
    return *static_cast<KQL *>(userdata);
}

// The text sd-bus returns lies inside the message, so it is copied and may outlive the call. When
// the read yields no value, the pointer stays null and the result is an empty string.
std::string readString(sd_bus_message *m)
{
    const char *text = nullptr;
    kqlbus::check(sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &text),
                  "sd_bus_message_read_basic");
    return text != nullptr ? text : "";
}


// Creates an empty reply tied to the call. The caller must append values in the order of the
// method's result signature before sending it.
kqlbus::Message newReply(sd_bus_message *call)
{
    kqlbus::Message reply;
    kqlbus::check(sd_bus_message_new_method_return(call, reply.out()),
                  "sd_bus_message_new_method_return");
    return reply;
}

int sendReply(kqlbus::Message &reply)
{
    // With a null bus, sd-bus sends on the connection the message itself belongs to, so the
    // callbacks need no bus pointer.
    return kqlbus::check(sd_bus_send(nullptr, reply.get(), nullptr), "sd_bus_send");
}

void appendText(sd_bus_message *m, const std::string &text)
{
    kqlbus::check(kqlbus::appendText(m, text), "sd_bus_message_append");
}

// sd-bus reads as many bytes from the address as the type code says, so T must have exactly that
// width: 'q' needs a 16-bit value, 'u' and 'i' 32 bits, 't' 64 bits. The compiler does not check
// the pairing. Strings go through appendText instead, because sd-bus expects the text pointer
// itself for them.
template <typename T>
void appendBasic(sd_bus_message *m, char type, T value)
{
    kqlbus::check(sd_bus_message_append_basic(m, type, &value), "sd_bus_message_append_basic");
}

// Writes the map as a{sv}. Each entry is a dict entry holding the name and a variant, and the
// variant holds either one string or an array of strings. An empty map still writes an empty
// array, which the signature requires. Containers must be closed in the reverse order of opening.
void appendItemMap(sd_bus_message *m, const KQLItemMap &items)
{
    kqlbus::check(sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}"),
                  "sd_bus_message_open_container");
    for (const auto &[name, value] : items) {
        kqlbus::check(sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv"),
                      "sd_bus_message_open_container");
        appendText(m, name);
        if (const auto *text = std::get_if<std::string>(&value)) {
            kqlbus::check(sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, "s"),
                          "sd_bus_message_open_container");
            appendText(m, *text);
        } else {
            const auto &list = std::get<std::vector<std::string>>(value);
            // A variant states the signature of its content first, and the array inside is then
            // opened as a container of its own. A value of "FAN2" and "3000" thus becomes one
            // variant of type "as" with two strings.
            kqlbus::check(sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, "as"),
                          "sd_bus_message_open_container");
            kqlbus::check(sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "s"),
                          "sd_bus_message_open_container");
            for (const auto &piece : list)
                appendText(m, piece);
            kqlbus::check(sd_bus_message_close_container(m), "sd_bus_message_close_container");
        }
        // Both branches leave their variant open; this closes it, and the next call closes the
        // dict entry.
        kqlbus::check(sd_bus_message_close_container(m), "sd_bus_message_close_container");
        kqlbus::check(sd_bus_message_close_container(m), "sd_bus_message_close_container");
    }
    kqlbus::check(sd_bus_message_close_container(m), "sd_bus_message_close_container");
}

// The common part of the event signals, from `size` to the item map.
void appendEventFields(sd_bus_message *m, uint16_t size, uint16_t category, uint32_t seqNumber,
                       uint16_t agentID, uint16_t severity, uint64_t timestamp,
                       const std::string &messageID, const KQLItemMap &items)
{
    // The order is the wire format: it yields qquqqtsa{sv}, the whole signature of the comment
    // signals and the tail of the longer event signals. A change here must be matched in every
    // kVtable signal that ends this way.
    appendBasic(m, SD_BUS_TYPE_UINT16, size);
    appendBasic(m, SD_BUS_TYPE_UINT16, category);
    appendBasic(m, SD_BUS_TYPE_UINT32, seqNumber);
    appendBasic(m, SD_BUS_TYPE_UINT16, agentID);
    appendBasic(m, SD_BUS_TYPE_UINT16, severity);
    appendBasic(m, SD_BUS_TYPE_UINT64, timestamp);
    appendText(m, messageID);
    appendItemMap(m, items);
}

// --- method callbacks ---

// The arguments of SubmitKQLog and SubmitKQLogDurable.
struct SubmitArgs {
    // Members are grouped by type, not in wire order; readSubmitArgs sets the order in which they
    // are filled.
    uint16_t commandType = 0, size = 0, category = 0, agentID = 0, severity = 0, tlvCount = 0;
    uint32_t seqNumber = 0;
    uint64_t timestamp = 0;
    std::string messageID;
    KQL::AdditionalData data;
};

// Reads in the order of the vtable signature qqquqqtsqa{ss}: eight values in one call, then the
// item count, then the string map. Each read continues where the previous one stopped, so the
// steps cannot be swapped.
SubmitArgs readSubmitArgs(sd_bus_message *m)
{
    SubmitArgs a;
    const char *messageID = nullptr;
    kqlbus::check(sd_bus_message_read(m, "qqquqqts", &a.commandType, &a.size, &a.category,
                                      &a.seqNumber, &a.agentID, &a.severity, &a.timestamp,
                                      &messageID),
                  "sd_bus_message_read");
    // Copied because the text belongs to the message, while the handler may keep the arguments
    // after the callback ends.
    a.messageID = messageID != nullptr ? messageID : "";
    kqlbus::check(sd_bus_message_read_basic(m, SD_BUS_TYPE_UINT16, &a.tlvCount),
                  "sd_bus_message_read_basic");
    a.data = kqlbus::readStringMap(m);
    return a;
}

// The arguments are read inside the body, so a malformed message is answered with an error through
// the same path as a failing handler. The strings and the map are moved on, as the local copy is
// not used again.
int methodSubmitKQLog(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    return deferred(m, [&](DeferredReply &reply) {
        SubmitArgs a = readSubmitArgs(m);
        self(userdata).callSubmitKQLog(reply, a.commandType, a.size, a.category, a.seqNumber,
                                       a.agentID, a.severity, a.timestamp, std::move(a.messageID),
                                       a.tlvCount, std::move(a.data));
    });
}

// Takes the same arguments as SubmitKQLog, but its answer has two values, the status and an event
// sequence number, so it has a call of its own on the reply.
int methodSubmitKQLogDurable(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    return deferred(m, [&](DeferredReply &reply) {
        SubmitArgs a = readSubmitArgs(m);
        self(userdata).callSubmitKQLogDurable(reply, a.commandType, a.size, a.category,
                                              a.seqNumber, a.agentID, a.severity, a.timestamp,
                                              std::move(a.messageID), a.tlvCount, std::move(a.data));
    });
}

// The text comes before the command type in the signature "sq" and has to be read first.
int methodSubmitKQLogXml(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    return deferred(m, [&](DeferredReply &reply) {
        std::string xml = readString(m);
        uint16_t commandType = 0;
        kqlbus::check(sd_bus_message_read_basic(m, SD_BUS_TYPE_UINT16, &commandType),
                      "sd_bus_message_read_basic");
        self(userdata).callSubmitKQLogXml(reply, std::move(xml), commandType);
    });
}

int methodClearKQLog(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    return deferred(m, [&](DeferredReply &reply) { self(userdata).callClearKQLog(reply); });
}

int methodExportKQLog(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    return deferred(m, [&](DeferredReply &reply) {
        uint16_t cacheOnly = 0;
        // sd-bus stores a D-Bus boolean as an int, so it is read into one; a C++ bool would be too
        // small for the write.
        int legacyXml = 0;
        kqlbus::check(sd_bus_message_read(m, "qb", &cacheOnly, &legacyXml), "sd_bus_message_read");
        self(userdata).callExportKQLog(reply, cacheOnly, legacyXml != 0);
    });
}

int methodGetHelvoraKQLFromJobId(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    return deferred(m, [&](DeferredReply &reply) {
        std::string jobID = readString(m);
        self(userdata).callGetHelvoraKQLFromJobId(reply, std::move(jobID));
    });
}

int methodGetKQLogFileSize(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    return deferred(m, [&](DeferredReply &reply) { self(userdata).callGetKQLogFileSize(reply); });
}

// Answers before it returns, unlike the callbacks built on deferred. The reply is created only
// after the handler has succeeded, so an exception from reading or handling becomes the error
// reply and no half-built reply goes out.
int methodGetAlertBitMask(sd_bus_message *m, void *userdata, sd_bus_error *error)
{
    return guarded("GetAlertBitMask", error, [&] {
        std::string messageID = readString(m);
        uint16_t category = 0, severity = 0;
        kqlbus::check(sd_bus_message_read(m, "qq", &category, &severity), "sd_bus_message_read");
        auto [status, mask] = self(userdata).getAlertBitMask(std::move(messageID), category, severity);
        auto reply = newReply(m);
        // Status first and mask second, as the result signature "iu" demands.
        appendBasic(reply.get(), SD_BUS_TYPE_INT32, status);
        appendBasic(reply.get(), SD_BUS_TYPE_UINT32, mask);
        return sendReply(reply);
    });
}

// Works as GetAlertBitMask does, with a single status as the result.
int methodTestSNMPTrap(sd_bus_message *m, void *userdata, sd_bus_error *error)
{
    return guarded("TestSNMPTrap", error, [&] {
        uint32_t index = 0;
        kqlbus::check(sd_bus_message_read_basic(m, SD_BUS_TYPE_UINT32, &index),
                      "sd_bus_message_read_basic");
        int32_t status = self(userdata).testSNMPTrap(index);
        auto reply = newReply(m);
        appendBasic(reply.get(), SD_BUS_TYPE_INT32, status);
        return sendReply(reply);
    });
}

// --- property getters ---

template <typename Get>
int getProperty(const char *property, sd_bus_message *reply, sd_bus_error *error, Get &&get)
{
    // The property's name stands in for the member in the log line. sd-bus has already opened the
    // variant around the value, so only the bare number is appended.
    return guarded(property, error, [&] {
        uint32_t value = get();
        return kqlbus::check(sd_bus_message_append_basic(reply, SD_BUS_TYPE_UINT32, &value),
                             "sd_bus_message_append_basic");
    });
}

// sd-bus calls this both for a client's read and while it builds a PropertiesChanged signal, so it
// must return the current value at either time.
int getStartSeqNum(sd_bus *, const char *, const char *, const char *property,
                   sd_bus_message *reply, void *userdata, sd_bus_error *error)
{
    return getProperty(property, reply, error, [&] { return self(userdata).startSeqNum(); });
}

int getEndSeqNum(sd_bus *, const char *, const char *, const char *property,
                 sd_bus_message *reply, void *userdata, sd_bus_error *error)
{
    return getProperty(property, reply, error, [&] { return self(userdata).endSeqNum(); });
}

// No argument names: introspection shows the signatures only. The methods
// without SD_BUS_VTABLE_UNPRIVILEGED answer privileged callers only.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SubmitKQLog", "qqquqqtsqa{ss}", "i", methodSubmitKQLog,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SubmitKQLogXml", "sq", "i", methodSubmitKQLogXml, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ClearKQLog", "", "i", methodClearKQLog, 0),
    SD_BUS_METHOD("ExportKQLog", "qb", "s", methodExportKQLog, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetHelvoraKQLFromJobId", "s", "iua(ttsss)", methodGetHelvoraKQLFromJobId,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetKQLogFileSize", "", "u", methodGetKQLogFileSize,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetAlertBitMask", "sqq", "iu", methodGetAlertBitMask, 0),
    SD_BUS_METHOD("TestSNMPTrap", "u", "i", methodTestSNMPTrap, 0),
    SD_BUS_METHOD("SubmitKQLogDurable", "qqquqqtsqa{ss}", "iu", methodSubmitKQLogDurable,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("KQLEntryEventAdded", "qqtqquqqtsa{sv}", 0),
    SD_BUS_SIGNAL("KQLEntryEventCommentAdded", "qquqqtsa{sv}", 0),
    SD_BUS_SIGNAL("KQLEventArchiveAdded", "u", 0),
    SD_BUS_SIGNAL("KQLEventPreviousSequenceLogsAdded", "qquqqtsa{sv}", 0),
    SD_BUS_SIGNAL("KQLEventPreHandling", "qqtqquqqtsa{sv}", 0),
    SD_BUS_SIGNAL("KQLEventSNMPTestTrap", "qqtqquqqtsa{sv}", 0),
    SD_BUS_PROPERTY("StartSeqNum", "u", getStartSeqNum, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("EndSeqNum", "u", getEndSeqNum, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

}  // namespace

// Registers the object under its path and interface with this as the userdata that self() casts
// back. The path is copied into path_ because later signals need it as well.
KQL::KQL(kqlbus::Bus &bus, const char *path) : bus_(bus.get()), path_(path)
{
    // Passing slot_ ties the registration to a handle held by the object; without a slot, sd-bus
    // would keep it for as long as the bus connection exists.
    kqlbus::check(sd_bus_add_object_vtable(bus_, slot_.out(), path_.c_str(), interface, kVtable,
                                           this),
                  "sd_bus_add_object_vtable");
}

KQL::~KQL() = default;

void KQL::callSubmitKQLog(DeferredReply &reply, uint16_t commandType, uint16_t size,
                          uint16_t category, uint32_t seqNumber, uint16_t agentID,
                          uint16_t severity, uint64_t timestamp, std::string messageID,
                          uint16_t tlvCount, AdditionalData additionalData)
{
    // The handler runs to its end before the reply is touched. If it throws, the call is still
    // pending and deferred turns the exception into the error reply. The other forwarding calls
    // below that run a handler follow the same order.
    reply.status(submitKQLog(commandType, size, category, seqNumber, agentID, severity, timestamp,
                             std::move(messageID), tlvCount, std::move(additionalData)));
}

void KQL::callSubmitKQLogXml(DeferredReply &reply, std::string xml, uint16_t commandType)
{
    reply.status(submitKQLogXml(std::move(xml), commandType));
}

void KQL::callSubmitKQLogDurable(DeferredReply &reply, uint16_t, uint16_t, uint16_t, uint32_t,
                                 uint16_t, uint16_t, uint64_t, std::string, uint16_t, AdditionalData)
{
    // Runs no handler and reads none of the arguments: the caller gets status -1 and sequence
    // number 0.
    reply.durable(-1, 0);
}

void KQL::callClearKQLog(DeferredReply &reply)
{
    reply.status(clearKQLog());
}

void KQL::callExportKQLog(DeferredReply &reply, uint16_t cacheOnly, bool legacyXml)
{
    reply.text(exportKQLog(cacheOnly, legacyXml));
}

void KQL::callGetHelvoraKQLFromJobId(DeferredReply &reply, std::string jobID)
{
    // The three-part result of the handler is passed on whole and split into D-Bus values by
    // helvora.
    reply.helvora(getHelvoraKQLFromJobId(std::move(jobID)));
}

void KQL::callGetKQLogFileSize(DeferredReply &reply)
{
    reply.size(getKQLogFileSize());
}

// sd-bus lends the call message for the length of the callback only. The extra reference keeps it
// valid for an answer sent later.
DeferredReply::DeferredReply(sd_bus_message *call) : call_(sd_bus_message_ref(call)) {}

// A call still waiting in the target is answered with an error before its place is taken, so
// overwriting a reply never leaves a caller without an answer. The self check keeps an assignment
// to itself from failing its own call.
DeferredReply &DeferredReply::operator=(DeferredReply &&other) noexcept
{
    if (this != &other) {
        if (pending())
            failure(std::make_exception_ptr(std::runtime_error("the call was not answered")));
        call_ = std::move(other.call_);
    }
    return *this;
}

DeferredReply::~DeferredReply()
{
    // The last chance to answer: a reply dropped on any path still gives the caller an error
    // instead of a timeout. An answered or moved-from object has nothing pending and sends
    // nothing.
    if (pending())
        failure(std::make_exception_ptr(std::runtime_error("the call was not answered")));
}

// Common path of the successful answers: creates the reply, lets build append the values, and
// sends it. Only the first answer to a call counts; later ones return at once.
template <typename Build>
void DeferredReply::answer(Build &&build)
{
    if (!pending())
        return;
    // Taking the call out first marks it as answered, whatever follows. A reply that then fails to
    // build or send is logged, and the destructor does not answer a second time.
    kqlbus::Message call = std::move(call_);
    try {
        auto reply = newReply(call.get());
        build(reply.get());
        sendReply(reply);
    } catch (const std::exception &e) {
        GENLOG(DLOG_ERROR, "%s.%s: reply not sent: %s", KQL::interface,
               sd_bus_message_get_member(call.get()), e.what());
    }
}

void DeferredReply::status(int32_t value)
{
    answer([&](sd_bus_message *r) { appendBasic(r, SD_BUS_TYPE_INT32, value); });
}

void DeferredReply::text(const std::string &value)
{
    answer([&](sd_bus_message *r) { appendText(r, value); });
}

void DeferredReply::size(uint32_t value)
{
    answer([&](sd_bus_message *r) { appendBasic(r, SD_BUS_TYPE_UINT32, value); });
}

// Writes iua(ttsss): the two leading numbers, then one struct per row. No rows give an empty
// array.
void DeferredReply::helvora(const KQL::HelvoraReply &value)
{
    answer([&](sd_bus_message *r) {
        appendBasic(r, SD_BUS_TYPE_INT32, std::get<0>(value));
        appendBasic(r, SD_BUS_TYPE_UINT32, std::get<1>(value));
        kqlbus::check(sd_bus_message_open_container(r, SD_BUS_TYPE_ARRAY, "(ttsss)"),
                      "sd_bus_message_open_container");
        for (const auto &row : std::get<2>(value)) {
            // The array is opened with the struct's signature in parentheses, but the struct
            // itself with its bare members, as sd-bus expects.
            kqlbus::check(sd_bus_message_open_container(r, SD_BUS_TYPE_STRUCT, "ttsss"),
                          "sd_bus_message_open_container");
            appendBasic(r, SD_BUS_TYPE_UINT64, std::get<0>(row));
            appendBasic(r, SD_BUS_TYPE_UINT64, std::get<1>(row));
            appendText(r, std::get<2>(row));
            appendText(r, std::get<3>(row));
            appendText(r, std::get<4>(row));
            kqlbus::check(sd_bus_message_close_container(r), "sd_bus_message_close_container");
        }
        kqlbus::check(sd_bus_message_close_container(r), "sd_bus_message_close_container");
    });
}

void DeferredReply::durable(int32_t status, uint32_t eventSeqNumber)
{
    // Both values go into one reply, in the order of "iu"; sending them apart is not possible, as
    // a call has a single answer.
    answer([&](sd_bus_message *r) {
        appendBasic(r, SD_BUS_TYPE_INT32, status);
        appendBasic(r, SD_BUS_TYPE_UINT32, eventSeqNumber);
    });
}

// Gives the bus name of the caller only while the call is pending. Once answered or moved away the
// result is empty, so code that needs the name must ask before it replies.
std::string DeferredReply::sender() const
{
    const char *name = pending() ? sd_bus_message_get_sender(call_.get()) : nullptr;
    return name != nullptr ? name : "";
}

// Answers with an error name of the caller's choice, where failure derives the name from an
// exception. The rule of one answer per call applies here too.
void DeferredReply::error(const char *name, const std::string &message)
{
    if (!pending())
        return;
    kqlbus::Message call = std::move(call_);
    kqlbus::ErrorHolder holder;
    // The result is not checked because this call returns a negative errno for the error it has
    // just set, even when all went well.
    sd_bus_error_set(holder.get(), name, message.c_str());
    int r = sd_bus_reply_method_error(call.get(), holder.get());
    if (r < 0)
        GENLOG(DLOG_ERROR, "%s.%s: error reply not sent: %s", KQL::interface,
               sd_bus_message_get_member(call.get()), std::strerror(-r));
}

// Turns an exception into the error reply, using the same mapping as the callbacks that answer at
// once. It is also what the destructor and the move assignment use for a call left unanswered.
void DeferredReply::failure(std::exception_ptr error)
{
    if (!pending())
        return;
    kqlbus::Message call = std::move(call_);
    // The name points into the message, so it stays valid only while the local call holds its
    // reference.
    const char *member = sd_bus_message_get_member(call.get());
    kqlbus::ErrorHolder holder;
    setFailure(member != nullptr ? member : "?", error, holder.get());
    int r = sd_bus_reply_method_error(call.get(), holder.get());
    if (r < 0)
        GENLOG(DLOG_ERROR, "%s.%s: error reply not sent: %s", KQL::interface,
               member != nullptr ? member : "?", std::strerror(-r));
}

uint32_t KQL::startSeqNum() const
{
    return startSeqNum_;
}

// Stores the value and announces it only when it differs: setting 10 over 10 does nothing, 11 over
// 10 emits one signal. With skipSignal the change is silent, and setting the same value again
// later does not announce it either.
uint32_t KQL::startSeqNum(uint32_t value, bool skipSignal)
{
    if (startSeqNum_ != value) {
        // Stored before the announcement, because sd-bus fetches the value through the property
        // getter while it builds the signal; the other order would announce the old number.
        startSeqNum_ = value;
        if (!skipSignal)
            propertyChanged(kStartSeqNum);
    }
    return startSeqNum_;
}

uint32_t KQL::startSeqNum(uint32_t value)
{
    return startSeqNum(value, false);
}

uint32_t KQL::endSeqNum() const
{
    return endSeqNum_;
}

// Follows the same rules as startSeqNum, including the store before the signal.
uint32_t KQL::endSeqNum(uint32_t value, bool skipSignal)
{
    if (endSeqNum_ != value) {
        endSeqNum_ = value;
        if (!skipSignal)
            propertyChanged(kEndSeqNum);
    }
    return endSeqNum_;
}

uint32_t KQL::endSeqNum(uint32_t value)
{
    return endSeqNum(value, false);
}

void KQL::propertyChanged(const char *property)
{
    // The list of names ends with a null pointer. A failure is logged and not thrown, so a setter
    // keeps its new value and returns normally even when the bus refuses the signal.
    int r = sd_bus_emit_properties_changed(bus_, path_.c_str(), interface, property, nullptr);
    if (r < 0)
        GENLOG(DLOG_ERROR, "%s: PropertiesChanged for %s failed: %s", interface, property,
               std::strerror(-r));
}

// Creates an empty signal for this object's path and interface. The values must be appended in the
// order the vtable gives for that member, then send passes it to the bus.
kqlbus::Message KQL::newSignal(const char *member)
{
    kqlbus::Message m;
    kqlbus::check(sd_bus_message_new_signal(bus_, m.out(), path_.c_str(), interface, member),
                  "sd_bus_message_new_signal");
    return m;
}

void KQL::send(kqlbus::Message &signal)
{
    // Checked, unlike the property announcement: a failed send reaches the code that asked for the
    // signal.
    kqlbus::check(sd_bus_send(bus_, signal.get(), nullptr), "sd_bus_send");
}

void KQL::kqlEntryEventAdded(uint16_t filterActions, uint16_t eventID, uint64_t timezone,
                             uint16_t size, uint16_t category, uint32_t seqNumber, uint16_t agentID,
                             uint16_t severity, uint64_t timestamp, const std::string &messageID,
                             const KQLItemMap &items)
{
    emitEvent("KQLEntryEventAdded", filterActions, eventID, timezone, size, category, seqNumber,
              agentID, severity, timestamp, messageID, items);
}

// Carries only the common event fields; the filter actions, event ID and time zone of the
// added-event signal are left out.
void KQL::kqlEntryEventCommentAdded(uint16_t size, uint16_t category, uint32_t seqNumber,
                                    uint16_t agentID, uint16_t severity, uint64_t timestamp,
                                    const std::string &messageID, const KQLItemMap &items)
{
    emitComment("KQLEntryEventCommentAdded", size, category, seqNumber, agentID, severity,
                timestamp, messageID, items);
}

void KQL::kqlEventArchiveAdded(uint32_t archiveNumber)
{
    auto m = newSignal("KQLEventArchiveAdded");
    appendBasic(m.get(), SD_BUS_TYPE_UINT32, archiveNumber);
    send(m);
}

// Has the same layout as the comment signal, hence the shared helper; only the member name tells
// the two apart.
void KQL::kqlEventPreviousSequenceLogsAdded(uint16_t size, uint16_t category, uint32_t seqNumber,
                                            uint16_t agentID, uint16_t severity,
                                            uint64_t timestamp, const std::string &messageID,
                                            const KQLItemMap &items)
{
    emitComment("KQLEventPreviousSequenceLogsAdded", size, category, seqNumber, agentID, severity,
                timestamp, messageID, items);
}

void KQL::kqlEventPreHandling(uint16_t filterActions, uint16_t eventID, uint64_t timezone,
                              uint16_t size, uint16_t category, uint32_t seqNumber,
                              uint16_t agentID, uint16_t severity, uint64_t timestamp,
                              const std::string &messageID, const KQLItemMap &items)
{
    emitEvent("KQLEventPreHandling", filterActions, eventID, timezone, size, category, seqNumber,
              agentID, severity, timestamp, messageID, items);
}

void KQL::kqlEventSNMPTestTrap(uint16_t filterActions, uint16_t eventID, uint64_t timezone,
                               uint16_t size, uint16_t category, uint32_t seqNumber,
                               uint16_t agentID, uint16_t severity, uint64_t timestamp,
                               const std::string &messageID, const KQLItemMap &items)
{
    emitEvent("KQLEventSNMPTestTrap", filterActions, eventID, timezone, size, category, seqNumber,
              agentID, severity, timestamp, messageID, items);
}

// Puts the filter actions, event ID and time zone ahead of the common fields, which gives qqt
// followed by qquqqtsa{sv}. The three signals sent this way must keep that one signature in
// kVtable.
void KQL::emitEvent(const char *member, uint16_t filterActions, uint16_t eventID,
                    uint64_t timezone, uint16_t size, uint16_t category, uint32_t seqNumber,
                    uint16_t agentID, uint16_t severity, uint64_t timestamp,
                    const std::string &messageID, const KQLItemMap &items)
{
    auto m = newSignal(member);
    appendBasic(m.get(), SD_BUS_TYPE_UINT16, filterActions);
    appendBasic(m.get(), SD_BUS_TYPE_UINT16, eventID);
    appendBasic(m.get(), SD_BUS_TYPE_UINT64, timezone);
    appendEventFields(m.get(), size, category, seqNumber, agentID, severity, timestamp, messageID,
                      items);
    send(m);
}

// Sends the common fields with nothing ahead of them, so the two signals that use it both have the
// signature qquqqtsa{sv}.
void KQL::emitComment(const char *member, uint16_t size, uint16_t category, uint32_t seqNumber,
                      uint16_t agentID, uint16_t severity, uint64_t timestamp,
                      const std::string &messageID, const KQLItemMap &items)
{
    auto m = newSignal(member);
    appendEventFields(m.get(), size, category, seqNumber, agentID, severity, timestamp, messageID,
                      items);
    send(m);
}

}  // namespace sdbusplus::server::com::zarvane::tamrel::kqlmanager
