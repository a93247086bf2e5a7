// The Debian package of this build: made with CPack, unpacked into a
// temporary folder, and run from there with nothing of the build tree (no
// LD_LIBRARY_PATH; the programs' run path finds the package's library).
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/private_bus.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/test_root.hpp"

namespace {

namespace fs = std::filesystem;
using kqltest::Bytes;

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Resolves links and relative parts, so that two routes to the same file compare equal. A path
// that cannot be resolved gives an empty string.
std::string realPath(const std::string &path)
{
    char real[PATH_MAX];
    return ::realpath(path.c_str(), real) != nullptr ? std::string(real) : std::string();
}

// A file that cannot be opened reads as an empty string, so a missing file shows up in the
// caller's content checks.
std::string readText(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Splits at any run of whitespace, newlines included, and so never yields an empty word.
std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

// Runs a program of the package: in a cross build through the emulator,
// which hands `env` to the program alone (-E), not to the emulator itself.
int runPackaged(const std::vector<std::string> &argv, std::string &output,
                const std::vector<std::string> &env = {})
{
    // An empty emulator command means a native build: the program then runs directly and `env`
    // goes into its process environment.
    std::vector<std::string> command = kqltest::emulatorCommand();
    if (command.empty())
        return kqltest::runCommand(argv, output, env);
    // The -E pairs must stand before the program's path, since what follows that path is passed to
    // the program. With env {"A=1"} the result is: emulator words, -E, A=1, program, arguments.
    for (const std::string &e : env)
        command.insert(command.end(), {"-E", e});
    command.insert(command.end(), argv.begin(), argv.end());
    return kqltest::runCommand(command, output);
}

// Builds and unpacks the package once in SetUpTestSuite and lets the tests read the shared tree.
// The tests must leave that tree unchanged, because the next one uses it too; each test's own
// files go under its root().
class Package : public kqltest::KqlTest {
protected:
    // One package for every test of the program.
    static void SetUpTestSuite()
    {
        ::unsetenv("LD_LIBRARY_PATH");
        ::unsetenv("KQL_MESSAGE_REGISTRY");
        // A writable array, because mkdtemp puts the chosen name in place of the six X characters.
        char dir[] = "/tmp/kqlpackage.XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        work_ = dir;
        std::string out;
        ASSERT_EQ(kqltest::runCommand({KQL_CPACK_COMMAND, "-G", "DEB", "-B", work_ + "/out", "--config",
                                       std::string(KQL_BINARY_DIR) + "/CPackConfig.cmake"},
                                      out),
                  0)
            << out << "(cpack first builds what is out of date: build before running the tests)";
        // The package's file name is not assumed; the output folder is new, so the .deb found
        // there is the one cpack just made.
        for (const auto &entry : fs::directory_iterator(work_ + "/out"))
            if (entry.path().extension() == ".deb")
                deb_ = entry.path().string();
        ASSERT_FALSE(deb_.empty()) << out;
        tree_ = work_ + "/tree";
        ASSERT_EQ(kqltest::runCommand({KQL_DPKG_DEB, "-x", deb_, tree_}, out), 0) << out;
    }
    static void TearDownTestSuite()
    {
        // work_ is still empty when mkdtemp failed, and then there is no folder to remove.
        if (!work_.empty())
            fs::remove_all(work_);
    }
    void SetUp() override
    {
        KqlTest::SetUp();
        // tree_ is set only once a .deb was found. If the suite's setup stopped before that, each
        // test is skipped instead of failing on paths that begin at the real root.
        if (tree_.empty())
            GTEST_SKIP() << "no package was made";
    }
    // Where an installed path of this build lies in the unpacked package.
    static std::string inTree(const std::string &installed) { return tree_ + installed; }

    // Static, because SetUpTestSuite runs without a test object and the values must outlast every
    // single test.
    static std::string work_, deb_, tree_;
};

std::string Package::work_, Package::deb_, Package::tree_;

}  // namespace

TEST_F(Package, HoldsTheProgramsTheLibraryWithItsLinksTheHeadersAndTheDataFiles)
{
    // The library is a chain of two relative links: libkqlpop.so leads to libkqlpop.so.1, which
    // leads to the file with the full version. The linker uses the first name, the loader the
    // second.
    const std::string lib = KQL_LIBDIR "/libkqlpop.so";
    struct Entry {
        std::string path;
        std::string linkTarget;  // "" for a regular file
    };
    const std::vector<Entry> entries = {
        {KQL_BINDIR "/kqlmanager", ""},
        {KQL_BINDIR "/kqllog", ""},
        {KQL_BINDIR "/kqlstore", ""},
        {KQL_BINDIR "/kqlcfg", ""},
        {KQL_BINDIR "/kqlfiltercache", ""},
        {lib + "." KQL_VERSION, ""},
        {lib + ".1", "libkqlpop.so." KQL_VERSION},
        {lib, "libkqlpop.so.1"},
        {KQL_LIBDIR "/pkgconfig/kqlpop.pc", ""},
        {KQL_INCLUDEDIR "/kqlog/records/kqlogsupt.h", ""},
        {KQL_INCLUDEDIR "/kqlog/engine/ikqlglobals.h", ""},
        {KQL_INCLUDEDIR "/kqlog/platform/msgregistry.h", ""},
        {KQL_DATADIR "/kqlog/msgregistry.json", ""},
        {KQL_DATADIR "/kqlog/msgidfilters.txt", ""},
        {KQL_MANDIR "/man1/kqlstore.1", ""},
        {KQL_DATADIR "/bash-completion/completions/kqlstore", ""},
        {KQL_POLICY_PATH, ""},
        {KQL_UNIT_PATH, ""},
    };
    for (const Entry &e : entries) {
        SCOPED_TRACE(e.path);
        const fs::path path = inTree(e.path);
        if (e.linkTarget.empty()) {
            // symlink_status does not follow links, so a link lying where a regular file belongs
            // fails here.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        } else {
            ASSERT_TRUE(fs::is_symlink(fs::symlink_status(path)));
            EXPECT_EQ(fs::read_symlink(path).string(), e.linkTarget);
        }
    }
    EXPECT_FALSE(fs::exists(inTree(KQL_INCLUDEDIR "/kqlog/platform/sm_internal.h")))
        << "the support runtime's internals are not public";

    // The unit starts the daemon where the package puts it.
    const std::string unit = readText(inTree(KQL_UNIT_PATH));
    // The newlines on both sides make this match the whole line, so extra arguments or a different
    // prefix would fail.
    EXPECT_TRUE(contains(unit, "\nExecStart=" KQL_BINDIR "/kqlmanager\n")) << unit;
    // Only an '@' followed by a capital letter counts as a leftover: "@BINDIR@" fails at its first
    // '@', while a lone '@' or one before a small letter or a '%' passes. The size check covers an
    // '@' at the very end.
    for (size_t at = unit.find('@'); at != std::string::npos; at = unit.find('@', at + 1))
        EXPECT_FALSE(at + 1 < unit.size() && std::isupper(static_cast<unsigned char>(unit[at + 1])))
            << "a template variable was left: " << unit.substr(at, 30);

    std::string out;
    // Asked for several fields, dpkg-deb prints them as "Name: value" lines, so the checks below
    // that end in a newline compare the complete value and not just its start.
    ASSERT_EQ(kqltest::runCommand({KQL_DPKG_DEB, "-f", deb_, "Package", "Version", "Architecture", "Depends"}, out),
              0);
    EXPECT_TRUE(contains(out, "Package: kqlog\n")) << out;
    EXPECT_TRUE(contains(out, "Architecture: " KQL_DEB_ARCHITECTURE "\n")) << out;
    EXPECT_TRUE(contains(out, "Version: " KQL_VERSION "\n")) << out;
    EXPECT_TRUE(contains(out, "libsystemd0")) << "dependencies from the programs' libraries: " << out;
}

TEST_F(Package, ProgramsRunFromTheUnpackedFolderWithItsOwnLibrary)
{
    std::string out;
    for (const std::string tool : {"kqlmanager", "kqllog", "kqlstore", "kqlcfg", "kqlfiltercache"}) {
        SCOPED_TRACE(tool);
        // The version call shows that the loader finds every library the program needs; the
        // comparison after it also fails on any extra output, such as a loader warning.
        EXPECT_EQ(runPackaged({inTree(KQL_BINDIR "/" + tool), "--version"}, out), 0) << out;
        EXPECT_EQ(out, tool + " " KQL_VERSION "\n");
    }

    // The library the loader picks for each program (ldd's view).
    for (const char *program : {"kqlmanager", "kqllog", "kqlstore", "kqlcfg", "kqlfiltercache"}) {
        SCOPED_TRACE(program);
        // With this variable set, the glibc loader lists the libraries it would use and exits
        // before the program's main runs, so even the daemon returns at once.
        ASSERT_EQ(runPackaged({inTree(std::string(KQL_BINDIR) + "/" + program)}, out,
                              {"LD_TRACE_LOADED_OBJECTS=1"}),
                  0)
            << out;
        const size_t at = out.find("libkqlpop.so.1 => ");
        ASSERT_NE(at, std::string::npos) << out;
        // The loader's line reads "libkqlpop.so.1 => /path (address)", so word 0 is the name, word
        // 1 the arrow and word 2 the path.
        const std::string loaded = words(out.substr(at))[2];
        // Compared after resolving, since the run path and the link may spell the same file
        // differently. A copy of the library installed on the host would resolve elsewhere and
        // fail.
        EXPECT_EQ(realPath(loaded), realPath(inTree(KQL_LIBDIR "/libkqlpop.so.1")));
    }
}

TEST_F(Package, KqlstoreChecksAStoreWithThePackagedProgram)
{
    const Bytes a = kqltest::eventRecord(1, "TST001", "first");
    const Bytes b = kqltest::eventRecord(2, "TST001", "second");
    const Bytes good = kqltest::eventLogOf({a, b});
    struct Case {
        const char *name;
        Bytes eventLog;
        int status;
        const char *said;
    };
    // Cutting 5 bytes off the end leaves the second record's size field pointing past the end of
    // the file, which the check must report with exit status 1; the whole log gives 0 and counts
    // both records.
    const std::vector<Case> cases = {
        {"good", good, 0, "2 records"},
        {"torn last record", Bytes(good.begin(), good.end() - 5), 1, "damaged at offset"},
    };
    const std::string kqlstore = inTree(KQL_BINDIR "/kqlstore");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kqltest::writeFile(resolve("/flash/data1/KQL/event.log"), c.eventLog);
        std::string out;
        // KQL_ROOT goes to the program through runPackaged's env, so that it also arrives when an
        // emulator runs the program.
        EXPECT_EQ(runPackaged({kqlstore, "check"}, out, {"KQL_ROOT=" + root().path()}), c.status)
            << out;
        EXPECT_TRUE(contains(out, "event.log: ") && contains(out, c.said)) << out;
    }
}

TEST_F(Package, HeadersAndLibraryBuildAProgramThatReadsTheInstalledRegistry)
{
    const std::string probe = root().path() + "/probe";
    std::vector<std::string> cc = {KQL_C_COMPILER};
    for (const std::string &flag : words(KQL_PROBE_FLAGS))
        cc.push_back(flag);
    // Only the probe's source comes from the source tree; headers and library are taken from the
    // unpacked package. The run path is linked in because LD_LIBRARY_PATH is unset for this suite.
    cc.insert(cc.end(), {std::string(KQL_SOURCE_DIR) + "/tests/package_probe.c", "-o", probe,
                         "-I" + inTree(KQL_INCLUDEDIR "/kqlog"), "-L" + inTree(KQL_LIBDIR),
                         "-Wl,-rpath," + inTree(KQL_LIBDIR), "-lkqlpop"});
    std::string out;
    ASSERT_EQ(kqltest::runCommand(cc, out), 0) << out;

    ASSERT_EQ(runPackaged({probe}, out), 0) << out;
    const size_t at = out.find("registry ");
    ASSERT_NE(at, std::string::npos) << out;
    // The probe prints "registry <path>", so word 1 is the path; the LOG007 line follows it.
    const std::string registry = words(out.substr(at))[1];
    EXPECT_EQ(realPath(registry), realPath(inTree(KQL_DATADIR "/kqlog/msgregistry.json"))) << out;
    EXPECT_TRUE(contains(out, "LOG007 The previous log entry was repeated")) << out;
}
