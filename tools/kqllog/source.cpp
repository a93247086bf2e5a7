/*
 * Fills one map of events from the service or the store files, and from the archives on request.
 * readEvents picks the source and adds the archives only after the held events were read without
 * error. Store records and archive entries both pass through propertiesOf, so later code sees the
 * same property map whichever way an event came.
 */
#include "tools/kqllog/source.hpp"

#include <cstdio>
#include <vector>

#include "archive/kqlarchiveread.hpp"
#include "dbus/kqlentryinterface.hpp"
#include "store/kqlsnapshot.h"
#include "tools/kqllog/bus.hpp"
#include "tools/termtext.hpp"
#include "tools/toolopts.hpp"

namespace kqllog {
namespace {

// The properties an entry object would show for the entry. Archived events
// carry neither their record's size nor its item count.
Properties propertiesOf(const KQLEntry_gen &entry, bool archived)
{
    // Numbers are widened to uint64_t, the only number type a PropertyValue holds.
    Properties props;
    props["SeqNumber"] = uint64_t{entry.seqNumber()};
    props["MessageID"] = entry.messageID();
    props["Timestamp"] = entry.timestamp();
    props["Severity"] = uint64_t{entry.severity()};
    props["Category"] = uint64_t{entry.category()};
    props["AgentID"] = uint64_t{entry.agentID()};
    if (!archived) {
        props["Size"] = uint64_t{entry.size()};
        props["TlvCount"] = uint64_t{entry.tlvCount()};
    }
    props["AdditionalData"] = Dictionary(entry.additionalData().begin(), entry.additionalData().end());
    return props;
}

// The state addRecord works on, passed through the store reader's untyped context pointer;
// `events` belongs to the caller.
struct StoreRead {
    Events *events;
    size_t unreadable = 0;
};

void addRecord(void *context, const KQLogEventHeader *record)
{
    auto *read = static_cast<StoreRead *>(context);
    KQLEntry_gen entry;
    // A record that cannot be converted is counted and skipped, so the rest of the store is still
    // read. Among records of the same number, the last one read stays.
    if (kqldbusmodel::KQLEntryInterface::BuildKQLEntryInterface(record, entry) != 0) {
        read->unreadable++;
        return;
    }
    (*read->events)[entry.seqNumber()] = propertiesOf(entry, false);
}

// Only reports: the caller goes on to add whatever entries the archive yielded, damaged or not.
void reportArchive(const KQLArchiveContents &archive)
{
    const std::string name = "archive" + std::to_string(archive.number) + ".xml.gz";
    if (!archive.found)
        std::fprintf(stderr, "kqllog: %s is named by the archive history but cannot be read (%s)\n",
                     name.c_str(), kqltools::escaped(archive.path).c_str());
    else if (archive.decoding.damaged())
        std::fprintf(stderr, "kqllog: %s is damaged: %zu whole events read, %zu pieces left out (%s)\n",
                     name.c_str(), archive.entries.size(), archive.decoding.dropped,
                     kqltools::escaped(archive.path).c_str());
}

}  // namespace

int readStoreEvents(const char *what, Events &events)
{
    StoreRead read{&events};
    uint32_t status = KQLReadStoreEvents(addRecord, &read);
    if (status != 0) {
        std::fprintf(stderr, "kqllog: %s: the store cannot be read: status %u (%s)\n", what, status,
                     kqltools::rootNote().c_str());
        return kExitRefused;
    }
    // Skipped records give a warning, not a failure; the exit status stays kExitOk.
    if (read.unreadable != 0)
        std::fprintf(stderr, "kqllog: %s: %zu stored records could not be read\n", what, read.unreadable);
    return kExitOk;
}

int addArchivedEvents(const char *what, Events &events)
{
    std::vector<KQLArchiveContents> archives;
    if (!KQLReadArchives(archives)) {
        std::fprintf(stderr, "kqllog: %s: the archive history cannot be read (%s)\n", what,
                     kqltools::rootNote().c_str());
        return kExitRefused;
    }
    for (const KQLArchiveContents &archive : archives) {
        reportArchive(archive);
        // emplace leaves an existing key alone. That is what lets a held event win over an
        // archived one, and an earlier archive over a later one; assigning through [] would turn
        // both round.
        for (const KQLEntry_gen &entry : archive.entries)
            events.emplace(entry.seqNumber(), propertiesOf(entry, true));
    }
    return kExitOk;
}

int readEvents(const char *what, const Settings &settings, sd_bus *bus, Events &events, uint64_t *cookie)
{
    // Offline, neither the bus nor the cookie is touched, so a caller's cookie keeps its value.
    int exit = offline(settings) ? readStoreEvents(what, events) : fetchEvents(what, bus, events, cookie);
    if (exit == kExitOk && settings.archives)
        exit = addArchivedEvents(what, events);
    return exit;
}

}  // namespace kqllog
