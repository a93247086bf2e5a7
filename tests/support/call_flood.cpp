// A caller that floods the manager with long calls, for the tests that run
// it as another user: opens CONNECTIONS connections to the system bus (the
// one DBUS_SYSTEM_BUS_ADDRESS names), sends CALLS calls of METHOD on each
// without waiting, and once the service has handled them all (a Ping sent
// after them on each connection is answered) prints
//   refused=R pending=P
// where R calls were refused at once with LimitsExceeded and P are not yet
// answered. "leave" then closes the connections at once; "wait" waits for
// every answer and prints answered=A failed=F (F: error replies).
//
// usage: kqltest_callflood ExportKQLog|GetKQLogFileSize|GetHelvoraKQLFromJobId
//                          CONNECTIONS CALLS leave|wait
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *kService = "com.zarvane.tamrel.kqlmanager";
constexpr const char *kPath = "/com/zarvane/tamrel/kqlmanager/KQL";
constexpr const char *kInterface = "com.zarvane.tamrel.kqlmanager.KQL";

struct Tally {
    int refused = 0;
    int answered = 0;
    int failed = 0;
};

int onReply(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    auto *tally = static_cast<Tally *>(userdata);
    const sd_bus_error *error = sd_bus_message_get_error(reply);
    if (error != nullptr && sd_bus_error_has_name(error, SD_BUS_ERROR_LIMITS_EXCEEDED))
        tally->refused++;
    else if (error != nullptr)
        tally->failed++;
    else
        tally->answered++;
    return 0;
}

int sendCall(sd_bus *bus, const std::string &method, Tally &tally)
{
    sd_bus_message *call = nullptr;
    int r = sd_bus_message_new_method_call(bus, &call, kService, kPath, kInterface, method.c_str());
    if (r >= 0 && method == "ExportKQLog")
        r = sd_bus_message_append(call, "qb", 1, 0);
    else if (r >= 0 && method == "GetHelvoraKQLFromJobId")
        r = sd_bus_message_append(call, "s", "JID_1");
    if (r >= 0)
        r = sd_bus_call_async(bus, nullptr, call, onReply, &tally, 120 * 1000 * 1000ULL);
    sd_bus_message_unref(call);
    return r;
}

void drain(const std::vector<sd_bus *> &buses)
{
    for (sd_bus *bus : buses)
        while (sd_bus_process(bus, nullptr) > 0) {
        }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5 || (std::strcmp(argv[4], "leave") != 0 && std::strcmp(argv[4], "wait") != 0)) {
        std::fprintf(stderr, "usage: kqltest_callflood METHOD CONNECTIONS CALLS leave|wait\n");
        return 2;
    }
    const std::string method = argv[1];
    const int connections = std::atoi(argv[2]);
    const int calls = std::atoi(argv[3]);
    Tally tally;
    std::vector<sd_bus *> buses;
    for (int c = 0; c < connections; c++) {
        sd_bus *bus = nullptr;
        if (sd_bus_open_system(&bus) < 0) {
            std::fprintf(stderr, "no bus\n");
            return 1;
        }
        buses.push_back(bus);
        for (int i = 0; i < calls; i++) {
            if (sendCall(bus, method, tally) < 0) {
                std::fprintf(stderr, "call not sent\n");
                return 1;
            }
        }
    }
    for (sd_bus *bus : buses) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_call_method(bus, kService, kPath, "org.freedesktop.DBus.Peer", "Ping", &error,
                                   nullptr, "");
        sd_bus_error_free(&error);
        if (r < 0) {
            std::fprintf(stderr, "ping failed\n");
            return 1;
        }
    }
    drain(buses);
    const int total = connections * calls;
    std::printf("refused=%d pending=%d\n", tally.refused, total - tally.refused - tally.answered - tally.failed);
    std::fflush(stdout);
    if (std::strcmp(argv[4], "wait") == 0) {
        while (tally.refused + tally.answered + tally.failed < total) {
            for (sd_bus *bus : buses)
                sd_bus_wait(bus, 10000);
            drain(buses);
        }
        std::printf("answered=%d failed=%d\n", tally.answered, tally.failed);
    }
    for (sd_bus *bus : buses)
        sd_bus_close_unref(bus);
    return 0;
}
