// Exports: file names and slots, the full export as gzip members, the
// cache-only and legacy documents, the size estimate and the zlib wrappers.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "archive/kqlarchive.h"
#include "archive/kqlexport.h"
#include "archive/kqlzip.h"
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
    std::vector<std::string> members;
    size_t offset = 0;
    while (offset < file.size()) {
        z_stream stream {};
        inflateInit2(&stream, 31);
        stream.next_in = const_cast<Bytef *>(file.data() + offset);
        stream.avail_in = static_cast<uInt>(file.size() - offset);
        std::string out;
        int status = Z_OK;
        while (status == Z_OK) {
            char chunk[4096];
            stream.next_out = reinterpret_cast<Bytef *>(chunk);
            stream.avail_out = sizeof chunk;
            status = inflate(&stream, Z_NO_FLUSH);
            out.append(chunk, sizeof chunk - stream.avail_out);
        }
        size_t used = file.size() - offset - stream.avail_in;
        inflateEnd(&stream);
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
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "export.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    bool ok = doc != nullptr;
    xmlFreeDoc(doc);
    return ok;
}

size_t countOf(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

class Export : public StoredLogTest {
protected:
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
    EXPECT_EQ(members[0], std::string(KQL_EXPORT_HEADER) + "\n");
    EXPECT_EQ(countOf(members[1], "<Event "), 3u);
    EXPECT_TRUE(wellFormed(joined(members)));
    auto notices = takeNotices();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().messageID, "LOG008");
    EXPECT_EQ(notices.back().firstArgument, "KQ Log exported.");
    EXPECT_EQ(IKQLGlobalsGetExportFlag(), 0);
}

TEST_F(Export, ArchivesAreCopiedAsTheyAreBetweenHeaderAndHeldEvents)
{
    addEvents(20);
    ASSERT_EQ(ArchiveKQLog(1), 0u);  // events 1 to 18 archived
    addEvents(2);
    const std::string name = exportWith(0, 0);
    auto members = gzipMembers(readFile(name));
    ASSERT_EQ(members.size(), 3u);
    const std::string all = joined(members);
    EXPECT_TRUE(wellFormed(all)) << all.substr(0, 400);
    EXPECT_EQ(countOf(all, "<Event "), 22u);
    EXPECT_LT(all.find("Sequence=\"1\""), all.find("Sequence=\"19\""));

    // The legacy export: one plain document with the same events.
    const std::string legacy = exportWith(0, 1);
    Bytes bytes = readFile(legacy);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_TRUE(wellFormed(text)) << text.substr(0, 400);
    EXPECT_EQ(countOf(text, "<Event "), 22u);
    EXPECT_EQ(countOf(text, "<?xml"), 1u);

    uint32_t size = 0;
    ASSERT_EQ(IKQLExportSize(&size), 0u);
    EXPECT_GT(size, static_cast<uint32_t>(fileSize(archivePath("archive1.xml.gz"))));
}

TEST_F(Export, TheCacheOnlyExportHoldsTheHeldEvents)
{
    addEvents(4);
    const std::string name = exportWith(1, 0);
    EXPECT_EQ(name, runtimePath("kqlog_0.xml"));
    Bytes bytes = readFile(name);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KQLogEvents Version=\"1\">", 0), 0u);
    EXPECT_TRUE(wellFormed(text));
    EXPECT_EQ(countOf(text, "<Event "), 4u);
    EXPECT_EQ(takeNotices().back().messageID, "LOG009");
}

TEST_F(Export, SlotsAndTheRunningExport)
{
    writeText(runtimePath("kqlog_0.xml"), "x");
    writeText(runtimePath("kqlog_1.xml.gz"), "x");
    char name[KQL_PATH_MAX];
    GetExportFileName(name, ".xml");
    EXPECT_EQ(std::string(name), runtimePath("kqlog_2.xml"));
    writeText(runtimePath("kqlog_2.xml"), "x");
    writeText(runtimePath("kqlog_0.xml.gz"), "x");
    GetExportFileName(name, ".xml");
    EXPECT_EQ(std::string(name), runtimePath("kqlog_0.xml"));
    for (const char *f : {"kqlog_0.xml", "kqlog_0.xml.gz", "kqlog_1.xml.gz", "kqlog_2.xml"})
        EXPECT_FALSE(fileExists(runtimePath(f))) << f;

    IKQLGlobalsSetExportFlag(1);
    std::vector<char> buffer(KQL_PATH_MAX, '\0');
    EXPECT_EQ(IKQLExportLog(buffer.data(), 0, 0), KQL_STATUS_EXPORT_IN_PROGRESS);
    EXPECT_EQ(buffer[0], '\0') << "nothing touched";
    IKQLGlobalsSetExportFlag(0);
    EXPECT_EQ(IKQLExportLog(nullptr, 0, 0), KQL_STATUS_FAILURE);

    writeText(runtimePath("kqlog_1.xml"), "x");
    EXPECT_EQ(RemoveTempExportFiles(), 0u);
    EXPECT_FALSE(fileExists(runtimePath("kqlog_1.xml")));
}

TEST_F(Export, AMissingArchiveFailsTheFullExportOnly)
{
    addEvents(2);
    Bytes history = {7, 0, 1, 0, 6, 0, 1, 0, 5, 0, 1, 0};
    writeFile(archivePath("history.log"), history);
    writeFile(archivePath("archive5.xml.gz"), Bytes(100, 1));
    writeFile(archivePath("archive7.xml.gz"), Bytes(50, 1));
    std::vector<char> name(KQL_PATH_MAX, '\0');
    EXPECT_EQ(IKQLExportLog(name.data(), 0, 0), KQL_STATUS_FAILURE);
    EXPECT_FALSE(fileExists(name.data())) << "the partial export is deleted";
    EXPECT_EQ(IKQLGlobalsGetExportFlag(), 0);

    uint32_t size = 0;
    ASSERT_EQ(IKQLExportSize(&size), 0u);
    const uint32_t held = size - 150;
    EXPECT_GT(held, 0u) << "archives 5 and 7 and the held events";
    EXPECT_EQ(IKQLExportSize(nullptr), KQL_STATUS_NULL_OR_INVALID);
}

TEST_F(Export, InflateTakesTheFirstMemberOnly)
{
    const std::string a = root().path() + "/a";
    const std::string b = root().path() + "/b";
    const std::string two = root().path() + "/two.gz";
    writeText(a, "first member");
    writeText(b, "second member");
    ASSERT_EQ(zipdeflate(a.c_str(), two.c_str(), 9), 0);
    ASSERT_EQ(zipdeflate(b.c_str(), two.c_str(), 9), 0);
    EXPECT_FALSE(fileExists(a)) << "the source is deleted";
    const std::string out = root().path() + "/out";
    ASSERT_EQ(zipinflate(two.c_str(), out.c_str()), 0);
    Bytes text = readFile(out);
    EXPECT_EQ(std::string(text.begin(), text.end()), "first member");
    EXPECT_TRUE(fileExists(two)) << "the source stays";

    writeText(root().path() + "/bad.gz", "not gzip at all");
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
    auto exportInto = [&](const Variant &v, std::vector<char> &buffer) {
        buffer.assign(kNameBuffer + 64, kGuard);
        std::fill(buffer.begin(), buffer.begin() + kNameBuffer, '\0');
        return IKQLExportLog(buffer.data(), v.cacheOnly, v.legacy);
    };
    auto guardIntact = [&](const std::vector<char> &buffer) {
        return std::all_of(buffer.begin() + kNameBuffer, buffer.end(), [&](char c) { return c == kGuard; });
    };

    for (const Variant &v : variants) {
        std::vector<char> buffer;
        ASSERT_EQ(exportInto(v, buffer), 0u) << v.suffix;
        EXPECT_TRUE(guardIntact(buffer)) << v.suffix;
        const std::string name(buffer.data());
        EXPECT_TRUE(fileExists(name)) << name;
        EXPECT_EQ(name.substr(name.size() - std::strlen(v.suffix)), v.suffix);
        ::unlink(name.c_str());
    }
    takeNotices();

    // A data root under which the runtime directory's names are longer than
    // the buffer (the store's events stay held in memory).
    const std::string longRoot = root().path() + "/" + std::string(120, 'd') + "/" + std::string(120, 'e');
    ::setenv("KQL_ROOT", longRoot.c_str(), 1);
    for (const Variant &v : variants) {
        std::vector<char> buffer;
        EXPECT_EQ(exportInto(v, buffer), KQL_STATUS_FAILURE) << v.suffix;
        EXPECT_TRUE(guardIntact(buffer)) << v.suffix << ": written past the 256 bytes";
        EXPECT_EQ(strnlen(buffer.data(), kNameBuffer), 0u) << v.suffix << ": no cut-off name";
        EXPECT_EQ(IKQLGlobalsGetExportFlag(), 0) << v.suffix;
    }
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
    PrivateBus bus;
    ServiceLoop service;
    ASSERT_TRUE(service.waitServing(bus));
    BusClient client;
    auto exportOverBus = [&] {
        auto reply = client.callManager("ExportKQLog", "qb", uint16_t{1}, 0);
        EXPECT_GE(reply.result, 0) << reply.errorName;
        const char *name = nullptr;
        EXPECT_GE(sd_bus_message_read(reply.message.get(), "s", &name), 0);
        return std::string(name != nullptr ? name : "<unread>");
    };
    EXPECT_EQ(exportOverBus(), runtimePath("kqlog_0.xml"));
    EXPECT_TRUE(fileExists(runtimePath("kqlog_0.xml")));

    const std::string longRoot = root().path() + "/" + std::string(240, 'r');
    ::setenv("KQL_ROOT", longRoot.c_str(), 1);
    EXPECT_EQ(exportOverBus(), "");
    ::setenv("KQL_ROOT", root().path().c_str(), 1);
    EXPECT_EQ(exportOverBus(), runtimePath("kqlog_1.xml"));
}

// Links planted under the export's names or its work files' old fixed names
// are never written through; the export still succeeds beside them.
TEST_F(Export, LinksInTheRuntimeDirectoryAreNotFollowed)
{
    addEvents(2);
    const std::string target = root().path() + "/made-through-a-link";
    std::filesystem::create_directories(runtimePath(""));
    for (const char *name : {"kqlog_0.xml", "tempkqlogcacheexport", "tempkqlogcacheexport.gz"})
        ASSERT_EQ(::symlink(target.c_str(), runtimePath(name).c_str()), 0) << name;

    for (uint16_t cacheOnly : {0, 1}) {
        SCOPED_TRACE(cacheOnly);
        const std::string name = exportWith(cacheOnly, 0);
        EXPECT_FALSE(fileExists(target)) << "written through a link";
        struct stat st {};
        ASSERT_EQ(::lstat(name.c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_NE(name, runtimePath("kqlog_0.xml")) << "the slot of the link is taken";
    }
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(runtimePath("")))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string> {"kqlog_0.xml", "kqlog_1.xml.gz", "kqlog_2.xml",
                                               "tempkqlogcacheexport", "tempkqlogcacheexport.gz"}))
        << "the links, the two exports, and no work file";
}
