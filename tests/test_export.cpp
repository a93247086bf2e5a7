// Exports: file names and slots, the full export as gzip members, the
// cache-only and legacy documents, the size estimate and the zlib wrappers.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <cstring>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "archive/kqlarchive.h"
#include "archive/kqlexport.h"
#include "archive/kqlzip.h"
#include "dbus/kqlentryinterface.hpp"
#include "records/kqlogsupt.h"
#include "engine/ikqlglobals.h"
#include "platform/kqlpaths.h"
#include "records/kqlstatus.h"
#include "store/kqlappend.h"
#include "store/kqlfiles.h"
#include "tests/support/service_loop.hpp"
#include "tests/support/store_fixture.hpp"

using namespace kqltest;

namespace {

// Every member of a gzip file, decompressed.
std::vector<std::string> gzipMembers(const Bytes &file)
{
    // Each round opens a fresh inflate stream at offset and then moves on by the bytes that member
    // used, because one zlib stream stops at the end of one member.
    std::vector<std::string> members;
    size_t offset = 0;
    while (offset < file.size()) {
        z_stream stream {};
        // 31 is the largest window, 15 bits, plus 16, which tells zlib to accept a gzip wrapper
        // and nothing else.
        inflateInit2(&stream, 31);
        stream.next_in = const_cast<Bytef *>(file.data() + offset);
        stream.avail_in = static_cast<uInt>(file.size() - offset);
        std::string out;
        int status = Z_OK;
        // Z_OK means there may be more to come. Z_STREAM_END ends a whole member; input that runs
        // out or is damaged ends the loop with an error code.
        while (status == Z_OK) {
            char chunk[4096];
            stream.next_out = reinterpret_cast<Bytef *>(chunk);
            stream.avail_out = sizeof chunk;
            status = inflate(&stream, Z_NO_FLUSH);
            out.append(chunk, sizeof chunk - stream.avail_out);
        }
        // What zlib has not consumed belongs to the next member, so it is subtracted from the rest
        // of the file.
        size_t used = file.size() - offset - stream.avail_in;
        inflateEnd(&stream);
        // A member that does not end properly is dropped together with whatever follows it. The
        // members before it are still returned.
        if (status != Z_STREAM_END)
            break;
        members.push_back(out);
        offset += used;
    }
    return members;
}

std::string joined(const std::vector<std::string> &parts)
{
    std::string all;
    for (const auto &p : parts)
        all += p;
    return all;
}

bool wellFormed(const std::string &xml)
{
    // Without the recover option libxml2 returns no document at all for malformed input, so a null
    // pointer is the answer to the question. xmlFreeDoc accepts null.
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "export.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    bool ok = doc != nullptr;
    xmlFreeDoc(doc);
    return ok;
}

// Callers search for "<Event " with the blank, which matches neither the closing tag nor the root
// element KQLogEvents.
size_t countOf(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

class Export : public StoredLogTest {
protected:
    // Checks the status and returns the name the export wrote. The buffer starts as zeros, so a
    // call that writes nothing gives an empty string.
    std::string exportWith(uint16_t cacheOnly, uint8_t legacy, uint32_t expected = 0)
    {
        std::vector<char> name(KQL_PATH_MAX, '\0');
        EXPECT_EQ(IKQLExportLog(name.data(), cacheOnly, legacy), expected);
        return name.data();
    }
};

}  // namespace

TEST_F(Export, WithoutArchivesTheFullExportHasTwoMembers)
{
    addEvents(3);
    const std::string name = exportWith(0, 0);
    EXPECT_EQ(name, runtimePath("kqlog_0.xml.gz"));
    auto members = gzipMembers(readFile(name));
    ASSERT_EQ(members.size(), 2u);
    // The header is a member of its own, so archives, which are gzip members already, can be
    // placed behind it without being packed again.
    EXPECT_EQ(members[0], std::string(KQL_EXPORT_HEADER) + "\n");
    EXPECT_EQ(countOf(members[1], "<Event "), 3u);
    // The document exists only across the members: the first opens the root element and the last
    // closes it.
    EXPECT_TRUE(wellFormed(joined(members)));
    auto notices = takeNotices();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().messageID, "LOG008");
    EXPECT_EQ(notices.back().firstArgument, "KQ Log exported.");
    // The flag must be down again, or the next export would be refused as already running.
    EXPECT_EQ(IKQLGlobalsGetExportFlag(), 0);
}

TEST_F(Export, ArchivesAreCopiedAsTheyAreBetweenHeaderAndHeldEvents)
{
    addEvents(20);
    ASSERT_EQ(ArchiveKQLog(1), 0u);  // events 1 to 18 archived
    addEvents(2);
    const std::string name = exportWith(0, 0);
    auto members = gzipMembers(readFile(name));
    // Header, archive1 and the held events: one member each.
    ASSERT_EQ(members.size(), 3u);
    const std::string all = joined(members);
    EXPECT_TRUE(wellFormed(all)) << all.substr(0, 400);
    EXPECT_EQ(countOf(all, "<Event "), 22u);
    // Event 1 comes from the archive and event 19 is the first still held, so this checks that the
    // archive stands before the held events.
    EXPECT_LT(all.find("Sequence=\"1\""), all.find("Sequence=\"19\""));

    // The legacy export: one plain document with the same events.
    const std::string legacy = exportWith(0, 1);
    Bytes bytes = readFile(legacy);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_TRUE(wellFormed(text)) << text.substr(0, 400);
    EXPECT_EQ(countOf(text, "<Event "), 22u);
    // A second XML declaration in the middle would make the document malformed, so the archive's
    // text must go in without one.
    EXPECT_EQ(countOf(text, "<?xml"), 1u);

    uint32_t size = 0;
    ASSERT_EQ(IKQLExportSize(&size), 0u);
    // The estimate must exceed the archive's own size, because the held events are counted as
    // well.
    EXPECT_GT(size, static_cast<uint32_t>(fileSize(archivePath("archive1.xml.gz"))));
}

// An archive far larger than one decoded piece goes into the legacy export
// element for element as it is decoded: its text, from its first element
// on, stands in the document whole and unchanged.
TEST_F(Export, ALargeArchiveGoesIntoTheLegacyExportWholeAsItIsDecoded)
{
    addEvents(800);
    ASSERT_EQ(ArchiveKQLog(1), 0u);
    addEvents(2);
    const auto archive = gzipMembers(readFile(archivePath("archive1.xml.gz")));
    ASSERT_EQ(archive.size(), 1u);
    ASSERT_GT(archive[0].size(), 8u * KQL_ZIP_CHUNK) << "more than a few decoded pieces";
    // The comparison starts at the archive's first element, so anything the archive may hold
    // before it is left out of account.
    const std::string events = archive[0].substr(archive[0].find("<Event "));
    const Bytes bytes = readFile(exportWith(0, 1));
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_TRUE(wellFormed(text));
    EXPECT_EQ(text.compare(0, std::strlen(KQL_EXPORT_HEADER) + events.size(), KQL_EXPORT_HEADER + events), 0)
        << "the archive's elements right after the header, byte for byte";
    // The held events are an inclusive range of sequence numbers, hence the + 1: from 5 to 7 would
    // be three events.
    EXPECT_EQ(countOf(text, "<Event "), countOf(events, "<Event ") + (IKQLGetEndSeqNum() + 1 - IKQLGetStartSeqNum()));
}

TEST_F(Export, TheCacheOnlyExportHoldsTheHeldEvents)
{
    addEvents(4);
    const std::string name = exportWith(1, 0);
    // The cache-only export is plain XML, so its name lacks the .gz of the full export.
    EXPECT_EQ(name, runtimePath("kqlog_0.xml"));
    Bytes bytes = readFile(name);
    const std::string text(bytes.begin(), bytes.end());
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the header.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KQLogEvents Version=\"1\">", 0), 0u);
    EXPECT_TRUE(wellFormed(text));
    EXPECT_EQ(countOf(text, "<Event "), 4u);
    EXPECT_EQ(takeNotices().back().messageID, "LOG009");
}

TEST_F(Export, SlotsAndTheRunningExport)
{
    // A slot counts as taken under either ending: 0 by the .xml and 1 by the .xml.gz, so the first
    // free one is 2.
    writeText(runtimePath("kqlog_0.xml"), "x");
    writeText(runtimePath("kqlog_1.xml.gz"), "x");
    char name[KQL_PATH_MAX];
    GetExportFileName(name, ".xml");
    EXPECT_EQ(std::string(name), runtimePath("kqlog_2.xml"));
    // Now slots 0, 1 and 2 are all taken. The next request clears the old exports away and begins
    // again at slot 0.
    writeText(runtimePath("kqlog_2.xml"), "x");
    writeText(runtimePath("kqlog_0.xml.gz"), "x");
    GetExportFileName(name, ".xml");
    EXPECT_EQ(std::string(name), runtimePath("kqlog_0.xml"));
    for (const char *f : {"kqlog_0.xml", "kqlog_0.xml.gz", "kqlog_1.xml.gz", "kqlog_2.xml"})
        EXPECT_FALSE(fileExists(runtimePath(f))) << f;

    // Raising the flag by hand stands for an export that is still running. A second one must be
    // turned away before it writes to the caller's buffer.
    IKQLGlobalsSetExportFlag(1);
    std::vector<char> buffer(KQL_PATH_MAX, '\0');
    EXPECT_EQ(IKQLExportLog(buffer.data(), 0, 0), KQL_STATUS_EXPORT_IN_PROGRESS);
    EXPECT_EQ(buffer[0], '\0') << "nothing touched";
    IKQLGlobalsSetExportFlag(0);
    EXPECT_EQ(IKQLExportLog(nullptr, 0, 0), KQL_STATUS_FAILURE);

    // The clean-up also removes finished exports, not just half-written ones.
    writeText(runtimePath("kqlog_1.xml"), "x");
    EXPECT_EQ(RemoveTempExportFiles(), 0u);
    EXPECT_FALSE(fileExists(runtimePath("kqlog_1.xml")));
}

namespace {

// The events of a gzip member, or of a whole export, by sequence number.
std::vector<uint32_t> sequencesIn(const std::string &xml)
{
    std::vector<uint32_t> seqs;
    // The number begins 10 characters after the match, the length of Sequence=" with its quote,
    // and stoul stops at the closing quote: Sequence="19" gives 19.
    for (size_t at = xml.find("Sequence=\""); at != std::string::npos; at = xml.find("Sequence=\"", at + 1))
        seqs.push_back(static_cast<uint32_t>(std::stoul(xml.substr(at + 10))));
    return seqs;
}

// Both ends are included: range(1, 18) holds 18 numbers. A first above last gives an empty list.
std::vector<uint32_t> range(uint32_t first, uint32_t last)
{
    std::vector<uint32_t> seqs;
    for (uint32_t seq = first; seq <= last; seq++)
        seqs.push_back(seq);
    return seqs;
}

}  // namespace

// An archive that the history names but that is not there (a damaged
// history, a kill during a clear) is left out of every export, which holds
// everything else; the size estimate counts the archives that are there.
TEST_F(Export, AMissingArchiveIsLeftOutOfEveryExport)
{
    addEvents(20);
    ASSERT_EQ(ArchiveKQLog(1), 0u);  // 1 .. 18 in archive1
    addEvents(20);
    ASSERT_EQ(ArchiveKQLog(1), 0u);  // 19 .. 38 in archive2
    addEvents(20);
    ASSERT_EQ(ArchiveKQLog(1), 0u);  // 39 .. 58 in archive3
    const uint32_t held = IKQLGetEndSeqNum();
    // The history holds four bytes per archive, newest first: the archive's number and its count
    // of events, each a little-endian uint16. {3, 0, 20, 0} is archive 3 with the 20 events 39 to
    // 58.
    ASSERT_EQ(readFile(archivePath("history.log")), (Bytes{3, 0, 20, 0, 2, 0, 20, 0, 1, 0, 18, 0}));
    const int64_t second = fileSize(archivePath("archive2.xml.gz"));
    // Only the file goes; the history still names archive 2, which is the state under test.
    ASSERT_EQ(::unlink(archivePath("archive2.xml.gz").c_str()), 0);
    // Events 19 to 38 were in the missing archive, so the expected list jumps from 18 to 39 and
    // then runs on through the held events.
    std::vector<uint32_t> expected = range(1, 18);
    for (uint32_t seq = 39; seq <= held; seq++)
        expected.push_back(seq);

    const std::string name = exportWith(0, 0);
    ASSERT_TRUE(fileExists(name)) << name;
    const std::string all = joined(gzipMembers(readFile(name)));
    EXPECT_TRUE(wellFormed(all));
    EXPECT_EQ(sequencesIn(all), expected);
    EXPECT_TRUE(logContains("archive2.xml.gz, which the history names, is missing; left out")) << debugLog();

    const Bytes legacy = readFile(exportWith(0, 1));
    const std::string text(legacy.begin(), legacy.end());
    EXPECT_TRUE(wellFormed(text));
    EXPECT_EQ(sequencesIn(text), expected);

    uint32_t size = 0;
    ASSERT_EQ(IKQLExportSize(&size), 0u);
    ::rename(archivePath("archive1.xml.gz").c_str(), archivePath("archive2.xml.gz").c_str());
    // After the rename, archive 1 is the missing one and its bytes stand under archive 2's name.
    // The files present have the same sizes as before, so an estimate that sums what is there must
    // not change.
    uint32_t moved = 0;
    ASSERT_EQ(IKQLExportSize(&moved), 0u);
    EXPECT_NE(second, 0);
    EXPECT_EQ(size, moved) << "archives 1 and 3 counted, 2 not";
    EXPECT_EQ(IKQLExportSize(nullptr), KQL_STATUS_NULL_OR_INVALID);
}

// One damaged archive costs the full export only the events its damage
// touched: the export stays one document, each sound archive goes in as it
// is, and the damage is logged.
TEST_F(Export, ADamagedArchiveCostsTheFullExportOnlyItsDamagedEvents)
{
    addEvents(200);
    ASSERT_EQ(ArchiveKQLog(1), 0u);  // 1 .. 180 in archive1
    addEvents(20);
    ASSERT_EQ(ArchiveKQLog(1), 0u);  // 181 .. 218 in archive2
    const uint32_t held = IKQLGetEndSeqNum();
    const Bytes sound = readFile(archivePath("archive1.xml.gz"));
    const Bytes second = readFile(archivePath("archive2.xml.gz"));
    ASSERT_GT(sound.size(), 200u);
    // damage takes its bytes by value, so each case works on its own copy and the sound archive
    // stays as it was.
    struct Case {
        const char *name;
        std::function<Bytes(Bytes)> damage;
        size_t leastKept, mostKept;  // of archive1's 180 events
    };
    // The bounds follow from where the damage lies. The last 8 bytes of a gzip member are the CRC
    // and the length, 4 bytes each, so size - 6 falls in the CRC and the 180 events before it
    // still decode. A bit flipped within the data may spoil anything from nothing to everything,
    // so that case leaves the count open.
    const Case cases[] = {
        {"a flipped bit in the data", [](Bytes b) { b[b.size() / 2] ^= 0x10; return b; }, 0, 180},
        {"a flipped bit in the check value", [](Bytes b) { b[b.size() - 6] ^= 0x01; return b; }, 180, 180},
        {"cut in half", [](Bytes b) { b.resize(b.size() / 2); return b; }, 1, 179},
        {"bytes after the member", [](Bytes b) { b.insert(b.end(), {'j', 'u', 'n', 'k'}); return b; }, 180, 180},
        {"not gzip at all", [](Bytes b) { return Bytes(b.size(), 'x'); }, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the file with damage made from the sound bytes, so the cases do not
        // add up.
        writeFile(archivePath("archive1.xml.gz"), c.damage(sound));
        const std::string name = exportWith(0, 0);
        ASSERT_TRUE(fileExists(name)) << name;
        const Bytes file = readFile(name);
        const std::string all = joined(gzipMembers(file));
        EXPECT_TRUE(wellFormed(all)) << all.substr(0, 300);
        const std::vector<uint32_t> seqs = sequencesIn(all);
        // Archive1 holds the numbers up to 180 and stands first, so the leading run of such
        // numbers is what was saved from it.
        size_t fromFirst = 0;
        while (fromFirst < seqs.size() && seqs[fromFirst] <= 180)
            fromFirst++;
        EXPECT_GE(fromFirst, c.leastKept);
        EXPECT_LE(fromFirst, c.mostKept);
        for (size_t i = 1; i < fromFirst; i++)
            EXPECT_LT(seqs[i - 1], seqs[i]) << "archive1's events in order, each once";
        // Everything after that run must be exactly archive2 and the held events, with no gap and
        // nothing twice.
        EXPECT_EQ(std::vector<uint32_t>(seqs.begin() + static_cast<long>(fromFirst), seqs.end()), range(181, held));
        // The search is for the compressed bytes, not the text: an archive unpacked and packed
        // again could fail here even with the same events.
        EXPECT_NE(std::search(file.begin(), file.end(), second.begin(), second.end()), file.end())
            << "the sound archive goes in byte for byte";
        EXPECT_TRUE(logContains("archive1.xml.gz is damaged")) << debugLog();
        ::unlink(name.c_str());
    }
}

// A failed export names no file, and leaves none behind.
TEST_F(Export, AFailedExportNamesNoFile)
{
    // Enough events that none of the three kinds of export fits into the 16 KiB folder mounted
    // below.
    addEvents(300);
    const std::string dir = runtimePath("");
    std::filesystem::create_directories(dir);
    // Mounting needs rights that a test machine may not give. The reason comes back as text, empty
    // on success, and the test is skipped instead of failing.
    const std::string why = mountPrivateTmpfs(dir, 16 * 1024);
    if (!why.empty())
        GTEST_SKIP() << "no small tmpfs over the runtime folder (" << why << ")";
    // The full, the cache-only and the legacy export in turn; each must clean up after itself, or
    // the next would find the folder not empty.
    for (auto [cacheOnly, legacy] : {std::pair<uint16_t, uint8_t>{0, 0}, {1, 0}, {0, 1}}) {
        SCOPED_TRACE("cacheOnly " + std::to_string(cacheOnly) + ", legacy " + std::to_string(legacy));
        std::vector<char> name(KQL_PATH_MAX, '\0');
        EXPECT_NE(IKQLExportLog(name.data(), cacheOnly, legacy), 0u);
        EXPECT_EQ(std::string(name.data()), "") << "no name is handed back";
        EXPECT_TRUE(std::filesystem::is_empty(dir)) << "no partial export is left";
        EXPECT_EQ(IKQLGlobalsGetExportFlag(), 0);
    }
}

TEST_F(Export, InflateTakesTheFirstMemberOnly)
{
    const std::string a = root().path() + "/a";
    const std::string b = root().path() + "/b";
    const std::string two = root().path() + "/two.gz";
    writeText(a, "first member");
    writeText(b, "second member");
    // zipdeflate appends to its target, so the second call leaves a file of two gzip members.
    ASSERT_EQ(zipdeflate(a.c_str(), two.c_str(), 9), 0);
    ASSERT_EQ(zipdeflate(b.c_str(), two.c_str(), 9), 0);
    EXPECT_FALSE(fileExists(a)) << "the source is deleted";
    const std::string out = root().path() + "/out";
    // Success here does not mean that the whole file was unpacked: the second member is passed
    // over without an error.
    ASSERT_EQ(zipinflate(two.c_str(), out.c_str()), 0);
    Bytes text = readFile(out);
    EXPECT_EQ(std::string(text.begin(), text.end()), "first member");
    EXPECT_TRUE(fileExists(two)) << "the source stays";

    writeText(root().path() + "/bad.gz", "not gzip at all");
    // -3 is the answer both to data that is not gzip and to a source that does not exist.
    EXPECT_EQ(zipinflate((root().path() + "/bad.gz").c_str(), out.c_str()), -3);
    EXPECT_EQ(zipdeflate((root().path() + "/missing").c_str(), out.c_str(), 0), -3);
}

// C callers pass a buffer of 256 bytes for the export's name. A name that
// fits is written whole; one that does not (a long data root) fails the
// export, and not a byte past the 256 is touched.
TEST_F(Export, TheNameNeverOverrunsTheCallersBuffer)
{
    constexpr size_t kNameBuffer = 256;
    constexpr char kGuard = '\x5a';
    struct Variant {
        uint16_t cacheOnly;
        uint8_t legacy;
        const char *suffix;
    };
    const Variant variants[] = {{0, 0, ".xml.gz"}, {1, 0, ".xml"}, {0, 1, ".xml"}};
    addEvents(2);
    // Fills 320 bytes with the guard value and then zeroes the first 256, the part the export may
    // use. A byte written past it shows up as a changed guard.
    auto exportInto = [&](const Variant &v, std::vector<char> &buffer) {
        buffer.assign(kNameBuffer + 64, kGuard);
        std::fill(buffer.begin(), buffer.begin() + kNameBuffer, '\0');
        return IKQLExportLog(buffer.data(), v.cacheOnly, v.legacy);
    };
    auto guardIntact = [&](const std::vector<char> &buffer) {
        return std::all_of(buffer.begin() + kNameBuffer, buffer.end(), [&](char c) { return c == kGuard; });
    };

    // With the short root of the test each kind must succeed. This is the counterpart to the long
    // root below, where the same calls must fail.
    for (const Variant &v : variants) {
        std::vector<char> buffer;
        ASSERT_EQ(exportInto(v, buffer), 0u) << v.suffix;
        EXPECT_TRUE(guardIntact(buffer)) << v.suffix;
        const std::string name(buffer.data());
        EXPECT_TRUE(fileExists(name)) << name;
        EXPECT_EQ(name.substr(name.size() - std::strlen(v.suffix)), v.suffix);
        ::unlink(name.c_str());
    }
    // Takes the notices of the successful exports away, so that the check at the end sees only
    // what the failed ones would have added.
    takeNotices();

    // A data root under which the runtime directory's names are longer than
    // the buffer (the store's events stay held in memory).
    const std::string longRoot = root().path() + "/" + std::string(120, 'd') + "/" + std::string(120, 'e');
    ::setenv("KQL_ROOT", longRoot.c_str(), 1);
    // The two added folders make 242 characters and kqlog_0.xml another 11, so 253 are used before
    // the test's own root and the runtime folder are counted.
    for (const Variant &v : variants) {
        std::vector<char> buffer;
        EXPECT_EQ(exportInto(v, buffer), KQL_STATUS_FAILURE) << v.suffix;
        EXPECT_TRUE(guardIntact(buffer)) << v.suffix << ": written past the 256 bytes";
        // A shortened name would lead the caller to a file that does not exist, so the buffer must
        // stay empty rather than hold the part that fits.
        EXPECT_EQ(strnlen(buffer.data(), kNameBuffer), 0u) << v.suffix << ": no cut-off name";
        EXPECT_EQ(IKQLGlobalsGetExportFlag(), 0) << v.suffix;
    }
    // The path may be too long for the caller's buffer and still be valid for the file system, so
    // the failed export could have left a file there.
    for (const char *f : {"kqlog_0.xml", "kqlog_0.xml.gz", "kqlog_1.xml", "kqlog_1.xml.gz"})
        EXPECT_FALSE(fileExists(longRoot + KQL_RUNTIME_DIR + f)) << f << " left behind";
    ::setenv("KQL_ROOT", root().path().c_str(), 1);
    EXPECT_TRUE(takeNotices().empty()) << "no failed export is announced";
}

// The manager's export method hands back the name, or "" when the name
// would not fit.
TEST_F(Export, TheBusMethodAnswersWithTheNameOrNothing)
{
    addEvents(1);
    // The bus has to stand before the service and the client that talk over it. Being declared
    // first, it is also the last of the three to be torn down.
    PrivateBus bus;
    ServiceLoop service;
    ASSERT_TRUE(service.waitServing(bus));
    BusClient client;
    auto exportOverBus = [&] {
        // The arguments are those of IKQLExportLog: cache-only set, legacy not.
        auto reply = client.callManager("ExportKQLog", "qb", uint16_t{1}, 0);
        EXPECT_GE(reply.result, 0) << reply.errorName;
        const char *name = nullptr;
        EXPECT_GE(sd_bus_message_read(reply.message.get(), "s", &name), 0);
        // A reply without a string gives "<unread>", which keeps it apart from the empty name that
        // is a valid answer.
        return std::string(name != nullptr ? name : "<unread>");
    };
    EXPECT_EQ(exportOverBus(), runtimePath("kqlog_0.xml"));
    EXPECT_TRUE(fileExists(runtimePath("kqlog_0.xml")));

    const std::string longRoot = root().path() + "/" + std::string(240, 'r');
    ::setenv("KQL_ROOT", longRoot.c_str(), 1);
    // Changing the variable in the test reaches the service because the service loop runs in the
    // same process.
    EXPECT_EQ(exportOverBus(), "");
    ::setenv("KQL_ROOT", root().path().c_str(), 1);
    // The first export is still there, so the next one takes slot 1. The failed call in between
    // has used up no slot.
    EXPECT_EQ(exportOverBus(), runtimePath("kqlog_1.xml"));
}

// Links planted under the export's names or its work files' old fixed names
// are never written through; the export still succeeds beside them.
TEST_F(Export, LinksInTheRuntimeDirectoryAreNotFollowed)
{
    addEvents(2);
    const std::string target = root().path() + "/made-through-a-link";
    std::filesystem::create_directories(runtimePath(""));
    // The links point to a file that does not exist. Opening one of them for creation would make
    // that file, so its mere presence later proves a write through a link.
    for (const char *name : {"kqlog_0.xml", "tempkqlogcacheexport", "tempkqlogcacheexport.gz"})
        ASSERT_EQ(::symlink(target.c_str(), runtimePath(name).c_str()), 0) << name;

    for (uint16_t cacheOnly : {0, 1}) {
        SCOPED_TRACE(cacheOnly);
        const std::string name = exportWith(cacheOnly, 0);
        EXPECT_FALSE(fileExists(target)) << "written through a link";
        // lstat looks at the name itself; stat would follow a link and report on its target.
        struct stat st {};
        ASSERT_EQ(::lstat(name.c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        // Slot 0 counts as taken although the link leads nowhere. The full export therefore gets
        // slot 1 and the cache-only one slot 2.
        EXPECT_NE(name, runtimePath("kqlog_0.xml")) << "the slot of the link is taken";
    }
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(runtimePath("")))
        left.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string> {"kqlog_0.xml", "kqlog_1.xml.gz", "kqlog_2.xml",
                                               "tempkqlogcacheexport", "tempkqlogcacheexport.gz"}))
        << "the links, the two exports, and no work file";
}

namespace {

// Hostile texts as a client submits them, and what a reader of the XML must
// get back: the text itself, with bytes and characters that no XML document
// can hold read as U+FFFD, and text escaped as the builder escapes read as
// the original.
struct Hostile {
    // The text as submitted, put into each field under test.
    std::string value;
    // What an XML parser must return for it once references are resolved.
    std::string readBack;
};

// The position in this table matters: the events are stored in this order into an empty log, so
// entry i gets sequence number i + 1, and checkDocument finds its row by that. An unknown
// reference such as &bogus; must come back literally, while &amp; is taken as already escaped and
// comes back as &.
const Hostile kHostile[] = {
    {"]]>", "]]>"},
    {"&bogus;", "&bogus;"},
    {"&#1;", "&#1;"},
    {"&#xFFFE;", "&#xFFFE;"},
    {"bell\x07 esc\x1b", "bell\xEF\xBF\xBD esc\xEF\xBF\xBD"},
    {"\xc0\xaf \xff", "\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD"},
    {"</JobID></Event><Event>", "</JobID></Event><Event>"},
    {"a &amp; b &lt;c&gt;", "a & b <c>"},
};

// Every Event element of a document, by its Sequence attribute.
std::map<uint32_t, xmlNodePtr> eventsOf(xmlDocPtr doc)
{
    std::map<uint32_t, xmlNodePtr> events;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    // Looks at the direct children of the root only, which is where Event elements stand. An empty
    // document gives an empty map.
    for (xmlNodePtr node = root != nullptr ? root->children : nullptr; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        // xmlGetProp returns an allocated copy that must be released. The node pointers in the map
        // belong to the document and are valid only until it is freed.
        xmlChar *seq = xmlGetProp(node, reinterpret_cast<const xmlChar *>("Sequence"));
        if (seq != nullptr)
            events[static_cast<uint32_t>(std::strtoul(reinterpret_cast<const char *>(seq), nullptr, 10))] = node;
        xmlFree(seq);
    }
    return events;
}

// Takes a null parent and returns null for it, so calls can be nested, as in child(child(event,
// "Source"), name), without a check at each level.
xmlNodePtr child(xmlNodePtr parent, const char *name)
{
    for (xmlNodePtr c = parent != nullptr ? parent->children : nullptr; c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, reinterpret_cast<const xmlChar *>(name)) == 0)
            return c;
    return nullptr;
}

// A missing node gives "(absent)", which equals none of the expected texts. The comparison then
// fails with a readable message instead of a crash.
std::string content(xmlNodePtr node)
{
    xmlChar *c = node != nullptr ? xmlNodeGetContent(node) : nullptr;
    std::string text = c != nullptr ? reinterpret_cast<const char *>(c) : "(absent)";
    xmlFree(c);
    return text;
}

std::string attribute(xmlNodePtr node, const char *name)
{
    xmlChar *c = node != nullptr ? xmlGetProp(node, reinterpret_cast<const xmlChar *>(name)) : nullptr;
    std::string text = c != nullptr ? reinterpret_cast<const char *>(c) : "(absent)";
    xmlFree(c);
    return text;
}

// storeHostileEvents fills the log, the test writes it out in each form, and checkDocument parses
// the result and compares it with kHostile. The two sides are tied together by sequence number
// alone.
class HostileExport : public Export {
protected:
    // One event per hostile value, each field holding it, stored as a
    // submission over the bus stores it; then one event per ConfigResults
    // value that holds node kinds beyond elements and text.
    void storeHostileEvents()
    {
        for (const Hostile &h : kHostile) {
            store({{"Message", h.value},
                   {"FQDD", h.value},
                   {"JobID", h.value},
                   {"Username", h.value},
                   {"IPAddress", h.value},
                   {"Component", h.value},
                   {"ConfigResults", "<c><v>" + h.value + "</v></c>"}},
                  h.value);
        }
        // These follow the 8 hostile events and so get the numbers 9 to 11, which checkDocument
        // recognises as lying past the table. The split CDATA sections spell the text ]]>, which
        // cannot stand inside a single one.
        for (const char *config : {"<!DOCTYPE c [<!ENTITY x \"y\">]><c>&x;</c>",
                                   "<!DOCTYPE c [<!ENTITY x \"y\">]><c><v a=\"&x;\">&x;<w/></v></c>",
                                   "<c><!--n--><?p i?><v><![CDATA[]]]]><![CDATA[>]]></v></c>"})
            store({{"Message", "config"}, {"ConfigResults", config}});
    }

    // With a text, an argument list and a comment of it are added as items:
    // the bus refuses text that is not UTF-8, but a record from elsewhere
    // may hold any bytes.
    void store(const KQLEntry_gen::AdditionalData &data, const std::string &comment = std::string())
    {
        KQLEntry_gen entry;
        entry.agentID(66);
        entry.category(4);
        entry.severity(3);
        entry.messageID("TST001");
        entry.additionalData(data);
        // The buffer has the full event size, not just the header's, because the items are added
        // in place behind the header.
        Bytes buffer(KQL_EVENT_BUF_SIZE);
        auto *record = reinterpret_cast<KQLogEventHeader *>(buffer.data());
        ASSERT_EQ(BuildEventHeaderFromEntry(entry, record, buffer.size()), 0u);
        if (!comment.empty()) {
            // The comment item is 8 bytes, zero here, followed by two strings that each end in a
            // NUL. For "]]>" that makes 8 + 4 + 4 = 16 bytes. The strings come back as the Comment
            // element's text and its Username attribute.
            std::string value(8, '\0');
            value += comment + '\0' + comment + '\0';
            ASSERT_EQ(KQLOGSUPTAddEventTLV(record, KQL_EVENT_BUF_SIZE, TLV_TAG_KQL_Comment,
                                           static_cast<uint16_t>(value.size()), value.data()),
                      0u);
            // The text with its NUL, then one more NUL: an empty string closes the argument list.
            // "]]>" takes 5 bytes.
            const std::string arguments = comment + '\0' + '\0';
            ASSERT_EQ(KQLOGSUPTAddEventTLV(record, KQL_EVENT_BUF_SIZE, TLV_TAG_KQL_MessageArgs,
                                           static_cast<uint16_t>(arguments.size()), arguments.data()),
                      0u);
        }
        ASSERT_EQ(AddKQLogEvent(record), 0u);
    }

    // Checks every hostile event the document holds; returns how many.
    size_t checkDocument(const std::string &xml, const char *what)
    {
        // XML_PARSE_HUGE lifts libxml2's built-in size limits, so that a long text does not count
        // as a malformed document.
        xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), what, nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                                          XML_PARSE_HUGE);
        EXPECT_NE(doc, nullptr) << what << "\n" << xml.substr(0, 2000);
        if (doc == nullptr)
            return 0;
        size_t checked = 0;
        for (const auto &[seq, event] : eventsOf(doc)) {
            // Number 0 is caught here too, also because seq - 1 below would wrap round and index
            // far outside the table.
            if (seq == 0 || seq > std::size(kHostile)) {
                EXPECT_EQ(content(child(event, "Message")), "config") << what;
                continue;
            }
            const Hostile &h = kHostile[seq - 1];
            for (const char *name : {"Message", "FQDD", "JobID"})
                EXPECT_EQ(content(child(event, name)), h.readBack) << what << " " << name << " " << h.value;
            for (const char *name : {"Username", "IPAddress", "Component"})
                EXPECT_EQ(content(child(child(event, "Source"), name)), h.readBack) << what << " " << name;
            EXPECT_EQ(content(child(child(event, "MessageArgs"), "Arg")), h.readBack) << what << " Arg";
            EXPECT_EQ(content(child(event, "Comment")), h.readBack) << what << " Comment";
            EXPECT_EQ(attribute(child(event, "Comment"), "Username"), h.readBack) << what << " Comment user";
            checked++;
        }
        // Freed only after the loop, since the map's nodes are part of the document.
        xmlFreeDoc(doc);
        return checked;
    }
};

}  // namespace

TEST_F(HostileExport, EveryFileWrittenParsesAndReadsBackTheStoredTexts)
{
    storeHostileEvents();
    const size_t hostile = std::size(kHostile);
    // The 8 hostile events and the 3 with special ConfigResults: 11 in all.
    const size_t total = hostile + 3;

    // This has to come before the archiving below, because the cache-only export holds only events
    // that have not been archived yet.
    Bytes cache = readFile(exportWith(1, 0));
    EXPECT_EQ(checkDocument(std::string(cache.begin(), cache.end()), "cache-only export"), hostile);

    ASSERT_EQ(ArchiveKQLog(1), 0u) << "an archive of every kind of stored event";
    auto archived = gzipMembers(readFile(archivePath("archive1.xml.gz")));
    ASSERT_EQ(archived.size(), 1u);
    // An archive file is a run of elements without a root, so it is wrapped in one to be parsed.
    size_t inArchive = checkDocument("<Archive>" + archived[0] + "</Archive>", "archive file");
    // Archiving may leave some of the events in the log, so this document is only required to hold
    // at least one of the hostile ones.
    EXPECT_GT(inArchive, 0u);

    auto members = gzipMembers(readFile(exportWith(0, 0)));
    EXPECT_EQ(checkDocument(joined(members), "full export"), hostile);
    Bytes legacy = readFile(exportWith(0, 1));
    EXPECT_EQ(checkDocument(std::string(legacy.begin(), legacy.end()), "legacy export"), hostile);
    EXPECT_EQ(countOf(joined(members), "<Event "), total);
}

TEST_F(Export, ADamagedArchiveAddsOnlyWholeEventsToTheLegacyExport)
{
    // Two archives: the older one is damaged in each way below, the newer
    // one is intact. The legacy export must stay one well-formed document
    // holding whole Event elements only.
    addEvents(40);
    ASSERT_EQ(ArchiveKQLog(1), 0u);  // events 1 to 36 in archive1
    addEvents(40);
    ASSERT_EQ(ArchiveKQLog(1), 0u);  // archive2
    const std::string first = archivePath("archive1.xml.gz");
    const Bytes intact = readFile(first);
    ASSERT_GT(intact.size(), 200u);

    struct Damage {
        const char *what;
        Bytes bytes;
    };
    // The three kinds of damage hit different stages: the cut leaves a member without an end, the
    // changed byte at two thirds upsets the decoding, and size - 6 lies in the CRC, so there the
    // data decodes fully before the check fails.
    Bytes cut(intact.begin(), intact.begin() + static_cast<long>(intact.size() / 2));
    Bytes flipped = intact;
    flipped[flipped.size() * 2 / 3] ^= 0x5A;
    Bytes badCrc = intact;
    badCrc[badCrc.size() - 6] ^= 0xFF;
    const Damage damages[] = {{"cut in half", cut}, {"a flipped byte", flipped}, {"a wrong CRC", badCrc}};

    // The count to measure against must be taken now, while archive1 is still sound; the loop
    // below overwrites it.
    const size_t intactEvents = [&] {
        const std::string legacy = exportWith(0, 1);
        Bytes bytes = readFile(legacy);
        return countOf(std::string(bytes.begin(), bytes.end()), "<Event ");
    }();
    for (const Damage &d : damages) {
        writeFile(first, d.bytes);
        const std::string legacy = exportWith(0, 1);
        Bytes bytes = readFile(legacy);
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_TRUE(wellFormed(text)) << d.what << "\n" << text.substr(0, 600);
        size_t events = countOf(text, "<Event ");
        EXPECT_LE(events, intactEvents) << d.what;
        // Archive1 holds 36 events, so losing it entirely is the worst allowed: of 80 events at
        // least 44 must remain.
        EXPECT_GE(events, intactEvents - 36) << d.what << ": the intact archive and the held events stay";
        // An element cut off in the middle would have its opening tag but no closing one. Opening
        // tags without attributes are subtracted because the first count does not include them.
        EXPECT_EQ(countOf(text, "<Event "), countOf(text, "</Event>") - countOf(text, "<Event>"))
            << d.what << ": every Event element is whole";
    }
}

// Work files of the store's rewrites and of the archive that a kill left in
// the runtime folder are removed at start; other files there are kept.
TEST_F(Export, TheStartUpCleanUpRemovesWorkFilesLeftByAKill)
{
    // Each of these is the name of a work file, a dot and exactly six characters.
    const std::vector<std::string> left = {"event.log.a1B2c3", "comments.log.XyZ123", "archive.xml.q9w8e7",
                                           "archive.xml.gz.000000"};
    // Near misses: no suffix at all, eight characters, five characters, and a six-character suffix
    // on a name that is not one of the work files.
    const std::vector<std::string> kept = {"event.log", "event.log.toolong7", "comments.log.12345",
                                           "DMDownKQLog", "other.log.abcdef"};
    for (const auto &name : left)
        writeText(runtimePath(name), "x");
    for (const auto &name : kept)
        writeText(runtimePath(name), "x");
    EXPECT_EQ(RemoveTempExportFiles(), 0u);
    for (const auto &name : left)
        EXPECT_FALSE(fileExists(runtimePath(name))) << name;
    for (const auto &name : kept)
        EXPECT_TRUE(fileExists(runtimePath(name))) << name;
}
