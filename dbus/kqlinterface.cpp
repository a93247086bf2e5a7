// The manager's method handlers. They run on the service-loop thread; the
// submissions only queue and answer at once.
#include "dbus/kqlinterface.hpp"

#include <cstring>
#include <memory>
#include <vector>

#include "archive/kqlexport.h"
#include "dbus/kqlentryinterface.hpp"
#include "dbus/kqlhandlers.h"
#include "dbus/kqlserviceloop.h"
#include "engine/ikqlthreads.h"
#include "engine/kqlalertmask.hpp"
#include "platform/dlog.h"
#include "platform/kqlpaths.h"
#include "records/kqlogsupt.h"
#include "records/kqlstatus.h"
#include "side/kqleventdb.h"
#include "store/kqlappend.h"

namespace kqldbusmodel {

namespace {

constexpr int32_t kFailure = -1;

// A zeroed record buffer of the service's size, or null.
std::unique_ptr<uint8_t[]> recordBuffer()
{
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[KQL_EVENT_BUF_SIZE]());
}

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

}  // namespace

int32_t KQLInterface::submitKQLog(uint16_t commandType, uint16_t size, uint16_t category,
                                  uint32_t seqNumber, uint16_t agentID, uint16_t severity,
                                  uint64_t timestamp, std::string messageID, uint16_t tlvCount,
                                  AdditionalData additionalData)
{
    KQLLOG(DLOG_TRACE, "KQLInterface::submitKQLog: Enter type %u seq %u", commandType, seqNumber);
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

    auto record = recordBuffer();
    if (!record) {
        KQLLOG(DLOG_ERROR, "KQLInterface::submitKQLog: Failed to allocate pLEH");
        return kFailure;
    }
    auto *header = reinterpret_cast<KQLogEventHeader *>(record.get());
    uint32_t status = BuildEventHeaderFromEntry(entry, header, KQL_EVENT_BUF_SIZE);
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "KQLInterface::submitKQLog: BuildEventHeaderFromEntry() returned failure %x",
               status);
        return static_cast<int32_t>(status);
    }
    // Only the record itself is queued: whoever forwards a queued record
    // copies it into a full-size buffer first.
    return queueCommand(commandType, record.get(), KQLRecSize(header));
}

int32_t KQLInterface::submitKQLogXml(std::string xml, uint16_t commandType)
{
    if (xml.empty()) {
        KQLLOG(DLOG_PROGRESS, "KQLInterface::submitKQLogXml: XmlData is empty");
        return kFailure;
    }
    if (xml.size() + 1 > KQL_SUBMIT_XML_MAX) {
        KQLLOG(DLOG_PROGRESS, "KQLInterface::submitKQLogXml: XML size %zu exceeds max %u",
               xml.size(), KQL_SUBMIT_XML_MAX);
        return kFailure;
    }
    return queueCommand(commandType, xml.c_str(), static_cast<uint32_t>(xml.size() + 1));
}

int32_t KQLInterface::clearKQLog()
{
    return static_cast<int32_t>(IKQLClearKQLog());
}

std::string KQLInterface::exportKQLog(uint16_t cacheOnly, bool legacyXml)
{
    std::vector<char> name(KQL_EXPORT_NAME_MAX, '\0');
    uint32_t status = IKQLExportLog(name.data(), cacheOnly, legacyXml ? 1 : 0);
    KQLLOG(DLOG_RESULT, "KQLInterface::exportKQLog return = %d", static_cast<int>(status));
    name.back() = '\0';
    return std::string(name.data());
}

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
    list->NoOfHelvoraKQLogEvent = count;
    status = GetHelvoraKQLByJobid(jobID.c_str(), list);
    if (status != KQL_DB_OK)
        return HelvoraReply(static_cast<int32_t>(status), 0, {});
    std::vector<HelvoraRow> rows;
    for (uint32_t i = 0; i < list->NoOfHelvoraKQLogEvent; i++) {
        const HelvoraKQLEvent &e = list->events[i];
        auto widen = [](uint32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))); };
        rows.emplace_back(widen(e.timeStamp), widen(e.sequenceNumber),
                          std::string(e.jobID, strnlen(e.jobID, sizeof e.jobID)),
                          std::string(e.messageID, strnlen(e.messageID, sizeof e.messageID)),
                          std::string(e.message, strnlen(e.message, sizeof e.message)));
    }
    return HelvoraReply(0, static_cast<uint32_t>(rows.size()), std::move(rows));
}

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
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[KQL_EVENT_BUF_SIZE]());
    if (!buffer) {
        KQLLOG(DLOG_ERROR, "IKQLSnmpTestTrap: failed to allocate the record");
        return KQL_STATUS_FAILURE;
    }
    auto *record = reinterpret_cast<KQLogEventHeader *>(buffer.get());
    KQLRecSetCategory(record, static_cast<uint16_t>(index));
    KQLRecSetSeqNumber(record, 0);
    KQLRecSetAgentID(record, 0);
    KQLRecSetSeverity(record, 3);
    KQLRecSetTimestamp(record, 0);
    KQLRecSetTlvCount(record, 0);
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
    return KQL_STATUS_SUCCESS;
}

extern "C" void IKQLResetEventManagerWDT(void) {}
