// The RFC 5424 form of a syslog message, built from its parts.
#ifndef KQL_PLATFORM_KQLSYSLOG_HPP
#define KQL_PLATFORM_KQLSYSLOG_HPP

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/kqlsyslog.h"

struct KQLSyslogParts {
    int priority = 0;         // facility and severity
    int64_t seconds = 0;      // the time the message tells
    std::string msgID;        // "-" when empty or not printable ASCII
    std::string structuredData;  // whole SD-ELEMENTs, "-" when empty
    std::string text;         // made valid UTF-8 and cut to 1023 bytes
};

// "<PRI>1 TIME HOST APP PROCID MSGID SD TEXT": the time as RFC 3339 with its
// offset ("-" outside the years RFC 3339 holds), this host's name and the
// program's name and process ID.
std::string KQLSyslogRfc5424Message(const KQLSyslogParts &parts);

// One SD-PARAM with its leading blank, ` name="value"`, the value made valid
// UTF-8 and its '"', '\' and ']' escaped.
std::string KQLSyslogSdParam(std::string_view name, const std::string &value);

#endif
