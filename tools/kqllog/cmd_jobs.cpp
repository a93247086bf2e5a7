// kqllog jobs JOBID: the remote-support rows of a job.
#include <cinttypes>
#include <cstdio>

#include "side/kqleventdb.h"
#include "tools/kqllog/bus.hpp"
#include "tools/kqllog/commands.hpp"
#include "tools/kqllog/output.hpp"
#include "tools/kqllog/pager.hpp"
#include "tools/kqllog/times.hpp"
#include "tools/storedtext.hpp"
#include "tools/termtext.hpp"

namespace kqllog {
namespace {

using kqltools::escaped;

// One row of the reply. The strings are borrowed from the bus message, so a row must be printed
// before that message is released; the struct frees nothing.
struct JobRow {
    uint64_t timestamp = 0;
    uint64_t seq = 0;
    const char *job = nullptr;
    const char *messageID = nullptr;
    const char *message = nullptr;
};

// Prints one row as a JSON object or as a tab-separated line, depending on the output mode.
void printRow(const Settings &settings, const JobRow &row)
{
    const int64_t t = static_cast<int64_t>(row.timestamp);
    if (isJson(settings.mode)) {
        // JSON carries the raw timestamp beside its readable form. The message has only its stored
        // escapes undone, since the JSON writer does its own quoting.
        nlohmann::ordered_json json = {{"SeqNumber", row.seq},    {"Timestamp", row.timestamp},
                                       {"Time", isoTime(t)},      {"JobID", row.job},
                                       {"MessageID", row.messageID},
                                       {"Message", kqltools::unescapeStored(row.message)}};
        std::printf("%s\n", jsonText(json, settings.mode).c_str());
        return;
    }
    // The order matters for the message: the stored escapes are undone first, and the result is
    // then escaped for the terminal. The other way round, unescaping could bring back characters
    // that had just been escaped.
    std::printf("%s\t%" PRIu64 "\t%s\t%s\t%s\n", modeTime(settings.mode, t).c_str(), row.seq,
                escaped(row.job).c_str(), escaped(row.messageID).c_str(),
                escaped(kqltools::unescapeStored(row.message)).c_str());
}

// A status other than success; the database's "failed" is an empty answer.
int jobStatus(int32_t status, const std::string &jobID)
{
    // The event database answers "failed" also when it holds no row of the
    // job (or no row at all): that is an empty answer, not a failure.
    if (status == static_cast<int32_t>(KQL_DB_FAILED)) {
        std::fprintf(stderr,
                     "kqllog: jobs: no rows for job %s (the event database holds none, or none yet)\n",
                     escaped(jobID).c_str());
        return kExitOk;
    }
    // Two statuses have a meaning of their own; the rest are named as a general database failure,
    // with the number printed beside it.
    const char *meaning = status == static_cast<int32_t>(KQL_DB_BAD_JOB_ID) ? "empty job ID"
                          : status == static_cast<int32_t>(KQL_DB_NO_MEMORY) ? "no memory"
                                                                             : "event database failure";
    std::fprintf(stderr, "kqllog: jobs: status %" PRId32 " (%s)%s\n", status, meaning, where().c_str());
    return kExitRefused;
}

}  // namespace

int cmdJobs(Settings &settings)
{
    if (settings.operands.size() != 1)
        return usage(settings, "one JOBID expected");
    const std::string &jobID = settings.operands[0];
    ManagerCall call("jobs");
    int32_t status = -1;
    uint32_t count = 0;
    if (int exit = call.run("GetHelvoraKQLFromJobId", false, "s", jobID.c_str());
        exit != kExitOk || (exit = call.read("iu", &status, &count)) != kExitOk)
        return exit;
    // The rows are read only after status 0; any other status is settled by jobStatus without
    // touching the array.
    if (status != 0)
        return jobStatus(status, jobID);
    sd_bus_message *reply = call.reply();
    // Reading "iu" left the message positioned at the array of rows, which has to be entered
    // before its structs can be read one at a time.
    int r = sd_bus_message_enter_container(reply, 'a', "(ttsss)");
    if (r < 0)
        return badReply("jobs", r);
    gPager.open(settings);
    uint64_t rows = 0;
    JobRow row;
    // The read gives a positive value for each struct, 0 at the end of the array and a negative
    // one for a malformed reply, so r tells afterwards why the loop ended. Rows printed before
    // such an error stay printed.
    while ((r = sd_bus_message_read(reply, "(ttsss)", &row.timestamp, &row.seq, &row.job, &row.messageID,
                                    &row.message)) > 0) {
        rows++;
        printRow(settings, row);
    }
    if (r < 0)
        return badReply("jobs", r);
    // Success with an empty array is treated like the "failed" answer in jobStatus: a note on
    // stderr and exit status kExitOk.
    if (rows == 0)
        std::fprintf(stderr, "kqllog: jobs: no rows for job %s\n", escaped(jobID).c_str());
    return kExitOk;
}

}  // namespace kqllog
