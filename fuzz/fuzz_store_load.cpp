// Fuzzes the load of the store: the input is split into an event.log and a
// comments.log, written under a private data root, and loaded.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_root.hpp"
#include "dbus/kqlentrytree.h"
#include "engine/ikqlglobals.h"
#include "platform/datacache.hpp"
#include "platform/dlog.h"
#include "platform/kqlpaths.h"
#include "store/kqlfiles.h"
#include "store/kqlload.h"

namespace {

void writeStoreFile(const char *name, const uint8_t *data, size_t size)
{
    // The static name and the data root of setUp decide the path, so each input overwrites the
    // same two files.
    char path[KQL_PATH_MAX];
    KQLStoreFilePath(name, path);
    // Mode "wb" truncates, so a zero size leaves an empty file and nothing of the previous input's
    // longer file remains.
    FILE *file = std::fopen(path, "wb");
    if (file != nullptr) {
        if (size > 0)
            std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
}

void setUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    kqlfuzz::dataRoot();
    IKQLGlobalsAlloc();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUp();
    // The first byte picks the split, 0 to size. With size 10 and a first byte of 25, 25 % 11 is
    // 3: bytes 1 and 2 go to the events, bytes 3 to 9 to the comments.
    size_t split = size > 0 ? data[0] % (size + 1) : 0;
    // The length 4 is given because the literal holds zero bytes that would otherwise end it.
    std::string events = std::string("\x01\0\0\0", 4) +
                         std::string(reinterpret_cast<const char *>(data) + (size > 0 ? 1 : 0),
                                     split > 0 ? split - 1 : 0);
    writeStoreFile(KQL_EVENT_LOG_FILE, reinterpret_cast<const uint8_t *>(events.data()),
                   events.size());
    writeStoreFile(KQL_COMMENT_LOG_FILE, data + split, size - split);
    datacache_kqlentry_destroy();
    // The globals are allocated once for the whole process, so both bounds are set back before
    // each load.
    IKQLSetStartSeqNum(0);
    IKQLSetEndSeqNum(0);
    DeSerializeKQLog();
    IKQLClearCache();
    return 0;
}
