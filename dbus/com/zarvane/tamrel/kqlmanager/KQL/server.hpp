// Server binding of the manager interface "com.zarvane.tamrel.kqlmanager.KQL":
// its method, signal and property table registered at one object path. The
// handlers are supplied by a derived class.
#ifndef KQL_DBUS_COM_ZARVANE_TAMREL_KQLMANAGER_KQL_SERVER_HPP
#define KQL_DBUS_COM_ZARVANE_TAMREL_KQLMANAGER_KQL_SERVER_HPP

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "dbus/kqlitemmap.hpp"
#include "dbus/sdbus/bus.hpp"

namespace sdbusplus::server::com::zarvane::tamrel::kqlmanager {

class DeferredReply;

class KQL {
public:
    static constexpr const char *interface = "com.zarvane.tamrel.kqlmanager.KQL";

    using AdditionalData = std::map<std::string, std::string>;
    // One row of the event database: time stamp, sequence number, job ID,
    // message ID, message.
    using HelvoraRow = std::tuple<uint64_t, uint64_t, std::string, std::string, std::string>;
    using HelvoraReply = std::tuple<int32_t, uint32_t, std::vector<HelvoraRow>>;

    // Registers the interface at path; both properties start at 0 and
    // nothing is emitted. Throws kqlbus::Error when registration fails.
    KQL(kqlbus::Bus &bus, const char *path);
    virtual ~KQL();
    KQL(const KQL &) = delete;
    KQL &operator=(const KQL &) = delete;

    // Method handlers, in the order of the interface definition.
    virtual int32_t submitKQLog(uint16_t commandType, uint16_t size, uint16_t category,
                                uint32_t seqNumber, uint16_t agentID, uint16_t severity,
                                uint64_t timestamp, std::string messageID, uint16_t tlvCount,
                                AdditionalData additionalData) = 0;
    virtual int32_t submitKQLogXml(std::string xml, uint16_t commandType) = 0;
    virtual int32_t clearKQLog() = 0;
    virtual std::string exportKQLog(uint16_t cacheOnly, bool legacyXml) = 0;
    virtual HelvoraReply getHelvoraKQLFromJobId(std::string jobID) = 0;
    virtual uint32_t getKQLogFileSize() = 0;
    virtual std::tuple<int32_t, uint32_t> getAlertBitMask(std::string messageID, uint16_t category,
                                                          uint16_t severity) = 0;
    virtual int32_t testSNMPTrap(uint32_t index) = 0;

    // The binding's entry points of the methods that may answer later. Each
    // answers `reply` at once, or moves it away and answers it later on the
    // service-loop thread; by default each calls the plain handler above and
    // answers at once. An exception that leaves one while `reply` is still
    // unanswered becomes the call's error reply.
    virtual void callSubmitKQLog(DeferredReply &reply, uint16_t commandType, uint16_t size,
                                 uint16_t category, uint32_t seqNumber, uint16_t agentID,
                                 uint16_t severity, uint64_t timestamp, std::string messageID,
                                 uint16_t tlvCount, AdditionalData additionalData);
    virtual void callSubmitKQLogXml(DeferredReply &reply, std::string xml, uint16_t commandType);
    // SubmitKQLog's arguments, answered (status, EventSeqNumber) once the
    // event is on storage. A manager without it answers (-1, 0).
    virtual void callSubmitKQLogDurable(DeferredReply &reply, uint16_t commandType, uint16_t size,
                                        uint16_t category, uint32_t seqNumber, uint16_t agentID,
                                        uint16_t severity, uint64_t timestamp, std::string messageID,
                                        uint16_t tlvCount, AdditionalData additionalData);
    virtual void callClearKQLog(DeferredReply &reply);
    virtual void callExportKQLog(DeferredReply &reply, uint16_t cacheOnly, bool legacyXml);
    virtual void callGetHelvoraKQLFromJobId(DeferredReply &reply, std::string jobID);
    virtual void callGetKQLogFileSize(DeferredReply &reply);

    // Properties: getter, setter with a skip-signal flag, plain setter. A
    // setter stores a changed value and, unless skipped, emits
    // PropertiesChanged; an unchanged value does nothing.
    virtual uint32_t startSeqNum() const;
    virtual uint32_t startSeqNum(uint32_t value, bool skipSignal);
    virtual uint32_t startSeqNum(uint32_t value);
    virtual uint32_t endSeqNum() const;
    virtual uint32_t endSeqNum(uint32_t value, bool skipSignal);
    virtual uint32_t endSeqNum(uint32_t value);

    // Signal emitters; each takes the signal's arguments in order. Texts are
    // cut at their first NUL and invalid UTF-8 is replaced (kqlbus::busText),
    // so that no item of a record can keep a signal from going out. Throws
    // kqlbus::Error when the signal cannot be built or queued.
    void kqlEntryEventAdded(uint16_t filterActions, uint16_t eventID, uint64_t timezone,
                            uint16_t size, uint16_t category, uint32_t seqNumber, uint16_t agentID,
                            uint16_t severity, uint64_t timestamp, const std::string &messageID,
                            const KQLItemMap &items);
    void kqlEntryEventCommentAdded(uint16_t size, uint16_t category, uint32_t seqNumber,
                                   uint16_t agentID, uint16_t severity, uint64_t timestamp,
                                   const std::string &messageID, const KQLItemMap &items);
    void kqlEventArchiveAdded(uint32_t archiveNumber);
    void kqlEventPreviousSequenceLogsAdded(uint16_t size, uint16_t category, uint32_t seqNumber,
                                           uint16_t agentID, uint16_t severity, uint64_t timestamp,
                                           const std::string &messageID, const KQLItemMap &items);
    void kqlEventPreHandling(uint16_t filterActions, uint16_t eventID, uint64_t timezone,
                             uint16_t size, uint16_t category, uint32_t seqNumber,
                             uint16_t agentID, uint16_t severity, uint64_t timestamp,
                             const std::string &messageID, const KQLItemMap &items);
    void kqlEventSNMPTestTrap(uint16_t filterActions, uint16_t eventID, uint64_t timezone,
                              uint16_t size, uint16_t category, uint32_t seqNumber,
                              uint16_t agentID, uint16_t severity, uint64_t timestamp,
                              const std::string &messageID, const KQLItemMap &items);

    sd_bus *bus() const { return bus_; }
    const std::string &path() const { return path_; }

private:
    void propertyChanged(const char *property);
    kqlbus::Message newSignal(const char *member);
    void send(kqlbus::Message &signal);
    void emitEvent(const char *member, uint16_t filterActions, uint16_t eventID,
                   uint64_t timezone, uint16_t size, uint16_t category, uint32_t seqNumber,
                   uint16_t agentID, uint16_t severity, uint64_t timestamp,
                   const std::string &messageID, const KQLItemMap &items);
    void emitComment(const char *member, uint16_t size, uint16_t category, uint32_t seqNumber,
                     uint16_t agentID, uint16_t severity, uint64_t timestamp,
                     const std::string &messageID, const KQLItemMap &items);

    sd_bus *bus_;
    std::string path_;
    kqlbus::Slot slot_;
    uint32_t startSeqNum_ = 0;
    uint32_t endSeqNum_ = 0;
};

// A method call whose reply may be sent later: a reference to the call
// message. For the service-loop thread only (moving it is allowed anywhere;
// it must be answered and dropped on that thread). Each answer sends the
// method's reply once; later answers do nothing. Dropped unanswered, it
// answers the call with an error, so that no caller is left waiting.
class DeferredReply {
public:
    DeferredReply() = default;
    explicit DeferredReply(sd_bus_message *call);
    DeferredReply(DeferredReply &&other) noexcept = default;
    DeferredReply &operator=(DeferredReply &&other) noexcept;
    DeferredReply(const DeferredReply &) = delete;
    DeferredReply &operator=(const DeferredReply &) = delete;
    ~DeferredReply();

    // True until the call is answered.
    bool pending() const { return call_.get() != nullptr; }
    // The call; null once answered.
    sd_bus_message *call() const { return call_.get(); }
    // The unique name of the caller's connection; "" when the call has none
    // (a direct connection) or was answered.
    std::string sender() const;

    // The reply of each signature.
    void status(int32_t value);                      // "i"
    void text(const std::string &value);             // "s"
    void size(uint32_t value);                       // "u"
    void helvora(const KQL::HelvoraReply &value);    // "iua(ttsss)"
    void durable(int32_t status, uint32_t eventSeqNumber);  // "iu"
    // The error reply for a failure, named as the binding names it.
    void failure(std::exception_ptr error);
    // An error reply with this D-Bus error name and message.
    void error(const char *name, const std::string &message);
    // Drops the call without an answer: its caller has gone.
    void abandon() { call_.reset(); }

private:
    template <typename Build>
    void answer(Build &&build);

    kqlbus::Message call_;
};

}  // namespace sdbusplus::server::com::zarvane::tamrel::kqlmanager

#endif
