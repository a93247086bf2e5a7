// Reading what a store holds: the archives (gzip XML) and event.log.
#include "tests/support/store_scan.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "records/kqlogrecord.h"

namespace kqltest {

namespace {

// The text between the first open and the first close after it. It gives "" when either is
// missing, so an absent element and an empty one look the same to the caller.
std::string between(const std::string &text, const std::string &open, const std::string &close)
{
    size_t at = text.find(open);
    if (at == std::string::npos)
        return "";
    at += open.size();
    size_t end = text.find(close, at);
    return end == std::string::npos ? "" : text.substr(at, end - at);
}

// Raw data that starts with the tag is cut at its first ';': with tag "f:", "f:7;abc" becomes
// "f:7", the same string floodIdentity("f:", 7) makes, so the two can be compared. Without a ';'
// the raw data is kept whole. The "own:" prefix marks the remaining events, which are told apart
// by message ID and sequence number.
std::string identity(const std::string &tag, const std::string &raw, const std::string &messageID,
                     uint32_t seq)
{
    if (raw.compare(0, tag.size(), tag) == 0)
        return raw.substr(0, raw.find(';'));
    return "own:" + messageID + ":" + std::to_string(seq);
}

// The events of one archive file, by identity in file order.
struct ArchiveEvents {
    // No file has this size, so a new cache slot fails the comparison below and the file is read.
    off_t size = -1;
    struct timespec modified {};
    std::vector<std::string> ids;
};

// An archive file never changes once it is placed, so a long run reads each
// only once (a file replaced under the same number differs in size or time).
const std::vector<std::string> &archiveEvents(const std::string &path, const std::string &tag)
{
    // The cache outlives a single scan. Map nodes do not move when other keys are added, so a
    // returned reference stays valid, but its list is rebuilt if the file behind it changes.
    static std::map<std::string, ArchiveEvents> cache;
    // Zeroed, so that a file that cannot be found compares as size 0 and time 0 and ends up with
    // an empty list.
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The tag is part of the key because the identities in the slot depend on it.
    ArchiveEvents &slot = cache[tag + "\n" + path];
    if (slot.size == st.st_size && slot.modified.tv_sec == st.st_mtim.tv_sec &&
        slot.modified.tv_nsec == st.st_mtim.tv_nsec)
        return slot.ids;
    slot = ArchiveEvents{st.st_size, st.st_mtim, {}};
    const std::string xml = gunzipText(path);
    // An event runs up to the newline before the next "<Event " that starts a line, so the same
    // text in the middle of a line does not split it.
    for (size_t pos = xml.find("<Event "); pos != std::string::npos;) {
        size_t next = xml.find("\n<Event ", pos + 1);
        const std::string event =
            xml.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        std::string seq = between(event, "Sequence=\"", "\"");
        slot.ids.push_back(identity(tag, between(event, "<RawEventData>", "</RawEventData>"),
                                    between(event, "<MessageID>", "</MessageID>"),
                                    static_cast<uint32_t>(std::strtoul(seq.c_str(), nullptr, 10))));
        // next stands on the newline, so one more is the '<' of the following event.
        pos = next == std::string::npos ? next : next + 1;
    }
    return slot.ids;
}

void scanArchives(const std::string &archiveDir, const std::string &tag, Holding &holding)
{
    const std::vector<uint8_t> history = readFile(archiveDir + "/history.log");
    // An entry is four bytes: the archive's number, then its event count, 16 bits each. An
    // incomplete entry at the end is left out, as 10 bytes make 2 entries.
    holding.archives = history.size() / 4;
    for (size_t at = 0; at + 4 <= history.size(); at += 4) {
        uint32_t number = kql_get_u16(history.data() + at);
        if (at == 0)
            holding.newestArchive = number;
        const auto &ids =
            archiveEvents(archiveDir + "/archive" + std::to_string(number) + ".xml.gz", tag);
        for (const std::string &id : ids)
            holding.events[id]++;
        // The archive is compared with the count its history entry gives; a file that could not be
        // read shows up here as 0 events.
        if (ids.size() != kql_get_u16(history.data() + at + 2))
            holding.problems.push_back("archive" + std::to_string(number) + " holds " +
                                       std::to_string(ids.size()) + " events, its history entry " +
                                       std::to_string(kql_get_u16(history.data() + at + 2)));
    }
}

void scanEventLog(const std::string &storeDir, const std::string &tag, Holding &holding)
{
    const std::vector<uint8_t> log = readFile(storeDir + "/event.log");
    // The records start after the four-byte version word, and the loop needs a whole header before
    // it may ask for a size.
    for (size_t at = 4; at + KQL_HDR_LEN <= log.size();) {
        const uint8_t *record = log.data() + at;
        uint32_t size = KQLRecSize(record);
        // A size below the header length must stop the scan too, since a size of 0 would never
        // move at forward. The subtraction cannot wrap, because the loop condition keeps at below
        // the log's size.
        if (size < KQL_HDR_LEN || size > log.size() - at) {
            holding.problems.push_back("event.log: a record at offset " + std::to_string(at) +
                                       " runs past the end");
            break;
        }
        std::string raw;
        bool numbered = false;
        uint32_t eventNumber = 0;
        KQLItemIter it;
        KQLItemIterInit(&it, record);
        uint32_t offset = 0;
        while (KQLItemIterNext(&it, &offset)) {
            const uint8_t *item = record + offset;
            if (KQLTlvTag(item) == TLV_TAG_KQL_RawEventData)
                raw.assign(reinterpret_cast<const char *>(KQLTlvValue(item)), KQLTlvLength(item));
            // The length is checked first, so that the four-byte read stays inside the item's
            // value.
            if (KQLTlvTag(item) == TLV_TAG_KQL_EventSeqNumber && KQLTlvLength(item) == 4) {
                eventNumber = kql_get_u32(KQLTlvValue(item));
                numbered = true;
            }
        }
        char messageID[KQL_MSGID_FIELD_LEN + 1];
        KQLRecCopyMessageID(record, messageID);
        const std::string id = identity(tag, raw, messageID, KQLRecSeqNumber(record));
        holding.events[id]++;
        if (numbered) {
            // emplace keeps the first identity seen for a number. A repeat by the same identity is
            // no conflict; only a different one is reported.
            auto [slot, fresh] = holding.eventNumbers.emplace(eventNumber, id);
            if (!fresh && slot->second != id)
                holding.problems.push_back("EventSeqNumber " + std::to_string(eventNumber) +
                                           " given to " + slot->second + " and " + id);
        }
        at += size;
    }
}

}  // namespace

// gzread gives 0 at the end and a negative value on an error. Both end the loop, and the text read
// up to then is returned.
std::string gunzipText(const std::string &path)
{
    std::string text;
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr)
        return text;
    char buffer[65536];
    int n = 0;
    while ((n = gzread(file, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    gzclose(file);
    return text;
}

std::string floodIdentity(const std::string &tag, uint64_t n)
{
    return tag + std::to_string(n);
}

// Both scans add to the same counts, so an event held in an archive and in event.log as well
// counts 2.
Holding scanStoreAt(const std::string &storeDir, const std::string &archiveDir,
                    const std::string &tag)
{
    Holding holding;
    scanArchives(archiveDir, tag, holding);
    scanEventLog(storeDir, tag, holding);
    return holding;
}

Holding scanStore(const TempRoot &root, const std::string &tag)
{
    return scanStoreAt(root.resolve("/flash/data1/KQL"), root.resolve("/mmc1/mas024"), tag);
}

// Matches the wording that scanEventLog gives such a problem; the two texts must change together.
bool isTornAppend(const std::string &problem)
{
    return problem.find("runs past the end") != std::string::npos;
}

}  // namespace kqltest
