/*
 * Puts status codes into words and prints refusals in one common form. refused and textRefusal
 * both draw on statusMeaning and cope with its null for an unknown code.
 */
#include "tools/kqllog/status.hpp"

#include <cinttypes>
#include <cstdio>

#include "records/kqlstatus.h"
#include "tools/kqllog/settings.hpp"

namespace kqllog {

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

int refused(const std::string &what, uint32_t status, const std::string &why)
{
    const char *meaning = statusMeaning(status);
    // A reason from the caller replaces the status's meaning. With neither, the text stays empty
    // and the parentheses are left out below.
    std::string text = why.empty() && meaning != nullptr ? std::string(meaning) : why;
    // The status is printed as signed, so 0xFFFFFFFF appears as -1.
    std::fprintf(stderr, "kqllog: %s: status %" PRId32 "%s%s%s\n", what.c_str(), static_cast<int32_t>(status),
                 text.empty() ? "" : " (", text.c_str(), text.empty() ? "" : ")");
    return kExitRefused;
}

std::string textRefusal(const std::string &text, uint32_t status, size_t limit)
{
    // The bytes are checked before the status is looked at, so an unprintable byte is named
    // whatever the code says. Positions count from 1: in "ab" followed by a tab, the byte 0x09 is
    // at position 3.
    for (size_t i = 0; i < text.size(); i++) {
        // Without the cast, a byte such as 0xC3 would be negative where char is signed and print
        // as 0xFFFFFFC3.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7E) {
            char why[128];
            std::snprintf(
                why, sizeof why,
                "the byte 0x%02X at position %zu is not printable ASCII; only 0x20 to 0x7E are taken", c,
                i + 1);
            return why;
        }
    }
    // All bytes are ASCII by now, so the size in bytes is also the number of characters: 70
    // against a limit of 64 gives "70 characters, at most 64 are taken".
    if (status == KQL_STATUS_STRING_TOO_LONG || status == KQL_STATUS_OUT_OF_RANGE ||
        status == KQL_STATUS_MSGID_TOO_LONG)
        return std::to_string(text.size()) + " characters, at most " + std::to_string(limit) + " are taken";
    const char *meaning = statusMeaning(status);
    return meaning != nullptr ? meaning : "";
}

}  // namespace kqllog
