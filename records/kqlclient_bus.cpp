// Submission over the system bus: the record is built and validated here,
// turned into the arguments of the manager's SubmitKQLog method and sent on
// the calling thread's default system-bus connection.
#include <systemd/sd-bus.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbus/kqlserviceloop.h"
#include "platform/dlog.h"
#include "platform/sm.h"
#include "records/kqlclient.h"

namespace {

// Caps the pairs sent with one record. Items that pairOf leaves out do not count, so only a 65th
// item that could be sent triggers the cut in itemPairs.
constexpr size_t kMaxPairs = 64;
// Size in bytes of the stack buffer in pairOf that raw event data is rendered into.
constexpr uint32_t kRawTextMax = 1024;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Text ends at the first NUL or at length, whichever comes first, so an item need not carry a
// terminator. The bytes a, b, NUL, c with length 4 give "ab"; length 0 gives an empty string.
std::string textOf(const uint8_t *value, uint16_t length)
{
    const void *nul = std::memchr(value, '\0', length);
    size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - value) : length;
    return std::string(reinterpret_cast<const char *>(value), n);
}

void appendJsonEscaped(std::string &out, const char *begin, const char *end)
{
    for (const char *p = begin; p < end; p++) {
        // The conversion to unsigned matters where char is signed: a UTF-8 byte such as 0xC3 would
        // otherwise be negative, pass the test below 0x20 and be written as an escape.
        unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
}

// The arguments, read one after another until the end or an empty one.
std::string argumentsJson(const uint8_t *value, uint16_t length)
{
    // The bytes a, NUL, b, NUL give ["a","b"]. A value that is empty or starts with a NUL gives
    // [], so the result is a complete JSON array in either case.
    std::string json = "[";
    const char *p = reinterpret_cast<const char *>(value);
    const char *end = p + length;
    bool first = true;
    while (p < end && *p != '\0') {
        const char *stop = static_cast<const char *>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
        // A last argument without its NUL runs to the end of the value; the step past stop then
        // ends the loop.
        if (stop == nullptr)
            stop = end;
        if (!first)
            json += ",";
        json += "\"";
        appendJsonEscaped(json, p, stop);
        json += "\"";
        first = false;
        p = stop + 1;
    }
    return json + "]";
}

// The comment text: the part after the user information.
bool commentText(const uint8_t *value, uint16_t length, std::string &out)
{
    // The first 8 bytes come before the texts and are not sent. A value that has nothing after
    // them is refused, which also keeps the subtraction below from wrapping.
    if (length <= 8)
        return false;
    const char *texts = reinterpret_cast<const char *>(value) + 8;
    size_t left = length - 8u;
    const char *userEnd = static_cast<const char *>(std::memchr(texts, '\0', left));
    // Without a NUL after the user information there is no place where the comment could start, so
    // the item is left out. KQLDecodeComment differs here: it accepts such a value and returns an
    // empty comment.
    if (userEnd == nullptr)
        return false;
    // The length passed on is what remains after the user information and its NUL. With 8 leading
    // bytes and then "bob", NUL, "hi", NUL, left is 7, the user part takes 4, and textOf reads the
    // last 3 bytes as "hi".
    out = textOf(reinterpret_cast<const uint8_t *>(userEnd + 1),
                 static_cast<uint16_t>(left - static_cast<size_t>(userEnd + 1 - texts)));
    return true;
}

// The name/value pair of one item; false when the item is not sent.
bool pairOf(uint16_t tag, const uint8_t *value, uint16_t length, std::pair<std::string, std::string> &pair)
{
    // The strings are the keys the service receives, and they do not all follow the tag names:
    // UserName is sent as "Username" and MessageArgs as "MessageArguments". Changing one changes
    // the bus interface, not just this function.
    switch (tag) {
    case TLV_TAG_KQL_Message: pair = {"Message", textOf(value, length)}; return true;
    case TLV_TAG_KQL_FQDD: pair = {"FQDD", textOf(value, length)}; return true;
    case TLV_TAG_KQL_ConfigResults: pair = {"ConfigResults", textOf(value, length)}; return true;
    case TLV_TAG_KQL_UserName: pair = {"Username", textOf(value, length)}; return true;
    case TLV_TAG_KQL_Ipaddress: pair = {"IPAddress", textOf(value, length)}; return true;
    case TLV_TAG_KQL_Component: pair = {"Component", textOf(value, length)}; return true;
    case TLV_TAG_KQL_Jobid: pair = {"JobID", textOf(value, length)}; return true;
    case TLV_TAG_KQL_MessageArgs: pair = {"MessageArguments", argumentsJson(value, length)}; return true;
    case TLV_TAG_KQL_Comment: {
        std::string text;
        if (!commentText(value, length, text))
            return false;
        pair = {"Comment", text};
        return true;
    }
    case TLV_TAG_KQL_RawEventData: {
        char rendered[kRawTextMax];
        // Goes in as the room in rendered and is read afterwards as the length of the text, so it
        // must be set again before another conversion.
        uint32_t size = sizeof rendered;
        if (SMXLTTypeValueToUTF8(value, length, SM_XLT_TYPE_BINARY, rendered, &size) != 0)
            return false;
        pair = {"RawEventData", std::string(rendered, size)};
        return true;
    }
    case TLV_TAG_KQL_PreviousSequenceOfLogs: {
        // Built from the full length instead of through textOf, because this value holds several
        // texts separated by NULs. appendArguments passes c_str(), which would end at the first
        // NUL, so each NUL becomes a semicolon: "a", NUL, "b", NUL is sent as "a;b;".
        std::string text(reinterpret_cast<const char *>(value), length);
        for (char &c : text)
            if (c == '\0')
                c = ';';
        pair = {"PreviousSequenceOfLogs", text};
        return true;
    }
    default:
        // An unlisted tag costs only its own item: itemPairs goes on with the next one and the
        // record is still submitted.
        KQLLOG(DLOG_RESULT, "KQLOGCMNSubmitEvent: Invalid Tag: %d", tag);
        return false;
    }
}

Pairs itemPairs(const KQLogEventHeader *record)
{
    // Pairs keep the order of the items in the record, and a tag that occurs twice gives two
    // pairs, since nothing here merges them.
    Pairs pairs;
    const auto *bytes = reinterpret_cast<const uint8_t *>(record);
    KQLItemIter it;
    KQLItemIterInit(&it, record);
    uint32_t offset = 0;
    while (KQLItemIterNext(&it, &offset)) {
        std::pair<std::string, std::string> pair;
        // The iterator has already moved on in the loop condition, so skipping an item here cannot
        // repeat it.
        if (!pairOf(KQLTlvTag(bytes + offset), KQLTlvValue(bytes + offset),
                    KQLTlvLength(bytes + offset), pair))
            continue;
        // Tested after pairOf, so a record with exactly 64 sendable items passes without the log
        // line, even if items that are not sent follow.
        if (pairs.size() >= kMaxPairs) {
            KQLLOG(DLOG_RESULT, "KQLOGCMNSubmitEvent: more than %zu items, the rest dropped",
                   kMaxPairs);
            break;
        }
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

struct BusDeleter {
    // Gives back one reference only. The default connection is shared within the thread, so other
    // holders of it keep it open.
    void operator()(sd_bus *bus) const { sd_bus_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message *m) const { sd_bus_message_unref(m); }
};

int appendArguments(sd_bus_message *call, const KQLogEventHeader *record, const Pairs &pairs)
{
    // One byte more than the field, so that an ID filling the whole field still has room for its
    // terminator.
    char messageID[KQL_MSGID_FIELD_LEN + 1];
    KQLRecCopyMessageID(record, messageID);
    // The types in the format string must match the arguments one for one, because sd-bus reads
    // them as variadic arguments and the compiler does not check them. With the array added below,
    // the method's input signature is qqquqqtsqa{ss}; a change here must be made in the service
    // too. The last number is the record's own item count, not pairs.size(), so it can be larger
    // than the array when items were left out.
    int r = sd_bus_message_append(call, "qqquqqtsq", uint16_t{0}, KQLRecSize(record),
                                  KQLRecCategory(record), KQLRecSeqNumber(record),
                                  KQLRecAgentID(record), KQLRecSeverity(record),
                                  static_cast<uint64_t>(KQLRecTimestamp(record)), messageID,
                                  static_cast<uint16_t>(KQLRecTlvCount(record)));
    // From here on each step runs only while r is not negative, so the first failure skips the
    // rest and is what the caller gets.
    if (r >= 0)
        r = sd_bus_message_open_container(call, 'a', "{ss}");
    for (size_t i = 0; r >= 0 && i < pairs.size(); i++)
        r = sd_bus_message_append(call, "{ss}", pairs[i].first.c_str(), pairs[i].second.c_str());
    if (r >= 0)
        r = sd_bus_message_close_container(call);
    return r;
}

// The answer of a submission: SubmitKQLog's status, or SubmitKQLogDurable's
// status and number.
struct Answer {
    // Starts as a failure, so an answer that was never read cannot pass for the service's success
    // status, 0.
    int32_t status = -1;
    uint32_t eventSeqNumber = 0;
};

// Calls member with the record's arguments; -1 for every bus failure.
uint32_t callSubmit(const char *member, const KQLogEventHeader *record, const Pairs &pairs,
                    uint64_t timeoutUsec, Answer &answer)
{
    // The return value tells whether the exchange over the bus worked; what the service decided is
    // in answer. A refused record therefore still returns KQL_STATUS_SUCCESS here, and callers
    // must look at answer.status as well.
    sd_bus *rawBus = nullptr;
    int r = sd_bus_default_system(&rawBus);
    if (r < 0) {
        KQLLOG(DLOG_RESULT, "KQLOGCMNSubmitEvent: Failed to connect to system bus: %s", std::strerror(-r));
        return KQL_STATUS_FAILURE;
    }
    // Owned from here on, so every return below drops the reference. The call and the reply are
    // declared later and are therefore released before the bus.
    std::unique_ptr<sd_bus, BusDeleter> bus(rawBus);
    sd_bus_message *rawCall = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &rawCall, KQL_SERVICE_NAME, KQL_MANAGER_PATH,
                                       KQL_MANAGER_INTERFACE, member) < 0) {
        KQLLOG(DLOG_RESULT, "KQLOGCMNSubmitEvent: cannot create the method call");
        // Has a status of its own, unlike the other bus failures in this function, which return
        // KQL_STATUS_FAILURE.
        return KQL_STATUS_CALL_NOT_CREATED;
    }
    std::unique_ptr<sd_bus_message, MessageDeleter> call(rawCall);
    if (appendArguments(call.get(), record, pairs) < 0) {
        KQLLOG(DLOG_RESULT, "KQLOGCMNSubmitEvent: cannot append the arguments");
        return KQL_STATUS_FAILURE;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *rawReply = nullptr;
    // Blocks until the reply, an error or the time-out. A timeoutUsec of 0 selects sd-bus's
    // default time-out, which is what KQLOGCMNSubmitEvent uses.
    r = sd_bus_call(bus.get(), call.get(), timeoutUsec, &error, &rawReply);
    // On failure rawReply stays null, and unique_ptr does not run its deleter on a null pointer.
    std::unique_ptr<sd_bus_message, MessageDeleter> reply(rawReply);
    if (r < 0) {
        // The error text must be logged before sd_bus_error_free, which releases it. The errno
        // text stands in when the error carries no message.
        KQLLOG(DLOG_RESULT, "KQLOGCMNSubmitEvent: %s failed: %s", member,
               error.message != nullptr ? error.message : std::strerror(-r));
        sd_bus_error_free(&error);
        return KQL_STATUS_FAILURE;
    }
    // The member name decides the shape of the reply: "iu" for SubmitKQLogDurable, "i" for any
    // other. A new member with another reply type needs its own case here.
    const bool durable = std::strcmp(member, "SubmitKQLogDurable") == 0;
    r = durable ? sd_bus_message_read(reply.get(), "iu", &answer.status, &answer.eventSeqNumber)
                : sd_bus_message_read(reply.get(), "i", &answer.status);
    if (r < 0) {
        KQLLOG(DLOG_RESULT, "KQLOGCMNSubmitEvent: the answer of %s cannot be read", member);
        return KQL_STATUS_FAILURE;
    }
    if (answer.status != 0)
        KQLLOG(DLOG_RESULT, "KQLOGCMNSubmitEvent: the service replied %d", answer.status);
    return KQL_STATUS_SUCCESS;
}

// The record of a client submission in buffer; the builder's status.
uint32_t buildClientRecord(std::unique_ptr<uint8_t[]> &buffer, uint16_t agentID,
                           uint16_t category, uint16_t severity, const char *messageID,
                           const char *message, const char *fqdd, const TLVList *list)
{
    // The nothrow form yields null when memory runs out, which becomes a status code for the C
    // callers instead of an exception.
    buffer.reset(new (std::nothrow) uint8_t[KQL_CLIENT_BUF_SIZE]);
    if (!buffer) {
        KQLLOG(DLOG_ERROR, "KQLOGCMNSubmitEvent: failed to allocate the record");
        return KQL_STATUS_NO_MEMORY;
    }
    auto *record = reinterpret_cast<KQLogEventHeader *>(buffer.get());
    uint32_t status = KQLOGSUPTCreateEvent(agentID, category, severity, messageID, message, fqdd,
                                           list, record, KQL_CLIENT_BUF_SIZE);
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_RESULT, "KQLOGCMNSubmitEvent: KQLOGSUPTCreateEvent returned %u", status);
    return status;
}

// Builds the record and calls member with it; the status of the builder or
// of the call, and the service's answer.
uint32_t submitOverBus(const char *member, uint16_t agentID, uint16_t category, uint16_t severity,
                       const char *messageID, const char *message, const char *fqdd,
                       const TLVList *list, uint64_t timeoutUsec, Answer &answer)
{
    // Owns the record's memory until the call has returned; record below is only a view into it.
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t status = buildClientRecord(buffer, agentID, category, severity, messageID, message,
                                        fqdd, list);
    // The buffer's contents are read only after the builder succeeded, since new leaves the bytes
    // uninitialised.
    if (status != KQL_STATUS_SUCCESS)
        return status;
    const auto *record = reinterpret_cast<const KQLogEventHeader *>(buffer.get());
    return callSubmit(member, record, itemPairs(record), timeoutUsec, answer);
}

}  // namespace

extern "C" uint32_t KQLOGCMNSubmitEvent(uint16_t agentID, uint16_t category, uint16_t severity,
                                        const char *messageID, const char *message,
                                        const char *fqdd, const TLVList *list)
{
    Answer answer;
    uint32_t status = submitOverBus("SubmitKQLog", agentID, category, severity, messageID, message,
                                    fqdd, list, 0, answer);
    if (status != KQL_STATUS_SUCCESS)
        return status;
    // Folds every non-zero status of the service into KQL_STATUS_FAILURE. A caller that needs the
    // exact number has to use the durable variant, which passes it through.
    return answer.status == 0 ? KQL_STATUS_SUCCESS : KQL_STATUS_FAILURE;
}

extern "C" uint32_t KQLOGCMNSubmitEventDurable(uint16_t agentID, uint16_t category,
                                               uint16_t severity, const char *messageID,
                                               const char *message, const char *fqdd,
                                               const TLVList *list, uint64_t timeoutUsec,
                                               uint32_t *eventSeqNumber)
{
    // Cleared first, so each failure path leaves 0 instead of the caller's old value. The pointer
    // may be null when the number is not wanted.
    if (eventSeqNumber != nullptr)
        *eventSeqNumber = 0;
    Answer answer;
    uint32_t status = submitOverBus("SubmitKQLogDurable", agentID, category, severity, messageID,
                                    message, fqdd, list, timeoutUsec, answer);
    if (status != KQL_STATUS_SUCCESS)
        return status;
    if (answer.status == 0 && eventSeqNumber != nullptr)
        *eventSeqNumber = answer.eventSeqNumber;
    // The service's status is returned as it came, converted to unsigned: -1 reads as 0xFFFFFFFF.
    return static_cast<uint32_t>(answer.status);
}

extern "C" uint32_t AddEventsToKQLVAWithMsgArg(const char *messageID, const char *message,
                                               TLVList *list, ...)
{
    std::vector<const char *> args;
    va_list ap;
    va_start(ap, list);
    // The caller must end the arguments with a null char pointer, even when there are none;
    // without it the loop reads beyond what was passed.
    while (const char *arg = va_arg(ap, const char *))
        args.push_back(arg);
    va_end(ap);

    if (!args.empty()) {
        // A null list is accepted only when there are no arguments, because the packed arguments
        // travel as an item of that list.
        if (list == nullptr) {
            KQLLOG(DLOG_ERROR, "AddEventsToKQLVAWithMsgArg: arguments need an item list");
            return KQL_STATUS_FAILURE;
        }
        size_t total = 0;
        for (const char *arg : args)
            total += std::strlen(arg) + 1;
        // The item length is 16 bits wide, so the buffer may not exceed 65535 bytes. "ab" and "c"
        // count 3 + 2 = 5 and reserve 10; the largest total that passes is 32767.
        if (2 * total > 0xFFFF)
            return KQL_STATUS_FAILURE;
        std::vector<uint8_t> buffer(2 * total);
        uint32_t size = static_cast<uint32_t>(buffer.size());
        // size holds the capacity on entry and is then used as the packed length. The order of the
        // two calls matters: the item is added only if packing succeeded.
        if (KQLOGSUPTBuildMsgArgsBuffer(args.data(), static_cast<uint32_t>(args.size()),
                                        buffer.data(), &size) != KQL_STATUS_SUCCESS ||
            KQLOGSUPTAddTLVToList(TLV_TAG_KQL_MessageArgs, static_cast<uint16_t>(size),
                                  buffer.data(), list) != KQL_STATUS_SUCCESS) {
            KQLLOG(DLOG_ERROR, "AddEventsToKQLVAWithMsgArg: cannot pack the arguments");
            return KQL_STATUS_FAILURE;
        }
    }
    // Sent with agent ID 4, category 5, severity 3 and the FQDD "N/A"; callers of this function
    // cannot choose them.
    uint32_t status = KQLOGCMNSubmitEvent(4, 5, 3, messageID, message, "N/A", list);
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_RESULT, "AddEventsToKQLVAWithMsgArg: KQLOGCMNSubmitEvent returned %u", status);
    return status;
}
