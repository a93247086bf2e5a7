// Fuzzes everything that walks a record: value lookup, the record-to-entry
// conversion, the signal item map, and the record rebuilt from the entry.
#include <cstdint>
#include <cstring>
#include <vector>

#include "dbus/kqlentryinterface.hpp"
#include "dbus/kqlitemmap.hpp"
#include "platform/dlog.h"
#include "records/kqlogsupt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (dlog_configure(0, "/dev/null"), true);
    (void)quiet;
    if (size < KQL_HDR_LEN)
        return 0;
    // The record is exactly as long as its size field says, so that any read
    // past it is caught; a size beyond the input is cut to the input.
    std::vector<uint8_t> bytes(data, data + size);
    uint16_t declared = KQLRecSize(bytes.data());
    if (declared > size || declared < KQL_HDR_LEN)
        KQLRecSetSize(bytes.data(), static_cast<uint16_t>(size > 0xFFFF ? 0xFFFF : size));
    bytes.resize(KQLRecSize(bytes.data()));
    const auto *record = reinterpret_cast<const KQLogEventHeader *>(bytes.data());

    for (uint16_t tag = 1; tag <= 21; tag++) {
        void *value = nullptr;
        uint16_t length = 0;
        KQLOGSUPTGetValueFromTag(record, tag, &value, &length);
        KQLOGSUPTFreeValue(value);
    }
    IKQLAddEventNodeToWriteDBus(record);
    KQLEntry_gen entry;
    if (kqldbusmodel::KQLEntryInterface::BuildKQLEntryInterface(record, entry) == 0) {
        std::vector<uint8_t> rebuilt(KQL_EVENT_BUF_SIZE);
        BuildEventHeaderFromEntry(entry, reinterpret_cast<KQLogEventHeader *>(rebuilt.data()),
                                  rebuilt.size());
    }
    return 0;
}
