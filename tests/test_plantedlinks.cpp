// Links planted at the paths of the service's work files and of the files it
// writes in place: every write either goes to a file of its own or fails, and
// nothing outside the service's folders is created or changed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/kqlarchive.h"
#include "archive/kqlzip.h"
#include "engine/ikqlglobals.h"
#include "engine/kqlaggregation.h"
#include "engine/kqlduplicate.h"
#include "platform/datacache.hpp"
#include "platform/sm.h"
#include "records/kqlstatus.h"
#include "store/kqlappend.h"
#include "store/kqlfiles.h"
#include "store/kqlload.h"
#include "tests/support/store_fixture.hpp"

using namespace kqltest;

namespace {

// The using lines make inherited helpers public, because the cases below are free lambdas that
// reach the fixture only through a reference. The folder given by outside lies within the test's
// root but beside the service's folders, so even a write that follows a link stays in the test's
// own tree.
class PlantedLinks : public StoredLogTest {
public:
    using StoreTest::runtimePath;
    using StoreTest::storePath;
    using StoreTest::writeStore;
    using StoredLogTest::addEvents;
    std::string outside(const std::string &name) const { return root().path() + "/outside/" + name; }
};

// One writer to try. Both members are functions taking the fixture, since the paths depend on the
// root of the running test and are not known when the table is built.
struct Case {
    const char *name;
    // The path where the link is planted.
    std::function<std::string(PlantedLinks &)> path;
    // Brings the store to where the write happens, then writes.
    std::function<void(PlantedLinks &)> act;
};

// Content that none of the writers below produces, so even a short overwrite shows.
const Bytes kVictim = {'k', 'e', 'e', 'p'};

}  // namespace

// For each writer a link is planted at the path it is about to write, the write is run, and then
// the link's target and the whole outside folder are examined. What the writer returns is not
// checked, since refusing to write is as good as writing a file of its own.
TEST_F(PlantedLinks, NoWriteFollowsALinkOutOfTheServicesFolders)
{
    const std::vector<Case> cases = {
        {"event.log repair work file", [](PlantedLinks &t) { return t.runtimePath("event.log"); },
         [](PlantedLinks &t) {
             // One valid record followed by ten zero bytes. That tail is shorter than a 36-byte
             // header and cannot be a record, so the check has something to repair and comes to
             // use its work file.
             Bytes payload = concat({eventRecord(1), Bytes(10, 0)});
             uint8_t *buffer = static_cast<uint8_t *>(SMAllocMem(static_cast<uint32_t>(payload.size())));
             std::copy(payload.begin(), payload.end(), buffer);
             uint32_t size = static_cast<uint32_t>(payload.size());
             // Buffer and size are passed by address so that the repair can change both. The
             // memory therefore comes from SMAllocMem and is released through the pointer as it
             // stands afterwards.
             CheckEventsForCorruption(&buffer, &size);
             SMFreeMem(buffer);
             (void)t;
         }},
        {"event.log rewrite work file", [](PlantedLinks &t) { return t.runtimePath("event.log"); },
         [](PlantedLinks &) { ReWriteEventLogFile(); }},
        {"comments.log load work file", [](PlantedLinks &t) { return t.runtimePath("comments.log"); },
         [](PlantedLinks &t) {
             // Drops the cached entries first, so that the load starts from the files and goes
             // through comments.log.
             datacache_kqlentry_destroy();
             t.writeStore("comments.log", commentFileRecord(commentRecord(1, "note")));
             DeSerializeKQLog();
         }},
        {"a new event.log", [](PlantedLinks &t) { return t.storePath("event.log"); },
         [](PlantedLinks &t) {
             (void)t;
             CheckEventLogFile();
         }},
        {"a new comments.log", [](PlantedLinks &t) { return t.storePath("comments.log"); },
         [](PlantedLinks &t) {
             ::unlink(t.storePath("event.log").c_str());
             // With event.log gone, the check has to start a new log, and the planted comments.log
             // is then among the files it sets up.
             CheckEventLogFile();
         }},
        {"comments.log rewritten", [](PlantedLinks &t) { return t.storePath("comments.log"); },
         [](PlantedLinks &) { ReWriteCommentLogFile(); }},
        {"eventseqnum.log", [](PlantedLinks &t) { return t.storePath("eventseqnum.log"); },
         [](PlantedLinks &) { updateEventSequenceNumber(); }},
        {"archive.xml work file", [](PlantedLinks &t) { return t.runtimePath("archive.xml"); },
         [](PlantedLinks &) { ArchiveKQLog(1); }},
        {"archive.xml.gz work file", [](PlantedLinks &t) { return t.runtimePath("archive.xml.gz"); },
         [](PlantedLinks &) { ArchiveKQLog(1); }},
        {"duplicate counter", [](PlantedLinks &t) { return t.storePath(KQL_DUPLICATE_COUNTER_FILE); },
         [](PlantedLinks &) {
             uint32_t count = 0;
             IncrementKQLDuplicateEventCounter(&count);
         }},
        {"duplicate counter created", [](PlantedLinks &t) { return t.storePath(KQL_DUPLICATE_COUNTER_FILE); },
         [](PlantedLinks &) { CreateKQLDuplicateEventCounter(); }},
        {"file copy destination", [](PlantedLinks &t) { return t.runtimePath("copy"); },
         [](PlantedLinks &t) { cp(t.storePath("event.log").c_str(), t.runtimePath("copy").c_str()); }},
        {"compression destination", [](PlantedLinks &t) { return t.runtimePath("packed.gz"); },
         [](PlantedLinks &t) {
             // A proper source file, so a failure cannot come from the input and only the
             // destination is in question.
             writeFile(t.runtimePath("plain"), Bytes(100, 'x'));
             zipdeflate(t.runtimePath("plain").c_str(), t.runtimePath("packed.gz").c_str(), -1);
         }},
        {"previous-sequence lines", [](PlantedLinks &t) { return t.storePath(KQL_PREVSEQ_FILE); },
         [](PlantedLinks &) {
             Bytes login = eventRecord(0, "USR0030", "root logged in");
             SerializePreviousSequenceLogs(reinterpret_cast<const KQLogEventHeader *>(login.data()));
         }},
    };

    for (const Case &c : cases) {
        const std::string at = c.path(*this);
        // Two plantings: a link to an existing file that must not change,
        // and a dangling link whose target must not appear.
        for (bool dangling : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (dangling ? ", dangling link" : ", link to a file"));
            // Starts each round with an empty folder, so a name found there afterwards comes from
            // this round.
            std::filesystem::remove_all(root().path() + "/outside");
            std::filesystem::create_directories(root().path() + "/outside");
            const std::string target = outside(dangling ? "new" : "victim");
            if (!dangling)
                writeFile(target, kVictim);
            // Gives the rewriting and archiving writers some content. It runs before the link is
            // planted, because adding events may itself write to that path.
            addEvents(2);
            ::unlink(at.c_str());
            // The folder of a work file may not exist yet, and symlink does not create it.
            std::filesystem::create_directories(std::filesystem::path(at).parent_path());
            ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
            c.act(*this);
            if (dangling)
                EXPECT_FALSE(fileExists(target)) << "created through the link";
            else
                EXPECT_EQ(readFile(target), kVictim) << "written through the link";
            // Listing the folder also catches a file created there under some other name, which
            // the check of the target alone would miss.
            std::vector<std::string> names;
            for (const auto &entry : std::filesystem::directory_iterator(root().path() + "/outside"))
                names.push_back(entry.path().filename().string());
            EXPECT_EQ(names, dangling ? std::vector<std::string>{} : std::vector<std::string>{"victim"});
            std::error_code ec;
            // symlink_status looks at the link itself and not at its target, so a dangling link is
            // found too. A regular file that the writer put in its place is kept.
            if (std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec)))
                ::unlink(at.c_str());
            // Puts the log files back in order before the next round, since some cases remove or
            // replace them.
            CheckEventLogFile();
        }
    }
}
