// The kqlfiltercache tool: a list compiles into a cache file that the
// library loads and searches, a dump reads back as the same list, and bad
// input is refused with its line number.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/kqlalert.h"
#include "platform/kqlpaths.h"
#include "platform/sm.h"
#include "records/kqlogrecord.h"
#include "tests/support/private_bus.hpp"
#include "tests/support/test_root.hpp"

namespace {

// The paths come from the build, so the tests run the tool that was just built as a separate
// process and read the list of the source tree.
const std::string kTool = std::string(KQL_BINARY_DIR) + "/tools/kqlfiltercache";
const std::string kShippedList = std::string(KQL_SOURCE_DIR) + "/data/msgidfilters.txt";

struct Listed {
    uint32_t defaultActions;
    uint32_t permitted;
    // The defaulted comparison lets whole maps of these be compared in one check.
    bool operator==(const Listed &) const = default;
};

// The message IDs of a list and their actions, read independently of the tool.
std::map<std::string, Listed> readList(const std::string &path)
{
    std::map<std::string, Listed> ids;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // Without a '#' find returns npos and the whole line stays. Lines with fewer than three
        // fields, such as blank ones, are skipped.
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string id, def, permitted;
        // Base 0 reads both spellings of a number: "USR0030 1 0x3709" gives 1 and hexadecimal
        // 3709.
        if (fields >> id >> def >> permitted)
            ids[id] = {static_cast<uint32_t>(std::stoul(def, nullptr, 0)),
                       static_cast<uint32_t>(std::stoul(permitted, nullptr, 0))};
    }
    return ids;
}

class FilterCacheTool : public kqltest::KqlTest {
protected:
    void TearDown() override
    {
        // The library keeps the loaded cache in globals that outlive a test. Pointer and count are
        // cleared together, so the next test cannot find a count without its items.
        SMFreeMem(pgMsgIDEventFiltersCache);
        pgMsgIDEventFiltersCache = nullptr;
        msgIDEventFiltersCount = 0;
        KqlTest::TearDown();
    }
    int tool(const std::vector<std::string> &args, std::string &output)
    {
        std::vector<std::string> argv = {kTool};
        argv.insert(argv.end(), args.begin(), args.end());
        return kqltest::runCommand(argv, output);
    }
    std::string list(const std::string &name, const std::string &text)
    {
        const std::string path = root().path() + "/" + name;
        kqltest::writeText(path, text);
        return path;
    }
    // Where the tool writes and reads when it is given no cache path, inside the test's own root.
    std::string cachePath() const { return resolve(KQL_MSGID_FILTER_FILE); }
};

TEST_F(FilterCacheTool, ShippedListCompilesIntoTheDataRootAndEveryIDIsFound)
{
    std::string output;
    ASSERT_EQ(tool({"compile", kShippedList}, output), 0) << output;
    const auto ids = readList(kShippedList);
    // The eleven IDs named below have to be in the list, so a smaller count means it was not read
    // properly.
    ASSERT_GE(ids.size(), 11u);
    for (const char *own : {"LOG007", "LOG008", "LOG009", "LOG201", "LOG202", "LOG203", "LOG204",
                            "RAC1287", "RAC0312", "USR0036", "TST001"})
        EXPECT_EQ(ids.count(own), 1u) << own;

    const auto bytes = kqltest::readFile(cachePath());
    // The file is a 4-byte count followed by items of 24 bytes, so 11 items take 4 + 264 = 268
    // bytes.
    ASSERT_EQ(bytes.size(), 4 + 24 * ids.size());
    EXPECT_EQ(kql_get_u32(bytes.data()), ids.size());
    for (size_t i = 0; i < ids.size(); i++) {
        const uint8_t *item = bytes.data() + 4 + 24 * i;
        if (i > 0) {
            // The order is strict, so two items with the same key fail here as well.
            EXPECT_LT(kql_get_u32(item - 24), kql_get_u32(item)) << "ascending keys";
        }
        for (size_t r = 4; r < 16; r++)
            EXPECT_EQ(item[r], 0) << "reserved byte " << r << " of item " << i;
    }

    // From here on the library itself loads the file, in this process and from the same data root,
    // so tool and library have to agree on the layout.
    ASSERT_EQ(BuildMsgIDEventFiltersCache(), 0u);
    ASSERT_EQ(msgIDEventFiltersCount, ids.size());
    for (const auto &[id, actions] : ids) {
        MsgIDEventFilterItem item{};
        ASSERT_EQ(GetMsgIDEventFilter(id.c_str(), &item), 0u) << id;
        // The key is the CRC-32 of the message ID text; the ID itself is not in the file, which is
        // why a dump needs a list to show names.
        EXPECT_EQ(kql_get_u32(&item.key), SMCRC32Compute_str(id.c_str()));
        EXPECT_EQ(kql_get_u32(&item.filterActions), actions.defaultActions) << id;
        EXPECT_EQ(kql_get_u32(&item.permittedFilterActions), actions.permitted) << id;
    }
    MsgIDEventFilterItem item{};
    // A lookup that finds nothing returns a value other than 0, so an unknown ID can be told from
    // a hit.
    EXPECT_NE(GetMsgIDEventFilter("ZZZ9999", &item), 0u);
}

TEST_F(FilterCacheTool, DumpReadsBackAsAListThatCompilesToTheSameFile)
{
    // The list mixes what a reader has to cope with: a comment line, a blank line, a trailing
    // comment, tabs, decimal and hexadecimal numbers, the largest 32-bit value and a one-letter
    // ID.
    const std::string source = list("source.txt",
                                    "# a comment line\n"
                                    "\n"
                                    "USR0030 1 0x3709   # trailing comment\n"
                                    "\tPSU0001\t0x0109\t4294967295\n"
                                    "A 0 0\n");
    const std::string first = root().path() + "/first.bin";
    std::string output;
    ASSERT_EQ(tool({"compile", source, first}, output), 0) << output;

    // Without names the items come back by key, and still compile.
    ASSERT_EQ(tool({"dump", first}, output), 0) << output;
    // 4294967295 was written in decimal and comes back in hexadecimal, so the dump keeps the value
    // but not the spelling.
    EXPECT_NE(output.find("0xFFFFFFFF"), std::string::npos) << output;
    const std::string byKey = list("bykey.txt", output);
    const std::string second = root().path() + "/second.bin";
    ASSERT_EQ(tool({"compile", byKey, second}, output), 0) << output;
    // A key may stand in a list in place of its message ID, so even a dump without names leads
    // back to the same bytes.
    EXPECT_EQ(kqltest::readFile(second), kqltest::readFile(first));

    // With the list as names the dump gives the message IDs.
    ASSERT_EQ(tool({"dump", first, "--ids", source}, output), 0) << output;
    EXPECT_EQ(readList(list("named.txt", output)), readList(source));
    for (const char *id : {"USR0030", "PSU0001", "A "})
        EXPECT_NE(output.find(id), std::string::npos) << output;
    const std::string third = root().path() + "/third.bin";
    // Uses named.txt, which the comparison above wrote through list, so this step has to come
    // after it.
    ASSERT_EQ(tool({"compile", root().path() + "/named.txt", third}, output), 0) << output;
    EXPECT_EQ(kqltest::readFile(third), kqltest::readFile(first));

    // An empty list gives a file of count 0, which dumps and loads.
    ASSERT_EQ(tool({"compile", list("empty.txt", "# nothing\n")}, output), 0) << output;
    // With no output path the cache goes to the data root. Only the count of 0 is in it, and the
    // plain dump and the library below read that same file.
    EXPECT_EQ(kqltest::readFile(cachePath()), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(tool({"dump"}, output), 0) << output;
    EXPECT_EQ(BuildMsgIDEventFiltersCache(), 0u);
}

TEST_F(FilterCacheTool, BadInputIsRefusedWithItsLineAndNothingIsWritten)
{
    struct Case {
        const char *text;
        const char *message;
    };
    // Each message starts with the line number, counted over comment lines too, so "# c" makes the
    // bad line number 2. 4294967296 is one more than 32 bits can hold. A duplicate names both
    // lines, and a key given twice counts as one.
    const std::vector<Case> cases = {
        {"USR0030 1 1\nLOG007 1 1\nUSR0030 1 3\n", ":3: duplicate of line 1 (USR0030)"},
        {"USR0030 1\n", ":1: expected MSGID DEFAULT PERMITTED, found 2 fields"},
        {"# c\nUSR0030 1 1 1\n", ":2: expected MSGID DEFAULT PERMITTED, found 4 fields"},
        {"USR0030 0x1G 1\n", ":1: bad default actions \"0x1G\""},
        {"USR0030 1 4294967296\n", ":1: bad permitted actions \"4294967296\""},
        {"USR0030 -1 1\n", ":1: bad default actions \"-1\""},
        {"1USR 1 1\n", ":1: bad message ID \"1USR\""},
        {"USRAB001 1 1\n", ":1: bad message ID \"USRAB001\""},
        {"USR000301 1 1\n", ":1: bad message ID \"USR000301\""},
        {"0x123 1 1\n", ":1: bad message ID \"0x123\""},
        {"0x12345678 1 1\n0x12345678 2 2\n", ":2: duplicate of line 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = list("bad.txt", c.text);
        std::string output;
        EXPECT_EQ(tool({"compile", path}, output), 1);
        EXPECT_NE(output.find(path + c.message), std::string::npos) << output;
        // No earlier step has made a cache in this root, so a file found here would come from the
        // refused compile.
        EXPECT_FALSE(kqltest::fileExists(cachePath()));
    }
    std::string output;
    // The exit codes tell the failures apart: 1 for refused content, 2 for a wrong command line, 3
    // for a list that cannot be opened.
    EXPECT_EQ(tool({"compile", root().path() + "/missing.txt"}, output), 3);
    EXPECT_EQ(tool({"compile"}, output), 2);
    EXPECT_EQ(tool({"frobnicate", "x"}, output), 2);

    // A file that is not a whole cache is refused by the dump.
    kqltest::writeFile(cachePath(), {1, 0, 0, 0, 9, 9});
    EXPECT_EQ(tool({"dump"}, output), 1);
    // The first four bytes give a count of 1, which calls for 4 + 24 = 28 bytes, but the file has
    // only 6.
    EXPECT_NE(output.find("6 bytes, but 1 items take 28"), std::string::npos) << output;
}

}  // namespace

// The cache is written through a work file of its own beside it: a link
// planted under a predictable work name is never written through, and the
// cache stays readable by the service.
TEST_F(FilterCacheTool, TheCacheIsNeverWrittenThroughAPlantedWorkFile)
{
    const std::string source = list("source.txt", "USR0030 1 0x3709\n");
    const std::string cache = root().path() + "/cache.bin";
    const std::string victim = root().path() + "/victim";
    kqltest::writeText(victim, "precious\n");
    // The link sits where a work file named after the cache plus ".tmp" would go; a tool that
    // opened that name for writing would overwrite the victim.
    ASSERT_EQ(::symlink(victim.c_str(), (cache + ".tmp").c_str()), 0);
    std::string output;
    ASSERT_EQ(tool({"compile", source, cache}, output), 0) << output;
    const std::vector<uint8_t> kept = kqltest::readFile(victim);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "precious\n");
    struct stat st {};
    // lstat does not follow links, so a link left in place of the cache would be seen as one and
    // not as the file behind it.
    ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Both read bits, for the group and for others, have to be set, since the service may run as a
    // different user from the one who compiled the list.
    EXPECT_EQ(st.st_mode & 0044, 0044u) << "readable as before";
    EXPECT_EQ(kqltest::fileSize(cache), static_cast<int64_t>(4 + sizeof(MsgIDEventFilterItem)));
}
