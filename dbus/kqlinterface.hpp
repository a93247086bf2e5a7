// The manager object: the eight method handlers over the log engine. Every
// outcome, failures included, is a normal reply carrying a status.
#ifndef KQL_DBUS_KQLINTERFACE_HPP
#define KQL_DBUS_KQLINTERFACE_HPP

#include "dbus/com/zarvane/tamrel/kqlmanager/KQL/server.hpp"

namespace kqldbusmodel {

using KQLServer = sdbusplus::server::com::zarvane::tamrel::kqlmanager::KQL;

class KQLInterface : public KQLServer {
public:
    KQLInterface(kqlbus::Bus &bus, const char *path) : KQLServer(bus, path) {}
    ~KQLInterface() override = default;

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
};

}  // namespace kqldbusmodel

#endif
