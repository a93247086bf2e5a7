// Common definitions of the entry interface "com.zarvane.tamrel.kqlmanager.KQLEntry".
#ifndef KQL_DBUS_COM_ZARVANE_TAMREL_KQLMANAGER_KQLENTRY_COMMON_HPP
#define KQL_DBUS_COM_ZARVANE_TAMREL_KQLMANAGER_KQLENTRY_COMMON_HPP

#include <map>
#include <string>

namespace sdbusplus::common::com::zarvane::tamrel::kqlmanager {

// Gives the D-Bus interface name and the string-to-string map type as stateless compile-time
// members, so that code can use them without including the server binding.
struct KQLEntry {
    static constexpr const char *interface = "com.zarvane.tamrel.kqlmanager.KQLEntry";

    using AdditionalData = std::map<std::string, std::string>;
};

}  // namespace sdbusplus::common::com::zarvane::tamrel::kqlmanager

#endif
