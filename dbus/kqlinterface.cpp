// The manager's method handlers. They are called on the service-loop thread;
// the submissions queue (waiting for room when the queue is full), and the
// long calls run on the call worker and answer when done.
#include "dbus/kqlinterface.hpp"

#include <linux/capability.h>

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "archive/kqlexport.h"
#include "dbus/kqlentryinterface.hpp"
#include "dbus/kqlhandlers.h"
#include "dbus/kqlserviceloop.hpp"
#include "engine/ikqlglobals.h"
#include "engine/ikqlthreads.h"
#include "engine/kqlalertmask.hpp"
#include "platform/dlog.h"
#include "platform/kqlpaths.h"
#include "platform/onewaychannel.hpp"
#include "records/kqlogsupt.h"
#include "records/kqlstatus.h"
#include "side/kqleventdb.h"
#include "store/kqlappend.h"

namespace kqldbusmodel {

namespace {

// Result for failures found in this layer before the queue is reached: no memory, or XML that is
// empty or too long. Statuses from the record build and the queue are passed on as they are, only
// cast to signed.
constexpr int32_t kFailure = -1;

// The calling thread's record buffer of the service's size, or null. It is
// kept from call to call: a submission's record is copied into its queue
// command at once, and BuildEventHeaderFromEntry clears the buffer itself,
// so each call on the loop thread saves a 32 KiB allocation and its clearing.
uint8_t *recordBuffer()
{
    // One buffer per thread, so no lock is needed. A failed allocation leaves the pointer null and
    // the next call tries again. The caller gets a borrowed pointer: the next record built on the
    // same thread overwrites what it points to.
    thread_local std::unique_ptr<uint8_t[]> buffer;
    if (!buffer)
        buffer.reset(new (std::nothrow) uint8_t[KQL_EVENT_BUF_SIZE]);
    return buffer.get();
}

// Puts the command type in front of the payload in one block and inserts it. The block is freed on
// return, whatever the status. The payload may be a record or XML text; only the type tells them
// apart.
int32_t queueCommand(uint32_t commandType, const void *payload, uint32_t payloadLength)
{
    std::unique_ptr<uint8_t[]> command(new (std::nothrow) uint8_t[KQL_CMD_HDR_LEN + payloadLength]);
    if (!command) {
        KQLLOG(DLOG_ERROR, "KQLInterface: failed to allocate the queue command");
        return kFailure;
    }
    kql_put_u32(command.get(), commandType);
    std::memcpy(command.get() + KQL_CMD_HDR_LEN, payload, payloadLength);
    uint32_t status = HandleInsertEvent(command.get(), KQL_CMD_HDR_LEN + payloadLength);
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_PROGRESS, "KQLInterface: HandleInsertEvent() returned %u", status);
    return static_cast<int32_t>(status);
}

// The record of a submission, built from its fields into the thread's record
// buffer, which record then points to; the status of the build.
int32_t buildRecord(uint8_t *&record, uint16_t size, uint16_t category,
                    uint32_t seqNumber, uint16_t agentID, uint16_t severity, uint64_t timestamp,
                    std::string messageID, uint16_t tlvCount,
                    KQLInterface::AdditionalData additionalData)
{
    // The fields go through an entry object because BuildEventHeaderFromEntry makes its record
    // from one. A submission therefore gets the same conversion as any entry passed to that
    // function.
    KQLEntry_gen entry;
    entry.size(size);
    entry.category(category);
    entry.seqNumber(seqNumber);
    entry.agentID(agentID);
    entry.severity(severity);
    entry.timestamp(timestamp);
    entry.messageID(std::move(messageID));
    entry.tlvCount(tlvCount);
    entry.additionalData(std::move(additionalData));

    // Set before the checks, so record may be null or half built when the status is not 0. Callers
    // must test the status before they touch it.
    record = recordBuffer();
    if (!record) {
        KQLLOG(DLOG_ERROR, "KQLInterface::submitKQLog: Failed to allocate pLEH");
        return kFailure;
    }
    auto *header = reinterpret_cast<KQLogEventHeader *>(record);
    uint32_t status = BuildEventHeaderFromEntry(entry, header, KQL_EVENT_BUF_SIZE);
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "KQLInterface::submitKQLog: BuildEventHeaderFromEntry() returned failure %x",
               status);
        return static_cast<int32_t>(status);
    }
    return 0;
}

// The status of the XML size checks, 0 when the text may be queued.
int32_t checkXml(const std::string &xml)
{
    if (xml.empty()) {
        KQLLOG(DLOG_PROGRESS, "KQLInterface::submitKQLogXml: XmlData is empty");
        return kFailure;
    }
    // The terminating NUL is queued with the text and counts towards the limit: 32767 characters
    // make 32768 bytes and pass, 32768 characters are refused.
    if (xml.size() + 1 > KQL_SUBMIT_XML_MAX) {
        KQLLOG(DLOG_PROGRESS, "KQLInterface::submitKQLogXml: XML size %zu exceeds max %u",
               xml.size(), KQL_SUBMIT_XML_MAX);
        return kFailure;
    }
    return 0;
}

// Posted by the queue when it has room again.
int onQueueRoom(void *, void *, uint32_t)
{
    // The manager is looked up when the posted call runs, not when it is posted. During teardown
    // the service pointer is cleared before the object is destroyed, so a late call finds null and
    // does nothing.
    if (KQLInterface *manager = KQLServiceManager())
        manager->queueHasRoom();
    return 0;
}

// Posted by the call worker when a long call is done.
int onLongCallsDone(void *, void *, uint32_t)
{
    if (KQLInterface *manager = KQLServiceManager())
        manager->longCallsDone();
    return 0;
}

// Both workers are given this function. One posting serves either of them, because longCallsDone()
// asks both for finished calls. Going through the channel brings the answering back to the loop
// thread.
void postLongCallsDone()
{
    int32_t rc = OneWayChannel_Execute(onLongCallsDone, nullptr, 0, 0);
    if (rc != 0)
        KQLLOG(DLOG_PROGRESS, "KQLInterface: call completion not posted, rc=%d", rc);
}

}  // namespace

KQLInterface::KQLInterface(kqlbus::Bus &bus, const char *path)
    : KQLServer(bus, path), submitWait_(sd_bus_get_event(bus.get())),
      calls_("KQLInterface: long calls", postLongCallsDone),
      sizes_("KQLInterface: export sizes", postLongCallsDone),
      queries_("KQLInterface: job queries", postLongCallsDone)
{
    IKQLSetEventQRoomCallback(onQueueRoom);
}

KQLInterface::~KQLInterface()
{
    IKQLSetEventQRoomCallback(nullptr);
    // A clear still running resumes the held submissions when it is answered;
    // what is held after that is answered by the submission wait.
    calls_.stop();
    sizes_.stop();
    queries_.stop();
}

KQLCallWorker::Caller KQLInterface::callerOf(const DeferredReply &reply, bool runsWhenGone)
{
    KQLCallWorker::Caller caller;
    caller.connection = reply.sender();
    caller.runsWhenGone = runsWhenGone;
    auto known = privileged_.find(caller.connection);
    if (known != privileged_.end()) {
        caller.privileged = known->second;
        return caller;
    }
    // The check the bus library makes for the privileged methods.
    int r = sd_bus_query_sender_privilege(reply.call(), CAP_SYS_ADMIN);
    if (r < 0)
        KQLLOG(DLOG_PROGRESS, "KQLInterface: the privilege of %s is unknown (%s); taken as none",
               caller.connection.c_str(), std::strerror(-r));
    caller.privileged = r > 0;
    if (!caller.connection.empty())
        privileged_.emplace(caller.connection, caller.privileged);
    return caller;
}

void KQLInterface::connectionClosed(const std::string &connection)
{
    calls_.connectionClosed(connection);
    sizes_.connectionClosed(connection);
    queries_.connectionClosed(connection);
    privileged_.erase(connection);
}

// The direct form, which returns the status of the insertion itself. callSubmitKQLog() builds the
// same record but leaves the insertion and the answer to the submission wait.
int32_t KQLInterface::submitKQLog(uint16_t commandType, uint16_t size, uint16_t category,
                                  uint32_t seqNumber, uint16_t agentID, uint16_t severity,
                                  uint64_t timestamp, std::string messageID, uint16_t tlvCount,
                                  AdditionalData additionalData)
{
    KQLLOG(DLOG_TRACE, "KQLInterface::submitKQLog: Enter type %u seq %u", commandType, seqNumber);
    uint8_t *record = nullptr;
    int32_t status = buildRecord(record, size, category, seqNumber, agentID, severity, timestamp,
                                 std::move(messageID), tlvCount, std::move(additionalData));
    if (status != 0)
        return status;
    // Only the record itself is queued: whoever forwards a queued record
    // copies it into a full-size buffer first.
    const auto *header = reinterpret_cast<const KQLogEventHeader *>(record);
    return queueCommand(commandType, record, KQLRecSize(header));
}

int32_t KQLInterface::submitKQLogXml(std::string xml, uint16_t commandType)
{
    if (int32_t status = checkXml(xml); status != 0)
        return status;
    // The length includes the NUL that c_str() guarantees, so a text of 4 characters is queued as
    // 5 bytes.
    return queueCommand(commandType, xml.c_str(), static_cast<uint32_t>(xml.size() + 1));
}

// The queue command of a submission's arguments, or the status to answer.
int32_t KQLInterface::submissionCommand(std::vector<uint8_t> &command, uint16_t commandType,
                                        uint16_t size, uint16_t category, uint32_t seqNumber,
                                        uint16_t agentID, uint16_t severity, uint64_t timestamp,
                                        std::string messageID, uint16_t tlvCount,
                                        AdditionalData additionalData)
{
    KQLLOG(DLOG_TRACE, "KQLInterface::submitKQLog: Enter type %u seq %u", commandType, seqNumber);
    uint8_t *record = nullptr;
    int32_t status = buildRecord(record, size, category, seqNumber, agentID, severity, timestamp,
                                 std::move(messageID), tlvCount, std::move(additionalData));
    if (status != 0)
        return status;
    const auto *header = reinterpret_cast<const KQLogEventHeader *>(record);
    try {
        command = KQLQueueCommand(commandType, record, KQLRecSize(header));
    } catch (const std::bad_alloc &) {
        KQLLOG(DLOG_ERROR, "KQLInterface: failed to allocate the queue command");
        return kFailure;
    }
    return 0;
}

void KQLInterface::callSubmitKQLog(DeferredReply &reply, uint16_t commandType, uint16_t size,
                                   uint16_t category, uint32_t seqNumber, uint16_t agentID,
                                   uint16_t severity, uint64_t timestamp, std::string messageID,
                                   uint16_t tlvCount, AdditionalData additionalData)
{
    std::vector<uint8_t> command;
    int32_t status = submissionCommand(command, commandType, size, category, seqNumber, agentID,
                                       severity, timestamp, std::move(messageID), tlvCount,
                                       std::move(additionalData));
    if (status != 0)
        reply.status(status);
    else
        submitWait_.submit(std::move(reply), std::move(command));
}

void KQLInterface::callSubmitKQLogDurable(DeferredReply &reply, uint16_t commandType,
                                          uint16_t size, uint16_t category, uint32_t seqNumber,
                                          uint16_t agentID, uint16_t severity, uint64_t timestamp,
                                          std::string messageID, uint16_t tlvCount,
                                          AdditionalData additionalData)
{
    std::vector<uint8_t> command;
    int32_t status = submissionCommand(command, commandType, size, category, seqNumber, agentID,
                                       severity, timestamp, std::move(messageID), tlvCount,
                                       std::move(additionalData));
    if (status != 0)
        reply.durable(status, 0);
    else
        submitWait_.submitDurable(std::move(reply), std::move(command));
}

void KQLInterface::callSubmitKQLogXml(DeferredReply &reply, std::string xml, uint16_t commandType)
{
    if (int32_t status = checkXml(xml); status != 0) {
        reply.status(status);
        return;
    }
    std::vector<uint8_t> command;
    try {
        command = KQLQueueCommand(commandType, xml.c_str(), static_cast<uint32_t>(xml.size() + 1));
    } catch (const std::bad_alloc &) {
        KQLLOG(DLOG_ERROR, "KQLInterface: failed to allocate the queue command");
        reply.status(kFailure);
        return;
    }
    submitWait_.submit(std::move(reply), std::move(command));
}

void KQLInterface::callClearKQLog(DeferredReply &reply)
{
    // Submissions made after the clear are queued after it, as they were when
    // the clear ran on the loop.
    submitWait_.pause();
    // A clear is privileged (the bus library checked it) and runs even when
    // its caller has gone.
    KQLCallWorker::Caller caller{reply.sender(), true, true};
    const bool taken = calls_.start(reply, caller, [this]() -> KQLCallWorker::Finish {
        std::exception_ptr error;
        int32_t status = 0;
        try {
            status = clearKQLog();
        } catch (...) {
            error = std::current_exception();
        }
        return [this, status, error](DeferredReply &r) {
            if (error)
                r.failure(error);
            else
                r.status(status);
            submitWait_.resume();
        };
    });
    if (!taken)
        submitWait_.resume();
}

void KQLInterface::callExportKQLog(DeferredReply &reply, uint16_t cacheOnly, bool legacyXml)
{
    calls_.start(reply, callerOf(reply, false), [this, cacheOnly, legacyXml]() -> KQLCallWorker::Finish {
        std::string name = exportKQLog(cacheOnly, legacyXml);
        return [name = std::move(name)](DeferredReply &r) { r.text(name); };
    });
}

void KQLInterface::callGetHelvoraKQLFromJobId(DeferredReply &reply, std::string jobID)
{
    queries_.start(reply, callerOf(reply, false), [this, jobID = std::move(jobID)]() -> KQLCallWorker::Finish {
        HelvoraReply result = getHelvoraKQLFromJobId(jobID);
        return [result = std::move(result)](DeferredReply &r) { r.helvora(result); };
    });
}

void KQLInterface::callGetKQLogFileSize(DeferredReply &reply)
{
    sizes_.start(reply, callerOf(reply, false), [this]() -> KQLCallWorker::Finish {
        uint32_t size = getKQLogFileSize();
        return [size](DeferredReply &r) { r.size(size); };
    });
}

int32_t KQLInterface::clearKQLog()
{
    return static_cast<int32_t>(IKQLClearKQLog());
}

// The status goes only to the log; the caller learns the outcome from the name. The buffer starts
// zeroed, so an export that writes no name gives an empty string, and the forced last NUL bounds
// the read.
std::string KQLInterface::exportKQLog(uint16_t cacheOnly, bool legacyXml)
{
    std::vector<char> name(KQL_EXPORT_NAME_MAX, '\0');
    uint32_t status = IKQLExportLog(name.data(), cacheOnly, legacyXml ? 1 : 0);
    KQLLOG(DLOG_RESULT, "KQLInterface::exportKQLog return = %d", static_cast<int>(status));
    name.back() = '\0';
    return std::string(name.data());
}

// Asks the database twice, first for the number of matching rows and then for the rows. Any
// failure gives its status with a count of 0 and no rows.
KQLInterface::HelvoraReply KQLInterface::getHelvoraKQLFromJobId(std::string jobID)
{
    uint32_t count = 0;
    uint32_t status = GetMatchingRowCount(jobID.c_str(), &count);
    if (status != KQL_DB_OK)
        return HelvoraReply(static_cast<int32_t>(status), 0, {});
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[KQL_HELVORA_LIST_BUFFER]());
    if (!buffer)
        return HelvoraReply(static_cast<int32_t>(KQL_DB_NO_MEMORY), 0, {});
    auto *list = reinterpret_cast<HelvoraKQLList *>(buffer.get());
    // The count goes in with the list, and the loop below reads it again from there after the
    // query.
    list->NoOfHelvoraKQLogEvent = count;
    status = GetHelvoraKQLByJobid(jobID.c_str(), list);
    if (status != KQL_DB_OK)
        return HelvoraReply(static_cast<int32_t>(status), 0, {});
    std::vector<HelvoraRow> rows;
    for (uint32_t i = 0; i < list->NoOfHelvoraKQLogEvent; i++) {
        const HelvoraKQLEvent &e = list->events[i];
        // Both are unsigned 32-bit: widened as they are, so that a time after
        // 2038 (or a sequence number from 2^31) is not sign-extended.
        rows.emplace_back(uint64_t{e.timeStamp}, uint64_t{e.sequenceNumber},
                          std::string(e.jobID, strnlen(e.jobID, sizeof e.jobID)),
                          std::string(e.messageID, strnlen(e.messageID, sizeof e.messageID)),
                          std::string(e.message, strnlen(e.message, sizeof e.message)));
    }
    return HelvoraReply(0, static_cast<uint32_t>(rows.size()), std::move(rows));
}

// The status is only logged. A failed call returns 0 unless IKQLExportSize() had already stored a
// size.
uint32_t KQLInterface::getKQLogFileSize()
{
    uint32_t size = 0;
    uint32_t status = IKQLExportSize(&size);
    KQLLOG(DLOG_RESULT, "KQLInterface::getKQLogFileSize: IKQLExportSize returned %u, size %u",
           status, size);
    return size;
}

std::tuple<int32_t, uint32_t> KQLInterface::getAlertBitMask(std::string messageID,
                                                            uint16_t category, uint16_t severity)
{
    uint32_t mask = 0;
    int32_t status = GetAlertBitMaskForMessageID(messageID, category, severity, mask);
    // The mask is forced to 0 on failure, so a partly worked out value never reaches the caller.
    return {status, status == 0 ? mask : 0};
}

int32_t KQLInterface::testSNMPTrap(uint32_t index)
{
    return static_cast<int32_t>(IKQLSnmpTestTrap(index));
}

}  // namespace kqldbusmodel

extern "C" uint32_t IKQLSnmpTestTrap(uint32_t index)
{
    static const char kMessage[] =
        "The Tamrel generated a test trap event in response to a user request.";
    // Full record size, although the message is short: send_dbus_signal() appends the identity
    // items to this same record and takes the buffer to be KQL_EVENT_BUF_SIZE bytes long.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[KQL_EVENT_BUF_SIZE]());
    if (!buffer) {
        KQLLOG(DLOG_ERROR, "IKQLSnmpTestTrap: failed to allocate the record");
        return KQL_STATUS_FAILURE;
    }
    auto *record = reinterpret_cast<KQLogEventHeader *>(buffer.get());
    // Only the low 16 bits are kept: an index of 0x10002 gives category 2.
    KQLRecSetCategory(record, static_cast<uint16_t>(index));
    KQLRecSetSeqNumber(record, 0);
    KQLRecSetAgentID(record, 0);
    KQLRecSetSeverity(record, 3);
    KQLRecSetTimestamp(record, 0);
    KQLRecSetTlvCount(record, 0);
    // Size and item count describe a record with a header and no items before the message is
    // appended.
    KQLRecSetSize(record, KQL_HDR_LEN);
    KQLRecSetMessageID(record, "TST001", 11);
    uint32_t status = KQLOGSUPTAddEventTLV(record, KQL_EVENT_BUF_SIZE, TLV_TAG_KQL_Message,
                                           sizeof kMessage, kMessage);
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_ERROR, "IKQLSnmpTestTrap: KQLOGSUPTAddEventTLV returned %u", status);
        return status;
    }
    if (send_dbus_signal(record, 8, 10395, 0, KQL_SIGNAL_SNMP_TEST_TRAP) != 0)
        KQLLOG(DLOG_ERROR, "IKQLSnmpTestTrap: send_dbus_signal returned failure");
    // Success means that the record was built and handed on. The signal is emitted later on the
    // loop thread, from a copy of the fields, so the buffer can be freed here.
    return KQL_STATUS_SUCCESS;
}

extern "C" void IKQLResetEventManagerWDT(void) {}
