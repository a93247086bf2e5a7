// The manager object: the eight method handlers over the log engine. Every
// outcome, failures included, is a normal reply carrying a status.
#ifndef KQL_DBUS_KQLINTERFACE_HPP
#define KQL_DBUS_KQLINTERFACE_HPP

#include <map>
#include <string>

#include "dbus/com/zarvane/tamrel/kqlmanager/KQL/server.hpp"
#include "dbus/kqlcallworker.hpp"
#include "dbus/kqlsubmitwait.hpp"

namespace kqldbusmodel {

using KQLServer = sdbusplus::server::com::zarvane::tamrel::kqlmanager::KQL;

class KQLInterface : public KQLServer {
public:
    // For the service-loop thread, on a bus attached to its event loop.
    KQLInterface(kqlbus::Bus &bus, const char *path);
    // Answers every call still held or running (the loop's teardown).
    ~KQLInterface() override;

    int32_t submitKQLog(uint16_t commandType, uint16_t size, uint16_t category, uint32_t seqNumber,
                        uint16_t agentID, uint16_t severity, uint64_t timestamp,
                        std::string messageID, uint16_t tlvCount,
                        AdditionalData additionalData) override;
    int32_t submitKQLogXml(std::string xml, uint16_t commandType) override;
    int32_t clearKQLog() override;
    std::string exportKQLog(uint16_t cacheOnly, bool legacyXml) override;
    HelvoraReply getHelvoraKQLFromJobId(std::string jobID) override;
    uint32_t getKQLogFileSize() override;
    std::tuple<int32_t, uint32_t> getAlertBitMask(std::string messageID, uint16_t category,
                                                  uint16_t severity) override;
    int32_t testSNMPTrap(uint32_t index) override;

    // The submissions wait for room in a full queue; the clear and the
    // export run on the call worker, the export size and the job query each
    // on a worker of its own (the size is short and must not wait behind
    // exports; the event database is not the log, and a busy database must
    // not delay a clear), and each answers when done. Privileged callers'
    // calls go before the others' on every worker, and each worker bounds
    // the calls it holds (KQLCallWorker). While a clear runs, submissions
    // are held and queued after it, in the order they came.
    void callSubmitKQLog(DeferredReply &reply, uint16_t commandType, uint16_t size,
                         uint16_t category, uint32_t seqNumber, uint16_t agentID,
                         uint16_t severity, uint64_t timestamp, std::string messageID,
                         uint16_t tlvCount, AdditionalData additionalData) override;
    void callSubmitKQLogXml(DeferredReply &reply, std::string xml, uint16_t commandType) override;
    // As callSubmitKQLog, answered (status, EventSeqNumber) once the pass
    // that handled the event has been forced to storage (group commit: the
    // durable submissions of one pass share its sync).
    void callSubmitKQLogDurable(DeferredReply &reply, uint16_t commandType, uint16_t size,
                                uint16_t category, uint32_t seqNumber, uint16_t agentID,
                                uint16_t severity, uint64_t timestamp, std::string messageID,
                                uint16_t tlvCount, AdditionalData additionalData) override;
    void callClearKQLog(DeferredReply &reply) override;
    void callExportKQLog(DeferredReply &reply, uint16_t cacheOnly, bool legacyXml) override;
    void callGetHelvoraKQLFromJobId(DeferredReply &reply, std::string jobID) override;
    void callGetKQLogFileSize(DeferredReply &reply) override;

    // Loop thread: the service stops (the held submissions are refused).
    void stopTakingWork() { submitWait_.stop(); }
    // Loop thread: the engine's answer to a durable submission.
    void durableDone(uintptr_t id, uint32_t status, uint32_t eventSeqNumber)
    {
        submitWait_.durableDone(id, status, eventSeqNumber);
    }
    // Loop thread: the queue has room again.
    void queueHasRoom() { submitWait_.retry(); }
    // Loop thread: long calls are done.
    void longCallsDone()
    {
        calls_.finishDone();
        sizes_.finishDone();
        queries_.finishDone();
    }
    // Loop thread: a connection of the bus has closed; the long calls it
    // left waiting that need not run are dropped.
    void connectionClosed(const std::string &connection);

private:
    int32_t submissionCommand(std::vector<uint8_t> &command, uint16_t commandType, uint16_t size,
                              uint16_t category, uint32_t seqNumber, uint16_t agentID,
                              uint16_t severity, uint64_t timestamp, std::string messageID,
                              uint16_t tlvCount, AdditionalData additionalData);
    // Who made the call; runsWhenGone for work that must be done even when
    // nobody waits for its answer.
    KQLCallWorker::Caller callerOf(const DeferredReply &reply, bool runsWhenGone);

    KQLSubmitWait submitWait_;
    KQLCallWorker calls_;
    KQLCallWorker sizes_;
    KQLCallWorker queries_;
    // Whether each connection that made a long call is privileged, as the
    // bus library judges it for the privileged methods; until it closes.
    std::map<std::string, bool> privileged_;
};

}  // namespace kqldbusmodel

#endif
