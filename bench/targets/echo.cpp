// The reference service: a bare sd-bus method with SubmitKQLog's signature
// that reads every argument, as a generated binding does, and answers 0.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>

#include "bench/targets/common.hpp"
#include "bench/targets/busclient.hpp"
#include "bench/targets/roles.hpp"

namespace kqlbench {

namespace {

// The reads have to follow the order of the method's signature: nine basic values first, then the
// a{ss} array. A negative result returned from here makes sd-bus answer the caller with an error
// instead of a reply.
int echoSubmit(sd_bus_message *m, void *, sd_bus_error *)
{
    uint16_t commandType, size, category, agentID, severity, tlvCount;
    uint32_t seqNumber;
    uint64_t timestamp;
    const char *messageID;
    int r = sd_bus_message_read(m, "qqquqqtsq", &commandType, &size, &category, &seqNumber,
                                &agentID, &severity, &timestamp, &messageID, &tlvCount);
    if (r < 0)
        return r;
    if ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{ss}")) < 0)
        return r;
    const char *key, *value;
    // The read gives more than 0 for an entry, 0 at the end of the array and less than 0 on an
    // error. The array has to be read to its end, because sd-bus refuses to leave a container that
    // still holds unread entries.
    while ((r = sd_bus_message_read(m, "{ss}", &key, &value)) > 0) {
    }
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
        return r;
    return sd_bus_reply_method_return(m, "i", int32_t{0});
}

int serviceTag(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *,
               sd_bus_error *)
{
    return sd_bus_message_append(reply, "s", "BENCH01");
}

const sd_bus_vtable kEchoVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SubmitKQLog", "qqquqqtsqa{ss}", "i", echoSubmit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kServiceTagVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ServiceTag", "s", serviceTag, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

}  // namespace

int runEchoService()
{
    sd_bus *bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        std::fprintf(stderr, "echo: cannot connect to the bus\n");
        return 1;
    }
    // The objects are registered before the names are requested, so a client that waits for a name
    // finds the methods behind it. The echo's own name comes last, and its presence means that the
    // rest is in place.
    if (sd_bus_add_object_vtable(bus, nullptr, kEcho.path, kEcho.interface, kEchoVtable, nullptr) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, "/xyz/openbmc_project/smad/oem",
                                 "xyz.openbmc_project.Inventory.Item.Oem", kServiceTagVtable,
                                 nullptr) < 0 ||
        sd_bus_request_name(bus, "com.zarvane.bmc.smad", 0) < 0 ||
        sd_bus_request_name(bus, kEcho.service, 0) < 0) {
        std::fprintf(stderr, "echo: cannot register on the bus\n");
        return 1;
    }
    return serveForever(bus);
}

}  // namespace kqlbench
