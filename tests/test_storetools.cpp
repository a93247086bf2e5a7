// The offline tools' command line: kqlstore, kqlcfg and kqlfiltercache read
// a data root without creating anything in it, --root is KQL_ROOT, errors
// name the data root, kqlstore dump -o json gives every record back, and
// help, usage errors, man pages and completions agree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/cfgstore.h"
#include "platform/kqlpaths.h"
#include "records/kqlogrecord.h"
#include "records/kqlogsupt.h"
#include "tests/support/private_bus.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/test_root.hpp"

namespace {

using kqltest::Bytes;
namespace fs = std::filesystem;

// The tools run from the build tree, not from PATH, so the tests exercise the binaries just built.
// KQL_BINARY_DIR comes in as a compile-time definition.
std::string toolPath(const std::string &name)
{
    return std::string(KQL_BINARY_DIR) + "/tools/" + name;
}

// What one run left behind. A status of -1 means the tool was never started or did not exit by
// itself, so it can't match an expected exit code.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads until end of file. A read error ends the loop in the same way, so the caller then gets the
// text collected so far. On a pipe, end of file comes only when every copy of the write end is
// closed.
std::string slurp(int fd)
{
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    return text;
}

// Runs a tool with standard output and standard error apart. env entries
// "NAME=value" are set in the child; "NAME=" removes NAME.
ToolRun runTool(const std::string &tool, const std::vector<std::string> &args,
            const std::vector<std::string> &env = {})
{
    // The argv pointers made below point into these strings, so the vector must not change between
    // that loop and execv.
    std::vector<std::string> words = {toolPath(tool)};
    words.insert(words.end(), args.begin(), args.end());
    // argv is built from what targetCommand returns, so the program started is the first word of
    // its result, which need not be the tool itself.
    words = kqltest::targetCommand(words);
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    // execv finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char errPath[] = "/tmp/kqlstoretools.err.XXXXXX";
    const int errFd = ::mkstemp(errPath);
    // Standard output goes through a pipe and standard error into the file. With two pipes read
    // one after the other, a tool that filled the second would block while the first was still
    // being read.
    int fds[2];
    if (errFd < 0 || ::pipe(fds) != 0)
        return {};
    const pid_t pid = ::fork();
    // Only the child runs this branch, and it leaves through execv or _exit, never by returning.
    // Otherwise a second copy of the test program would carry on with the tests.
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(errFd, STDERR_FILENO);
        ::close(fds[0]);
        // The environment is changed after the fork, so the test process keeps its own and the
        // next run starts from that again.
        for (const std::string &entry : env) {
            const size_t eq = entry.find('=');
            // "KQL_ROOT=/x" splits into KQL_ROOT and /x; "KQL_ROOT=" leaves an empty value, which
            // selects the unsetenv branch.
            const std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
            if (value.empty())
                ::unsetenv(name.c_str());
            else
                ::setenv(name.c_str(), value.c_str(), 1);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    ToolRun run;
    // The output is drained before waitpid, since a tool that writes more than the pipe holds
    // can't exit until someone reads. The parent has closed its own write end by now; with it open
    // this read would never see the end of file.
    run.out = slurp(fds[0]);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A tool ended by a signal gives -1, and one that could not be executed gives the 127 from the
    // child's _exit.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::lseek(errFd, 0, SEEK_SET);
    // The child wrote through a descriptor that shares its file offset with this one, so the
    // offset stands at the end of the text until the seek puts it back to the start.
    run.err = slurp(errFd);
    ::close(errFd);
    ::unlink(errPath);
    return run;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Joins words with single spaces, for the trace messages that tell which case failed.
std::string joined(const std::vector<std::string> &words)
{
    std::string line;
    for (const std::string &word : words)
        line += (line.empty() ? "" : " ") + word;
    return line;
}

// A file that can't be opened gives an empty string, not an error. The man page test asserts that
// its texts are not empty for this reason.
std::string readText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every folder and file under root with its contents (folders as "/"),
// leaving out the test's own debug log.
std::map<std::string, std::string> treeOf(const std::string &root)
{
    // Keys are paths relative to the root and begin with "/". Comparing two of these maps shows
    // files added, removed or changed in content, but not changes of times or permissions.
    std::map<std::string, std::string> tree;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().string().substr(root.size());
        if (name == "/debug.log")
            continue;
        tree[name] = entry.is_directory() ? "/" : readText(entry.path().string());
    }
    return tree;
}

// A record with an extra item appended by the record builder.
Bytes withItem(Bytes record, uint16_t tag, const std::string &value)
{
    // The builder appends in place and is told the buffer holds KQL_EVENT_BUF_SIZE bytes, so the
    // record must really be that large during the call. The parameter is a copy, so the caller's
    // record keeps its size.
    record.resize(KQL_EVENT_BUF_SIZE);
    EXPECT_EQ(KQLOGSUPTAddEventTLV(reinterpret_cast<KQLogEventHeader *>(record.data()), KQL_EVENT_BUF_SIZE,
                                   tag, static_cast<uint16_t>(value.size()),
                                   reinterpret_cast<const uint8_t *>(value.data())),
              0u);
    // Cuts the buffer back to the size the record's header now gives, so that no padding ends up
    // in the log file.
    record.resize(KQLRecSize(record.data()));
    return record;
}

// Serves both as the input of kqlfiltercache compile and as the list given to dump --ids.
const char kFilterList[] = "USR0030 0x0001 0x3709\nLOG007 1 1\n";

// Fixture for the tool tests. The test process writes the data root through the library, and the
// tools then read it as separate processes.
class StoreTools : public kqltest::KqlTest {
protected:
    // An empty name gives the store folder itself, which is what the check case expects to see
    // named.
    std::string storeFile(const std::string &file) const { return resolve(KQL_STORE_DIR + file); }

    // A data root with every file the tools read: store files, the
    // configuration store and the filter cache.
    void populate()
    {
        // Two events with sequence numbers 1 and 2. The comment written next carries number 2 as
        // well.
        kqltest::writeFile(storeFile("event.log"),
                           kqltest::eventLogOf({kqltest::eventRecord(1), kqltest::eventRecord(2, "PSU0001")}));
        kqltest::writeFile(storeFile("comments.log"),
                           kqltest::commentFileRecord(kqltest::commentRecord(2, "swapped", "admin")));
        // The counter 9 as four bytes, lowest first.
        kqltest::writeFile(storeFile("eventseqnum.log"), {9, 0, 0, 0});
        // ASSERT_ macros return from the enclosing function, so populate() has to stay void. Such
        // a failure ends populate() but not the test that called it.
        ASSERT_EQ(CfgSetAttribute("Text", "word"), 0u);
        ASSERT_EQ(CfgEnumAttribute_set_property("/a/b", "CurrentValue", "Enabled"), 0u);
        CfgStoreClose();
        kqltest::writeText(listPath(), kFilterList);
        // Compiling reads the list from disk, so the list has to be written first. This step makes
        // the filter cache that the dump cases need.
        ASSERT_EQ(runTool("kqlfiltercache", {"compile", listPath()}).status, 0);
    }
    // The list lies inside the data root, so it shows up in treeOf(). Write it before taking a
    // snapshot that is compared later.
    std::string listPath() const { return root().path() + "/filters.txt"; }
};

// Every read of each tool, in an empty data root and in a full one: the
// folder tree is the same before and after, and a missing store is named.
TEST_F(StoreTools, ReadsCreateNothingAndSayWhatIsMissing)
{
    struct Case {
        std::string tool;
        std::vector<std::string> args;
        int emptyStatus;          // in an empty data root
        std::string emptyNote;    // said there, on either stream
        int fullStatus;
    };
    const std::string cache = KQL_MSGID_FILTER_FILE;
    // An empty note is found in any text, so the two delete cases check only the status and the
    // unchanged tree: deleting something absent succeeds and still must not create a store.
    const std::vector<Case> cases = {
        {"kqlstore", {"check"}, 0, "store " + storeFile("") + " (data root " + root().path() + "): missing", 0},
        {"kqlstore", {"dump"}, 0, "event.log: missing (" + storeFile("event.log"), 0},
        {"kqlstore", {"dump", "-o", "json"}, 0, "comments.log: missing (" + storeFile("comments.log"), 0},
        {"kqlstore", {"dump", "--events", "-o", "json-pretty"}, 0, "event.log: missing", 0},
        {"kqlstore", {"seq"}, 0, "nothing saved yet", 0},
        {"kqlstore", {"paths"}, 0, "event.log\t" + storeFile("event.log"), 0},
        {"kqlcfg", {"get", "Text"}, 1, "no configuration store (store " + resolve(KQL_CONFIG_STORE_FILE), 0},
        {"kqlcfg", {"get-prop", "/a/b", "CurrentValue"}, 1, "no configuration store", 0},
        {"kqlcfg", {"list"}, 0, "no configuration store, nothing to list", 0},
        {"kqlcfg", {"delete", "Missing"}, 0, "", 0},
        {"kqlcfg", {"delete-prop", "/a/b", "Missing"}, 0, "", 0},
        {"kqlcfg", {"paths"}, 0, "attributes.db\t" + resolve(KQL_CONFIG_STORE_FILE), 0},
        {"kqlfiltercache", {"dump"}, 3, "no filter cache at " + resolve(cache) + " (data root " + root().path(), 0},
        {"kqlfiltercache", {"dump", "--ids", "LIST"}, 3, "no filter cache at", 0},
        {"kqlfiltercache", {"paths"}, 0, "msgIDEFCfg32.bin\t" + resolve(cache), 0},
    };
    // Written ahead of the empty round too, so that dump --ids has a readable list and its status
    // 3 comes from the absent cache. The "empty" root therefore holds this one file.
    kqltest::writeText(listPath(), kFilterList);
    // The empty round has to come first, because both rounds share one data root and populate() is
    // not undone.
    for (bool full : {false, true}) {
        if (full)
            populate();
        // Taken by value, since the LIST placeholder is replaced in the copy and the table is used
        // again in the second round.
        for (Case c : cases) {
            for (std::string &arg : c.args)
                if (arg == "LIST")
                    arg = listPath();
            SCOPED_TRACE((full ? "full root: " : "empty root: ") + c.tool + " " + joined(c.args));
            // Taken for each case, so a tool that changes the root is reported under its own
            // command line.
            const auto before = treeOf(root().path());
            const ToolRun run = runTool(c.tool, c.args);
            EXPECT_EQ(run.status, full ? c.fullStatus : c.emptyStatus) << run.out << run.err;
            if (!full) {
                EXPECT_TRUE(contains(run.out + run.err, c.emptyNote)) << run.out << run.err;
            }
            EXPECT_EQ(treeOf(root().path()), before) << "the read changed the data root";
        }
    }
}

// --root DIR is KQL_ROOT=DIR, before or after the command, and wins over
// KQL_ROOT; a data root that does not exist is refused, named.
TEST_F(StoreTools, RootOptionIsTheDataRootVariable)
{
    // The root must be full, because the run by variable has to exit 0 for each read, and some of
    // them fail in an empty root.
    populate();
    const std::string dir = root().path();
    const std::vector<std::pair<std::string, std::vector<std::string>>> reads = {
        {"kqlstore", {"check"}},       {"kqlstore", {"dump", "-o", "json"}}, {"kqlstore", {"seq"}},
        {"kqlstore", {"paths"}},       {"kqlcfg", {"get", "Text"}},          {"kqlcfg", {"list"}},
        {"kqlcfg", {"paths"}},         {"kqlfiltercache", {"dump"}},         {"kqlfiltercache", {"paths"}},
    };
    for (const auto &[tool, args] : reads) {
        SCOPED_TRACE(tool + " " + joined(args));
        // The reference run: status, output and error text of the runs by option must equal these
        // exactly.
        const ToolRun byVariable = runTool(tool, args, {"KQL_ROOT=" + dir});
        ASSERT_EQ(byVariable.status, 0) << byVariable.out << byVariable.err;
        std::vector<std::string> before = {"--root", dir};
        before.insert(before.end(), args.begin(), args.end());
        std::vector<std::string> after = args;
        // Inserted right after the command, so {"dump", "-o", "json"} becomes dump --root=DIR -o
        // json. This also covers the spelling with "=", while the list above uses two words.
        after.insert(after.begin() + 1, "--root=" + dir);
        // With KQL_ROOT removed, the option must be enough alone; with KQL_ROOT pointing at a
        // folder that does not exist, the option must win.
        for (const auto &[words, env] :
             std::vector<std::pair<std::vector<std::string>, std::string>>{
                 {before, "KQL_ROOT="}, {after, "KQL_ROOT="}, {before, "KQL_ROOT=/nonexistent/elsewhere"}}) {
            SCOPED_TRACE(joined(words) + " with " + env);
            const ToolRun byOption = runTool(tool, words, {env});
            EXPECT_EQ(byOption.status, byVariable.status) << byOption.err;
            EXPECT_EQ(byOption.out, byVariable.out);
            EXPECT_EQ(byOption.err, byVariable.err);
        }
    }
    // The expected status differs by tool: kqlstore reports a refused root with 1, the other two
    // with 3.
    const std::vector<std::pair<std::string, int>> refusals = {
        {"kqlstore", 1}, {"kqlcfg", 3}, {"kqlfiltercache", 3}};
    // Three levels are missing, so a tool that creates parent folders would leave at least "no"
    // behind, and that is the level checked below.
    const std::string missing = dir + "/no/such/root";
    for (const auto &[tool, status] : refusals) {
        SCOPED_TRACE(tool);
        // kqlcfg and kqlfiltercache are given commands that write, since those would have a reason
        // to create the root. The list passed to compile exists, so only the root can be at fault.
        const std::vector<std::string> args =
            tool == "kqlstore" ? std::vector<std::string>{"check"}
            : tool == "kqlcfg" ? std::vector<std::string>{"set", "Text", "other"}
                               : std::vector<std::string>{"compile", listPath()};
        std::vector<std::string> words = {"--root", missing};
        words.insert(words.end(), args.begin(), args.end());
        const ToolRun run = runTool(tool, words);
        EXPECT_EQ(run.status, status) << run.out << run.err;
        EXPECT_EQ(run.err, tool + ": data root " + missing + ": No such file or directory\n");
        EXPECT_FALSE(fs::exists(dir + "/no")) << "a write under a missing data root created it";
    }
}

// Failures name the data root they used.
TEST_F(StoreTools, ErrorsNameTheDataRoot)
{
    // Folders where files belong: opening them fails.
    fs::create_directories(resolve(KQL_CONFIG_STORE_FILE));
    // A folder in the file's place makes the open fail for root as well, whom permission bits
    // would not stop.
    fs::create_directories(storeFile("eventseqnum.log"));
    const std::string rootNote = "data root " + root().path();
    struct Case {
        std::string tool;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> notes;
    };
    // The filter cache gets no folder, so its case is the plain missing file. For kqlcfg get, a
    // store that can't be opened gives 3, whereas the missing store in the reads test gives 1.
    const std::vector<Case> cases = {
        {"kqlcfg", {"set", "Text", "x"}, 3, {"Text: failed (status 0x0105; store " + resolve(KQL_CONFIG_STORE_FILE), rootNote}},
        {"kqlcfg", {"get", "Text"}, 3, {"Text: failed", rootNote}},
        {"kqlstore", {"seq"}, 1, {"eventseqnum.log: cannot be read: ", storeFile("eventseqnum.log"), rootNote}},
        {"kqlfiltercache", {"dump"}, 3, {resolve(KQL_MSGID_FILTER_FILE), rootNote}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tool + " " + joined(c.args));
        const ToolRun run = runTool(c.tool, c.args);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        for (const std::string &note : c.notes)
            EXPECT_TRUE(contains(run.out + run.err, note)) << note << " in\n" << run.out << run.err;
    }
}

// dump -o json: one object per line and record, every header field and
// item, the builder's escaping undone, bytes that are not UTF-8 kept.
// `kqlstore seq` chooses the counter as the load does: a place far above
// the others is named as damaged and left out, and the status says so.
TEST_F(StoreTools, SeqLeavesOutADamagedPlaceOfTheCounter)
{
    kqltest::writeFile(storeFile("eventseqnum.log"), {9, 0, 0, 0});
    // The attribute takes a signed value, so the counter goes in by its bit pattern. The tool
    // prints it unsigned: 0x80000009 is 2147483657.
    ASSERT_EQ(CfgSetAttributeInt("Tamrel.Embedded.1#KQLog.1#EventSequenceNumber",
                                 static_cast<int32_t>(0x80000009u), 0, 0),
              0u);
    // Closes this process's store before the tool opens the same file from its own process.
    CfgStoreClose();
    const ToolRun run = runTool("kqlstore", {"seq"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    // The other place holds 9, and 2147483657 - 9 = 2147483648 is far beyond the allowed distance
    // of 16777216.
    EXPECT_NE(run.out.find("attribute Tamrel.Embedded.1#KQLog.1#EventSequenceNumber: holds "
                           "2147483657, more than 16777216 above the other places of the counter: "
                           "damaged"),
              std::string::npos)
        << run.out;
    // The sound place still yields a counter: 9 from the file plus a block of 64 is 73.
    EXPECT_NE(run.out.find("73 (a block above eventseqnum.log)"), std::string::npos) << run.out;
}

TEST_F(StoreTools, DumpAsJsonGivesEveryRecordBack)
{
    // The message holds all five characters that the builder escapes, so the dump has to undo each
    // of them.
    const Bytes first = kqltest::eventRecord(7, "TST001", "a&b<c>\"d'", 1, 1, "Fan.Embedded.2");
    // The calls nest, so the innermost item is added first: MessageArgs, UserName, RawEventData,
    // EventSeqNumber, after the Message already in the record. secondItems below lists them in
    // this order. The lengths are passed explicitly because the values contain zero bytes; the 12
    // of MessageArgs includes the literal's own terminator.
    const Bytes second = withItem(
        withItem(withItem(withItem(kqltest::eventRecord(8, "PSU0001", "plain"), TLV_TAG_KQL_MessageArgs,
                                   std::string("x&amp;y\0z\0\0", 12)),
                          TLV_TAG_KQL_UserName, std::string("r\xFFoot\0", 6)),
                 TLV_TAG_KQL_RawEventData, std::string("\x01\xAB", 2)),
        TLV_TAG_KQL_EventSeqNumber, std::string("\x2A\0\0\0", 4));
    const Bytes comment = kqltest::commentRecord(8, "fan & PSU", "ad<min>");
    // Kept for the damage case at the end, which writes the same bytes again with the tail cut
    // off.
    const Bytes events = kqltest::eventLogOf({first, second});
    kqltest::writeFile(storeFile("event.log"), events);
    kqltest::writeFile(storeFile("comments.log"), kqltest::commentFileRecord(comment));

    const ToolRun run = runTool("kqlstore", {"dump", "-o", "json"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<nlohmann::json> objects;
    std::istringstream lines(run.out);
    // parse throws on anything but one whole JSON value, so this also proves that no object spans
    // lines or shares one.
    for (std::string line; std::getline(lines, line);)
        objects.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(objects.size(), 3u) << run.out;

    // The first record starts at offset 4 in the log file, after the four bytes that come before
    // the records; the second follows directly after the first.
    const std::vector<std::pair<const Bytes *, size_t>> records = {{&first, 4}, {&second, 4 + first.size()}};
    for (size_t i = 0; i < records.size(); i++) {
        // The expected header fields are read from the raw record with the library's own
        // accessors, so they stay right if the fixture's defaults change.
        const uint8_t *r = records[i].first->data();
        const nlohmann::json &o = objects[i];
        SCOPED_TRACE(o.dump());
        EXPECT_EQ(o["type"], "event");
        EXPECT_EQ(o["file"], "event.log");
        EXPECT_EQ(o["offset"], records[i].second);
        EXPECT_EQ(o["size"], KQLRecSize(r));
        EXPECT_EQ(o["category"], KQLRecCategory(r));
        EXPECT_EQ(o["seqNumber"], KQLRecSeqNumber(r));
        EXPECT_EQ(o["agentID"], KQLRecAgentID(r));
        EXPECT_EQ(o["severity"], KQLRecSeverity(r));
        EXPECT_EQ(o["timestamp"], KQLRecTimestamp(r));
        EXPECT_EQ(o["tlvCount"], KQLRecTlvCount(r));
        EXPECT_EQ(o["items"].size(), KQLRecTlvCount(r));
        EXPECT_FALSE(o.contains("trailing"));
        // Only the shape is checked: date, "T", time and a numeric offset from UTC. A trailing "Z"
        // would not match.
        EXPECT_TRUE(std::regex_match(o["time"].get<std::string>(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
            << o["time"];
    }
    EXPECT_EQ(objects[0]["messageID"], "TST001");
    EXPECT_EQ(objects[0]["categoryName"], "System Health");
    EXPECT_EQ(objects[0]["severityName"], "Critical");
    EXPECT_EQ(objects[1]["categoryName"], "Audit");

    using nlohmann::json;
    // The items as they were before the builder escaped them.
    const json firstItems = json::parse(R"([
        {"tag":2,"name":"Message","form":"text","value":"a&b<c>\"d'"},
        {"tag":3,"name":"FQDD","form":"text","value":"Fan.Embedded.2"}])");
    // Each item shows a different form. The arguments are split at zero bytes and unescaped, with
    // the empty tail dropped. The user name holds 0xFF, which is not UTF-8, so it comes as a list
    // of byte values without its final zero. The bytes 2A 00 00 00 read lowest first give 42.
    const json secondItems = json::parse(R"([
        {"tag":2,"name":"Message","form":"text","value":"plain"},
        {"tag":6,"name":"MessageArgs","length":12,"form":"arguments","value":["x&y","z"]},
        {"tag":8,"name":"UserName","length":6,"form":"text","value":[114,255,111,111,116]},
        {"tag":5,"name":"RawEventData","length":2,"form":"hex","value":"01AB"},
        {"tag":16,"name":"EventSeqNumber","length":4,"form":"number","value":42}])");
    // Only the keys listed in the expected items are compared, so an item may carry more. The
    // first record's items leave out "length", which is checked separately below.
    for (const auto &[object, expected] : {std::pair{&objects[0], &firstItems}, {&objects[1], &secondItems}}) {
        const json &items = (*object)["items"];
        ASSERT_EQ(items.size(), expected->size()) << items;
        for (size_t i = 0; i < items.size(); i++)
            for (const auto &[key, value] : (*expected)[i].items())
                EXPECT_EQ(items[i][key], value) << key << " of item " << i << ": " << items[i];
    }
    // The nine characters of the message take 29 once escaped, and the final zero makes 30. The
    // value is shown unescaped, but the length still describes the bytes in the file.
    EXPECT_EQ(objects[0]["items"][0]["length"], std::string("a&amp;b&lt;c&gt;&quot;d&apos;").size() + 1)
        << "the length is the stored one";

    // Comments follow the events in the output. The offset is 0 because, unlike the event log, the
    // comment file has nothing before its first record.
    const json &c = objects[2];
    EXPECT_EQ(c["type"], "comment");
    EXPECT_EQ(c["file"], "comments.log");
    EXPECT_EQ(c["offset"], 0);
    EXPECT_EQ(c["seqNumber"], 8);
    EXPECT_EQ(c["tag"], 4);
    EXPECT_EQ(c["form"], "comment");
    EXPECT_EQ(c["value"]["user"], "ad<min>");
    EXPECT_EQ(c["value"]["text"], "fan & PSU");
    EXPECT_TRUE(c["value"]["timestamp"].is_number_integer());

    // json-pretty: the same objects, indented.
    const ToolRun pretty = runTool("kqlstore", {"dump", "--events", "--output=json-pretty"});
    ASSERT_EQ(pretty.status, 0) << pretty.err;
    std::istringstream stream(pretty.out);
    // Indented objects span several lines, so they are taken off the stream one value at a time
    // rather than by getline. --events leaves the comment out, hence two.
    for (size_t i = 0; i < 2; i++) {
        json object;
        stream >> object;
        EXPECT_EQ(object, objects[i]);
    }

    // Damage: standard output still holds only whole records; the damage is
    // on standard error and the status is 1.
    Bytes torn(events.begin(), events.end() - 3);
    // The last three bytes are missing, so the second record is incomplete while the first is
    // untouched.
    kqltest::writeFile(storeFile("event.log"), torn);
    const ToolRun damaged = runTool("kqlstore", {"dump", "--events", "-o", "json"});
    EXPECT_EQ(damaged.status, 1);
    // parse rejects text after the first value, so this also shows that nothing of the torn record
    // reached standard output.
    EXPECT_EQ(json::parse(damaged.out), objects[0]);
    // The reported offset is where the torn record starts, not where the file ends.
    EXPECT_TRUE(contains(damaged.err, "kqlstore: event.log: damaged at offset " +
                                          std::to_string(4 + first.size())))
        << damaged.err;
}

// Usage errors exit 2 with a short usage on standard error; --help and
// --version exit 0 on standard output.
TEST_F(StoreTools, HelpVersionAndShortUsage)
{
    struct Case {
        std::string tool;
        std::vector<std::string> args;
        std::string problem;  // the first line
        std::string usage;    // the usage line that follows
    };
    // The usage shown depends on how far parsing got: an error before a known command gives the
    // general COMMAND line, one after it gives that command's own line. An empty --root shows
    // both, as it is tried before and after the command.
    const std::vector<Case> errors = {
        {"kqlstore", {}, "no command given", "usage: kqlstore [--root DIR] COMMAND"},
        {"kqlstore", {"frobnicate"}, "unknown command frobnicate", "usage: kqlstore [--root DIR] COMMAND"},
        {"kqlstore", {"--bogus", "check"}, "unknown option --bogus", "usage: kqlstore [--root DIR] COMMAND"},
        {"kqlstore", {"check", "extra"}, "check: no operands expected", "usage: kqlstore [--root DIR] check"},
        {"kqlstore", {"dump", "--all"}, "unknown option --all", "usage: kqlstore [--root DIR] dump [--events"},
        {"kqlstore", {"dump", "-o"}, "option -o needs a value", "usage: kqlstore [--root DIR] dump"},
        {"kqlstore", {"dump", "-o", "xml"}, "unknown output format xml", "usage: kqlstore [--root DIR] dump"},
        {"kqlstore", {"dump", "-x"}, "unknown option -x", "usage: kqlstore [--root DIR] dump"},
        {"kqlstore", {"--root"}, "option --root needs a value", "usage: kqlstore [--root DIR] COMMAND"},
        // An empty --root would mean the real paths, which it never names.
        {"kqlstore", {"--root", "", "check"}, "--root needs a folder; an empty one would mean the real paths",
         "usage: kqlstore [--root DIR] COMMAND"},
        {"kqlstore", {"dump", "--root="}, "--root needs a folder", "usage: kqlstore [--root DIR] dump"},
        {"kqlcfg", {"--root=", "list"}, "--root needs a folder", "usage: kqlcfg [--root DIR] COMMAND"},
        {"kqlfiltercache", {"--root", "", "paths"}, "--root needs a folder",
         "usage: kqlfiltercache [--root DIR] COMMAND"},
        {"kqlcfg", {"get"}, "wrong number of operands", "usage: kqlcfg [--root DIR] get KEY"},
        {"kqlcfg", {"set-int", "K", "1x"}, "set-int: N must be", "usage: kqlcfg [--root DIR] set-int KEY N"},
        {"kqlcfg", {"list", "--bogus"}, "unknown option --bogus", "usage: kqlcfg [--root DIR] list"},
        {"kqlfiltercache", {"compile"}, "wrong number of operands", "usage: kqlfiltercache [--root DIR] compile"},
        {"kqlfiltercache", {"dump", "--ids"}, "option --ids needs a value", "usage: kqlfiltercache [--root DIR] dump"},
        {"kqlfiltercache", {"paths", "x"}, "no operands expected", "usage: kqlfiltercache [--root DIR] paths"},
    };
    for (const Case &c : errors) {
        SCOPED_TRACE(c.tool + " " + joined(c.args));
        const ToolRun run = runTool(c.tool, c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        // rfind with position 0 can match only at the start, so this tests for a prefix. The usage
        // line is then looked for after a line break, so it has to begin a line.
        EXPECT_EQ(run.err.rfind(c.tool + ": " + c.problem, 0), 0u) << run.err;
        EXPECT_TRUE(contains(run.err, "\n" + c.usage)) << run.err;
        EXPECT_TRUE(contains(run.err, "Try '" + c.tool)) << run.err;
        EXPECT_LE(std::count(run.err.begin(), run.err.end(), '\n'), 4) << "a short usage\n" << run.err;
    }

    // Values that begin with '-' are operands after the key.
    ASSERT_EQ(runTool("kqlcfg", {"set-int", "Counter", "-5"}).status, 0);
    EXPECT_EQ(runTool("kqlcfg", {"get", "Counter"}).out, "-5\n");
    ASSERT_EQ(runTool("kqlcfg", {"set", "--", "Dash", "-x"}).status, 0);
    EXPECT_EQ(runTool("kqlcfg", {"get", "Dash"}).out, "-x\n");

    for (const std::string tool : {"kqlstore", "kqlcfg", "kqlfiltercache"}) {
        SCOPED_TRACE(tool);
        const ToolRun version = runTool(tool, {"--version"});
        EXPECT_EQ(version.status, 0);
        // One line only: the tool's name, a space, and a version that begins with a digit and
        // holds no spaces.
        EXPECT_TRUE(std::regex_match(version.out, std::regex(tool + " [0-9][^ \n]*\n"))) << version.out;
        const ToolRun help = runTool(tool, {"--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind("usage: " + tool + " [--root DIR] COMMAND", 0), 0u) << help.out;
        // Each command's help, before or after --root.
        std::istringstream lines(help.out.substr(help.out.find("Commands:\n") + 10));
        // The 10 skipped above is the length of "Commands:" with its line break. The list ends at
        // the first empty line, so a help text with a blank line among its commands would have the
        // rest left untested.
        for (std::string line; std::getline(lines, line) && !line.empty();) {
            // Each line is two spaces, the command, then a space. In "  dump  ..." the next space
            // is at 6, so 6 - 2 = 4 characters are taken from position 2.
            const std::string command = line.substr(2, line.find(' ', 2) - 2);
            SCOPED_TRACE(command);
            const ToolRun own = runTool(tool, {command, "--help"});
            EXPECT_EQ(own.status, 0);
            EXPECT_EQ(own.out.rfind("usage: " + tool + " [--root DIR] " + command, 0), 0u) << own.out;
            // The root given must not alter the help text, and -h must print the same as --help.
            EXPECT_EQ(runTool(tool, {"--root", "/", command, "-h"}).out, own.out);
        }
    }
}

// The man page and the bash completion of each tool know every command and
// option its help lists.
TEST_F(StoreTools, ManPagesAndCompletionsCoverTheHelp)
{
    for (const std::string tool : {"kqlstore", "kqlcfg", "kqlfiltercache"}) {
        SCOPED_TRACE(tool);
        const std::string man = readText(std::string(KQL_SOURCE_DIR) + "/data/man/" + tool + ".1");
        const std::string completion = readText(std::string(KQL_SOURCE_DIR) + "/data/completion/" + tool);
        ASSERT_FALSE(man.empty());
        ASSERT_FALSE(completion.empty());
        // The title line of the man page carries the tool's name in capitals, such as .TH
        // KQLSTORE.
        EXPECT_TRUE(contains(man, ".TH " + [&] {
                        std::string upper = tool;
                        // toupper is defined only for values of unsigned char and EOF, hence the
                        // inner cast.
                        for (char &ch : upper)
                            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                        return upper;
                    }()));
        EXPECT_TRUE(contains(completion, "complete -F")) << completion;
        const std::string help = runTool(tool, {"--help"}).out;
        // A set, because options such as --root occur in many help texts and need checking only
        // once.
        std::set<std::string> words;
        std::istringstream lines(help.substr(help.find("Commands:\n") + 10));
        std::vector<std::string> commands;
        for (std::string line; std::getline(lines, line) && !line.empty();)
            commands.push_back(line.substr(2, line.find(' ', 2) - 2));
        // The general help joined with the help of each command, so that options which only one
        // command takes are found too.
        std::string helps = help;
        for (const std::string &command : commands) {
            words.insert(command);
            helps += runTool(tool, {command, "--help"}).out;
        }
        // Matches long options only; short ones such as -o are not collected.
        const std::regex option(R"(--[a-z][a-z-]*)");
        for (auto it = std::sregex_iterator(helps.begin(), helps.end(), option); it != std::sregex_iterator(); ++it)
            words.insert(it->str());
        for (const std::string &word : words) {
            // Man page source writes a hyphen as "\-", so --root is searched as \-\-root and
            // set-int as set\-int. The completion script has them plain.
            std::string inMan = std::regex_replace(word, std::regex("-"), "\\-");
            EXPECT_TRUE(contains(man, inMan)) << word << " missing from the man page";
            EXPECT_TRUE(contains(completion, word)) << word << " missing from the completion";
        }
    }
}

// The completions in bash, with the two helpers of bash-completion they use
// stood in for: commands, options, option values and the store's keys.
TEST_F(StoreTools, CompletionsOfferCommandsOptionsAndKeys)
{
    if (::system("command -v bash >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no bash";
    // The key that "get Tam" is expected to complete to. The store is closed again before the
    // completion runs kqlcfg on it.
    ASSERT_EQ(CfgSetAttribute("Tamrel.Key.1", "v"), 0u);
    CfgStoreClose();
    struct Case {
        std::string tool;
        std::vector<std::string> words;  // after the tool; the last is the word completed
        std::string offered;             // COMPREPLY, joined by spaces
    };
    // The completion runs the tool by its path alone: a cross build's goes
    // through a wrapper that starts it under the emulator.
    const std::string cfg = kqltest::shellRunnable(toolPath("kqlcfg"), root().path() + "/bin");
    const std::vector<Case> cases = {
        {"kqlstore", {""}, "check dump seq paths"},
        {"kqlstore", {"d"}, "dump"},
        {"kqlstore", {"--"}, "--root --help --version"},
        {"kqlstore", {"dump", "--"}, "--root --help --events --comments --output"},
        {"kqlstore", {"dump", "-o", "j"}, "json json-pretty"},
        {"kqlstore", {"--root", "x"}, "FILEDIR -d"},
        {"kqlstore", {"--root", "/r", "ch"}, "check"},
        {"kqlcfg", {"set-"}, "set-int set-enum set-bin set-prop"},
        {"kqlcfg", {"get", "Tam"}, "Tamrel.Key.1"},
        {"kqlcfg", {"--root", "/nonexistent", "get", "Tam"}, ""},  // the keys of that root: none
        {"kqlcfg", {"get", "--"}, "--root --help"},
        {"kqlfiltercache", {""}, "compile dump paths"},
        {"kqlfiltercache", {"dump", "--"}, "--ids --root --help"},
        {"kqlfiltercache", {"dump", "--ids", "f"}, "FILEDIR"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tool + " " + joined(c.words));
        // The words go into the script in single quotes, so bash leaves them as they are. A case
        // word must therefore not contain a single quote itself.
        std::string words = "'" + (c.tool == "kqlcfg" ? cfg : c.tool) + "'";
        for (const std::string &word : c.words)
            words += " '" + word + "'";
        const std::string script =
            "_init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]};"
            " words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD; }\n"
            "_filedir() { COMPREPLY=(FILEDIR \"$@\"); }\n"
            "source '" + std::string(KQL_SOURCE_DIR) + "/data/completion/" + c.tool + "'\n"
            "COMP_WORDS=(" + words + "); COMP_CWORD=" + std::to_string(c.words.size()) + "\n"
            "_" + c.tool + "\necho \"${COMPREPLY[*]}\"\n";
        const std::string path = root().path() + "/complete.sh";
        kqltest::writeText(path, script);
        // Taken after the script is written, so the script is in both trees and only changes made
        // by the completion count.
        const auto before = treeOf(root().path());
        // popen is used because the program is bash from PATH, not a tool from the build tree.
        // Standard error is merged into the output, so a complaint from bash breaks the exact
        // comparison below.
        const ToolRun run = [&] {
            ToolRun r;
            FILE *pipe = ::popen(("bash '" + path + "' 2>&1").c_str(), "r");
            char chunk[4096];
            for (size_t n; pipe != nullptr && (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
                r.out.append(chunk, n);
            // This is the raw wait status, not the exit code; it is 0 only when bash exited with
            // 0.
            r.status = pipe != nullptr ? ::pclose(pipe) : -1;
            return r;
        }();
        EXPECT_EQ(run.status, 0);
        // echo adds the line break, so a completion that offers nothing gives just an empty line.
        EXPECT_EQ(run.out, c.offered + "\n");
        EXPECT_EQ(treeOf(root().path()), before);
    }
}

}  // namespace
