// Receiving side of the configuration notifications: the client binds the
// data root's endpoint, reads notifications on its event loop and hands each
// one to the rows of its subscription table whose topic it begins with.
#include <czmq.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/cfgstore.h"
#include "platform/ddsc.h"
#include "platform/dlog.h"
#include "platform/kqlpaths.h"
#include "platform/kqlzmq.h"

namespace {

// Counted in messages, not bytes; it limits how many notifications wait in this process while a
// callback is running.
constexpr int kReceiveHwm = 10000;

struct Row {
    std::string topic;
    ddsc_notify_fn callback;
};

}  // namespace

// Built by ddsc_initialize and taken apart by release, which also copes with a half-built one. The
// event loop holds its address as the reader's argument, so it must stay in place while the reader
// is registered.
struct _ddsc_handle {
    zloop_t *loop = nullptr;
    zsock_t *pull = nullptr;
    std::vector<Row> rows;
    std::string name;
    int module = 0;
    std::string path;
    unsigned long long since = 0;  // notifications published earlier are ignored
};

namespace {

// The store is invalidated before the first callback runs, so a callback that reads a setting does
// not get a stale cached value. All matching rows share one description, so a change that a
// callback makes to it is seen by the rows after it.
void dispatch(ddsc_handle_t *client, const char *publisher, const char *topic, uint32_t type,
              uint32_t flags)
{
    // The change may come from another process: the store must look afresh.
    CfgStoreInvalidate();
    ddsc_notification_desc_t desc {};
    desc.size = sizeof desc;
    desc.type = static_cast<uint16_t>(type);
    desc.flags = static_cast<uint8_t>(flags);
    size_t delivered = 0;
    for (const Row &row : client->rows) {
        // The length compared is the row's: a row "A$b" takes "A$b$" and "A$bc$", but not "A$". An
        // empty row topic matches everything.
        if (std::strncmp(topic, row.topic.c_str(), row.topic.size()) != 0)
            continue;
        // The loop still walks the client's rows after this returns, so a callback must not
        // destroy the client.
        row.callback(publisher, topic, &desc, client);
        delivered++;
    }
    dlog_printf(DLOG_TRACE, client->module, "ddsc(%s): %s from %s, type %u, %zu subscriber(s)\n",
                client->name.c_str(), topic, publisher, type, delivered);
}

int onNotification(zloop_t *, zsock_t *reader, void *arg)
{
    auto *client = static_cast<ddsc_handle_t *>(arg);
    char *topic = nullptr;
    char *publisher = nullptr;
    uint32_t type = 0;
    uint32_t flags = 0;
    uint64_t stamp = 0;
    // The picture must stay the same as the one in ddsc_publish: two strings, two 32-bit numbers
    // and a 64-bit stamp. CZMQ allocates both strings, and they are freed below, so a callback
    // that wants to keep topic or publisher must copy it.
    if (zsock_recv(reader, "ss448", &topic, &publisher, &type, &flags, &stamp) != 0)
        return 0;
    if (topic != nullptr && publisher != nullptr) {
        if (stamp >= client->since)
            dispatch(client, publisher, topic, type, flags);
        else
            dlog_printf(DLOG_TRACE, client->module,
                        "ddsc(%s): %s was published before the client started, ignored\n",
                        client->name.c_str(), topic);
    }
    zstr_free(&topic);
    zstr_free(&publisher);
    // Zero keeps the loop running; -1 would end zloop_start.
    return 0;
}

// The order matters: the reader leaves the loop while both still exist, and the loop goes before
// the socket it polls. Null members are skipped, which lets ddsc_initialize call this after a
// partial setup.
void release(ddsc_handle_t *client)
{
    if (client->loop != nullptr) {
        if (client->pull != nullptr)
            zloop_reader_end(client->loop, client->pull);
        zloop_destroy(&client->loop);
    }
    if (client->pull != nullptr) {
        // Remove the file first: a client started meanwhile then binds a fresh one.
        ::unlink(client->path.c_str());
        zsock_destroy(&client->pull);
    }
    delete client;
}

}  // namespace

extern "C" uint32_t ddsc_initialize(ddsc_handle_t **outHandle, const ddsc_client_desc_t *client,
                                    const ddsc_subscription_t *table, uint32_t options)
{
    if (outHandle == nullptr)
        return DDSC_STATUS_INVALID_ARG;
    *outHandle = nullptr;
    if (client == nullptr || client->name == nullptr || table == nullptr)
        return DDSC_STATUS_INVALID_ARG;

    auto *handle = new (std::nothrow) ddsc_handle_t();
    if (handle == nullptr)
        return DDSC_STATUS_TRANSPORT;
    // An allocation failure in the strings or the vector must not leave a C function as an
    // exception.
    try {
        handle->name = client->name;
        handle->module = client->module;
        for (const ddsc_subscription_t *row = table; row->topic != nullptr; row++) {
            if (row->flag != 0 && row->callback != nullptr)
                handle->rows.push_back(Row {row->topic, row->callback});
        }
    } catch (...) {
        delete handle;
        return DDSC_STATUS_TRANSPORT;
    }
    const int module = client->module;

    char path[KQL_PATH_MAX];
    if (KQLZmqNotifyPath(path, sizeof path, 1) != 0) {
        dlog_printf(DLOG_ERROR, module, "ddsc_initialize(%s): no usable endpoint path\n", client->name);
        delete handle;
        return DDSC_STATUS_TRANSPORT;
    }
    // Binding an ipc endpoint in ZeroMQ overrides an existing binding, so a live client has to be
    // detected before the bind; the bind itself would not report it.
    if (KQLZmqListening(path)) {
        dlog_printf(DLOG_ERROR, module, "ddsc_initialize(%s): another client listens on %s\n",
                    client->name, path);
        delete handle;
        return DDSC_STATUS_ENDPOINT_BUSY;
    }
    handle->path = path;
    // Taken before the bind, so a notification published while the socket is being set up still
    // counts as new.
    handle->since = KQLZmqStamp();

    KQLZmqInit();
    handle->loop = zloop_new();
    handle->pull = zsock_new(ZMQ_PULL);
    if (handle->loop == nullptr || handle->pull == nullptr) {
        dlog_printf(DLOG_ERROR, module, "ddsc_initialize(%s): cannot create the loop or socket\n",
                    client->name);
        release(handle);
        return DDSC_STATUS_TRANSPORT;
    }
    // Interrupt signals then no longer stop the loop; a handler returning -1 does.
    zloop_set_nonstop(handle->loop, true);
    // Must precede the bind, because ZeroMQ applies the limit to connections made afterwards.
    zsock_set_rcvhwm(handle->pull, kReceiveHwm);
    if (zsock_bind(handle->pull, "ipc://%s", path) != 0) {
        dlog_printf(DLOG_ERROR, module, "ddsc_initialize(%s): cannot bind %s\n", client->name, path);
        // Destroying the socket here sets the pointer to null, so release does not unlink a path
        // that this client failed to bind.
        zsock_destroy(&handle->pull);
        release(handle);
        return DDSC_STATUS_TRANSPORT;
    }
    if (zloop_reader(handle->loop, handle->pull, onNotification, handle) != 0) {
        dlog_printf(DLOG_ERROR, module, "ddsc_initialize(%s): cannot register the reader\n",
                    client->name);
        release(handle);
        return DDSC_STATUS_TRANSPORT;
    }
    // Without this, zloop drops a reader whose socket reports an error, and notifications would
    // stop arriving.
    zloop_reader_set_tolerant(handle->loop, handle->pull);
    dlog_printf(DLOG_PROGRESS, module, "ddsc_initialize(%s): %zu subscription(s) on %s, options %u\n",
                client->name, handle->rows.size(), path, options);
    *outHandle = handle;
    return DDSC_STATUS_SUCCESS;
}

extern "C" void ddsc_destroy(ddsc_handle_t *handle)
{
    if (handle == nullptr)
        return;
    dlog_printf(DLOG_PROGRESS, handle->module, "ddsc_destroy(%s)\n", handle->name.c_str());
    release(handle);
    // Runs after release, once the endpoint is closed; the next ddsc_publish in this process then
    // looks for a listening client again.
    KQLDdscPublisherReset();
}

extern "C" struct _zloop_t *ddsc_get_zloop(const ddsc_handle_t *handle)
{
    return handle != nullptr ? handle->loop : nullptr;
}
