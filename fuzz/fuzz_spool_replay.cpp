// Fuzzes the replay of the spool: the input makes the spool file of commands
// queued while the service was down. The real worker starts on it as at
// service start (spool replay, load of an empty store) and drains what the
// replay queued through the pipeline, then stops. The first input byte picks
// the form: the rest as the file; the rest cut into blocks with true length
// words; or such blocks holding built event and comment records with input
// bytes mixed into them, so that commands reach the pipeline.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "fuzz/fuzz_root.hpp"
#include "dbus/kqlentrytree.h"
#include "engine/ikqlglobals.h"
#include "engine/ikqlthreads.h"
#include "platform/datacache.hpp"
#include "platform/dlog.h"
#include "platform/kqlpaths.h"
#include "records/kqlogsupt.h"
#include "store/kqlfiles.h"

namespace {

void setUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    kqlfuzz::dataRoot();
    IKQLGlobalsAlloc();
}

// Waits until the worker has loaded and taken every queued command.
void waitUntilDrained()
{
    using namespace std::chrono_literals;
    for (int i = 0; i < 20000; i++) {
        uint32_t status = IKQLGetPopStatus();
        if (status != KQL_POP_STATUS_LOADING && status != KQL_POP_STATUS_NOT_READY &&
            IKQLGetEventQSize() == 0)
            return;
        std::this_thread::sleep_for(100us);
    }
}

// A command of the queue: the command type, then a record built for real.
std::string builtCommand(const uint8_t *data, size_t size)
{
    std::string command(4 + KQL_EVENT_BUF_SIZE, '\0');
    auto *record = reinterpret_cast<KQLogEventHeader *>(&command[4]);
    bool comment = size > 0 && (data[0] & 1) != 0;
    uint32_t status = comment ? KQLOGSUPTCreateEventWithComment(1, "fuzz", "root", record, KQL_EVENT_BUF_SIZE)
                              : KQLOGSUPTCreateEvent(66, 4, 3, "TST001", "fuzz", nullptr, nullptr, record,
                                                     KQL_EVENT_BUF_SIZE);
    if (status != 0)
        return {};
    command.resize(4 + KQLRecSize(&command[4]));
    for (size_t i = 1; i + 1 < size; i += 2)  // position, then a byte to mix in
        command[4 + data[i] % (command.size() - 4)] ^= static_cast<char>(data[i + 1]);
    return command;
}

std::string spoolOf(const uint8_t *data, size_t size)
{
    if (size == 0)
        return {};
    const int form = data[0] % 3;
    data++;
    size--;
    if (form == 0)
        return std::string(reinterpret_cast<const char *>(data), size);
    std::string spool;
    while (size > 0) {
        size_t take = 1 + data[0] % 64;
        if (take > size)
            take = size;
        std::string command = form == 1 ? std::string(reinterpret_cast<const char *>(data), take)
                                        : builtCommand(data, take);
        char word[4];
        kql_put_u32(word, static_cast<uint32_t>(command.size()));
        spool.append(word, 4);
        spool += command;
        data += take;
        size -= take;
    }
    return spool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUp();
    char path[KQL_PATH_MAX];
    if (KQLRuntimeFilePath(KQL_SPOOL_FILE, path) != 0)
        return 0;
    const std::string spool = spoolOf(data, size);
    if (FILE *file = std::fopen(path, "wb")) {
        if (!spool.empty())
            std::fwrite(spool.data(), 1, spool.size(), file);
        std::fclose(file);
    }
    IKQLSetPopStatus(KQL_POP_STATUS_NOT_READY);
    if (IKQLAttachThreads() == 0) {
        waitUntilDrained();
        IKQLDetachThreads();
    }
    // Every input starts from an empty store.
    char store[KQL_PATH_MAX];
    for (const char *name : {KQL_EVENT_LOG_FILE, KQL_COMMENT_LOG_FILE})
        if (KQLStoreFilePath(name, store) == 0)
            ::unlink(store);
    datacache_kqlentry_destroy();
    IKQLSetStartSeqNum(0);
    IKQLSetEndSeqNum(0);
    return 0;
}
