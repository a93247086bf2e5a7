// The Debian packages of this build: made by debhelper (debian/rules over
// this build, configured for the prefix /usr, nothing compiled again),
// checked by lintian, unpacked into a temporary folder, and run from there
// with nothing of the build tree (no LD_LIBRARY_PATH; the programs' run path
// finds the package's library).
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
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

// The packages debian/control makes; dh_strip adds a -dbgsym package to the
// two that hold programs or the library.
const std::vector<std::string> kPackages = {"libkqlpop1", "libkqlpop-dev", "kqlog"};

class Package : public kqltest::KqlTest {
protected:
    // One set of packages for every test of the program.
    static void SetUpTestSuite()
    {
        for (const char *name : {"LD_LIBRARY_PATH", "KQL_MESSAGE_REGISTRY", "MAKEFLAGS", "MFLAGS", "MAKELEVEL"})
            ::unsetenv(name);
        char dir[] = "/tmp/kqlpackage.XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        work_ = dir;
        // dpkg-buildpackage writes into debian/ and puts the packages beside
        // the source folder: a copy of debian/ in the temporary folder.
        const std::string source = work_ + "/src";
        fs::create_directories(source);
        fs::copy(KQL_SOURCE_DIR "/debian", source + "/debian", fs::copy_options::recursive);
        std::vector<std::string> build = {"/usr/bin/env", "-C", source,
                                          "KQL_DEB_BUILD_DIR=" KQL_BINARY_DIR, KQL_DPKG_BUILDPACKAGE,
                                          "-b", "-us", "-uc"};
        if (KQL_DEB_CROSS)
            build.insert(build.end(), {"-a", KQL_DEB_ARCHITECTURE, "-d"});
        ASSERT_EQ(kqltest::runCommand(build, buildLog_), 0)
            << buildLog_ << "(the packages are made from the build as it is: build before running the tests)";
        for (const auto &entry : fs::directory_iterator(work_)) {
            if (entry.path().extension() != ".deb")
                continue;
            const std::string file = entry.path().filename().string();
            debs_[file.substr(0, file.find('_'))] = entry.path().string();
        }
        std::string out;
        for (const auto &[name, deb] : debs_) {
            ASSERT_EQ(kqltest::runCommand({KQL_DPKG_DEB, "-x", deb, work_ + "/" + name}, out), 0) << out;
            if (std::find(kPackages.begin(), kPackages.end(), name) != kPackages.end()) {
                ASSERT_EQ(kqltest::runCommand({KQL_DPKG_DEB, "-x", deb, work_ + "/all"}, out), 0) << out;
            }
        }
        tree_ = work_ + "/all";
    }
    static void TearDownTestSuite()
    {
        if (!work_.empty())
            fs::remove_all(work_);
    }
    void SetUp() override
    {
        KqlTest::SetUp();
        if (tree_.empty())
            GTEST_SKIP() << "no package was made";
    }
    // Where an installed path of this build lies among the unpacked
    // packages, or in the one named.
    static std::string inTree(const std::string &installed) { return tree_ + installed; }
    static std::string inPackage(const std::string &package, const std::string &installed)
    {
        return work_ + "/" + package + installed;
    }
    // A control field or control file of a package (dpkg-deb -f or -I).
    static std::string control(const std::string &package, const std::string &option, const std::string &what)
    {
        std::string out;
        kqltest::runCommand({KQL_DPKG_DEB, option, debs_.count(package) ? debs_.at(package) : package, what},
                            out);
        return out;
    }

    static std::string work_, tree_, buildLog_;
    static std::map<std::string, std::string> debs_;  // package name: .deb file
};

std::string Package::work_, Package::tree_, Package::buildLog_;
std::map<std::string, std::string> Package::debs_;

}  // namespace

TEST_F(Package, EachPackageHoldsItsPartUnderUsr)
{
    const std::string lib = KQL_LIBDIR "/libkqlpop.so";
    struct Entry {
        std::string package;
        std::string path;
        std::string linkTarget;  // "" for a regular file
    };
    const std::vector<Entry> entries = {
        {"libkqlpop1", lib + "." KQL_VERSION, ""},
        {"libkqlpop1", lib + ".1", "libkqlpop.so." KQL_VERSION},
        {"libkqlpop-dev", lib, "libkqlpop.so.1"},
        {"libkqlpop-dev", KQL_LIBDIR "/pkgconfig/kqlpop.pc", ""},
        {"libkqlpop-dev", KQL_INCLUDEDIR "/kqlog/records/kqlogsupt.h", ""},
        {"libkqlpop-dev", KQL_INCLUDEDIR "/kqlog/engine/ikqlglobals.h", ""},
        {"libkqlpop-dev", KQL_INCLUDEDIR "/kqlog/platform/msgregistry.h", ""},
        {"kqlog", KQL_BINDIR "/kqlmanager", ""},
        {"kqlog", KQL_BINDIR "/kqllog", ""},
        {"kqlog", KQL_BINDIR "/kqlstore", ""},
        {"kqlog", KQL_BINDIR "/kqlcfg", ""},
        {"kqlog", KQL_BINDIR "/kqlfiltercache", ""},
        {"kqlog", KQL_DATADIR "/kqlog/msgregistry.json", ""},
        {"kqlog", KQL_DATADIR "/kqlog/msgidfilters.txt", ""},
        {"kqlog", KQL_MANDIR "/man1/kqlstore.1.gz", ""},
        {"kqlog", KQL_MANDIR "/man8/kqlmanager.8.gz", ""},
        {"kqlog", KQL_DATADIR "/bash-completion/completions/kqlstore", ""},
        {"kqlog", KQL_POLICY_PATH, ""},
        {"kqlog", KQL_UNIT_PATH, ""},
    };
    for (const Entry &e : entries) {
        SCOPED_TRACE(e.package + ": " + e.path);
        const fs::path path = inPackage(e.package, e.path);
        if (e.linkTarget.empty()) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        } else {
            ASSERT_TRUE(fs::is_symlink(fs::symlink_status(path)));
            EXPECT_EQ(fs::read_symlink(path).string(), e.linkTarget);
        }
    }
    EXPECT_FALSE(fs::exists(inTree(KQL_INCLUDEDIR "/kqlog/platform/sm_internal.h")))
        << "the support runtime's internals are not public";

    // Every package, its debug symbols too, for the target and with nothing
    // outside /usr.
    for (const std::string &package : kPackages)
        for (const std::string &name : {package, package + "-dbgsym"}) {
            if (name == "libkqlpop-dev-dbgsym")
                continue;
            SCOPED_TRACE(name);
            ASSERT_TRUE(debs_.count(name)) << buildLog_;
            EXPECT_EQ(control(name, "-f", "Architecture"), KQL_DEB_ARCHITECTURE "\n");
            EXPECT_EQ(control(name, "-f", "Version"), KQL_VERSION "\n");
            for (const auto &entry : fs::recursive_directory_iterator(work_ + "/" + name)) {
                const std::string path = entry.path().string().substr(work_.size() + 1 + name.size());
                EXPECT_TRUE(path.rfind("/usr", 0) == 0 && path.rfind("/usr/local", 0) != 0) << path;
            }
        }

    // The library's dependency information and the loader-cache trigger, the
    // programs' dependencies, and the unit enabled and started on install.
    EXPECT_EQ(control("libkqlpop1", "-I", "shlibs"), "libkqlpop 1 libkqlpop1 (>= " KQL_VERSION ")\n");
    EXPECT_TRUE(contains(control("libkqlpop1", "-I", "triggers"), "activate-noawait ldconfig"));
    const std::string depends = control("kqlog", "-f", "Depends");
    EXPECT_TRUE(contains(depends, "libkqlpop1 (>= " KQL_VERSION ")") && contains(depends, "libsystemd0"))
        << depends;
    EXPECT_TRUE(contains(control("libkqlpop-dev", "-f", "Depends"), "libkqlpop1 (= " KQL_VERSION ")"));
    EXPECT_TRUE(contains(control("kqlog", "-I", "postinst"), "deb-systemd-helper enable 'kqlmanager.service'"));

    // The unit starts the daemon where the package puts it.
    const std::string unit = readText(inPackage("kqlog", KQL_UNIT_PATH));
    EXPECT_TRUE(contains(unit, "\nExecStart=" KQL_BINDIR "/kqlmanager\n")) << unit;
    for (size_t at = unit.find('@'); at != std::string::npos; at = unit.find('@', at + 1))
        EXPECT_FALSE(at + 1 < unit.size() && std::isupper(static_cast<unsigned char>(unit[at + 1])))
            << "a template variable was left: " << unit.substr(at, 30);
}

// Debian's own checker finds neither an error nor a warning in any package
// made, the -dbgsym ones included.
TEST_F(Package, LintianAcceptsEveryPackage)
{
    std::vector<std::string> argv = {KQL_LINTIAN, "--fail-on", "error,warning", "--no-tag-display-limit"};
    for (const auto &[name, deb] : debs_)
        argv.push_back(deb);
    std::string out;
    EXPECT_EQ(kqltest::runCommand(argv, out), 0) << out;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_FALSE(line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) << line;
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
