/*
 * Configuration-notification client: delivers changes of configuration
 * attributes to the callbacks of a subscription table, on the client's own
 * CZMQ event loop.
 *
 * Transport. Every change made through the configuration store is published
 * by the store's default change hook (ddsc_publish_attribute_change) as the
 * topic "CfgMgr$1$AttributeChange$" + the lower-cased key + "$". Publishers
 * connect a PUSH socket to one ipc endpoint per data root,
 * KQL_ROOT + DDSC_NOTIFY_ENDPOINT, where the client has bound a PULL socket:
 * any number of processes publish, and a short-lived one (kqlcfg) loses
 * nothing, because its message waits in the connected pipe until it is
 * delivered (the socket lingers at exit). A publisher connects only once it
 * finds a listening client, so that nothing piles up while none runs, and
 * its sends never block: a full pipe drops the notification. Each
 * notification carries the publisher's monotonic time stamp; the client
 * ignores those published before it started (left queued in a publisher's
 * pipe from an earlier client). One client per data root.
 *
 * Topics are matched as prefixes, as a subscription: a table row receives
 * every notification whose topic begins with the row's topic.
 */
#ifndef KQL_PLATFORM_DDSC_H
#define KQL_PLATFORM_DDSC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct _zloop_t;

/* Statuses. */
#define DDSC_STATUS_SUCCESS 0u
#define DDSC_STATUS_INVALID_ARG 1u     /* missing handle, description or table */
#define DDSC_STATUS_TRANSPORT 2u       /* socket, loop or endpoint could not be set up */
#define DDSC_STATUS_ENDPOINT_BUSY 3u   /* another client listens on the endpoint */
#define DDSC_STATUS_NO_SUBSCRIBER 4u   /* publish: no client listens; nothing sent */
#define DDSC_STATUS_DROPPED 5u         /* publish: the pipe was full; nothing sent */

/* Notification types. */
#define DDSC_NOTIFY_ATTRIBUTE_CHANGED 1u

/* The endpoint, a fixed path resolved under the data root. */
#define DDSC_NOTIFY_DIR "/var/run/kqlcfg/"
#define DDSC_NOTIFY_FILE "notify"
/* The configuration store's publisher name and topic prefix. */
#define DDSC_CFG_PUBLISHER "CfgMgr"
#define DDSC_ATTRIBUTE_CHANGE_PREFIX "CfgMgr$1$AttributeChange$"

typedef struct _ddsc_handle ddsc_handle_t;

/* What a callback is told about a notification. */
typedef struct _ddsc_notification_desc {
    uint32_t size;  /* size of this description */
    uint16_t type;  /* DDSC_NOTIFY_ATTRIBUTE_CHANGED, ... */
    uint8_t flags;  /* as published */
} ddsc_notification_desc_t;

typedef void (*ddsc_notify_fn)(const char *publisher, const char *topic,
                               ddsc_notification_desc_t *desc, ddsc_handle_t *handle);

/* A row of a subscription table; the table ends with a row whose topic is NULL. */
typedef struct _ddsc_subscription {
    const char *topic;
    ddsc_notify_fn callback;
    uint32_t flag;  /* 0: the row is skipped */
} ddsc_subscription_t;

typedef struct _ddsc_client_desc {
    const char *name;  /* client name, quoted in the client's log lines */
    int module;        /* debug-log module of the client's log lines */
} ddsc_client_desc_t;

/*
 * Creates a client: its event loop and the endpoint's listening socket. The
 * table is copied. `options` is reserved and only logged. Returns 0 with
 * *outHandle set, or a status with *outHandle NULL. The client, its loop and
 * its callbacks belong to the calling thread.
 */
uint32_t ddsc_initialize(ddsc_handle_t **outHandle, const ddsc_client_desc_t *client,
                         const ddsc_subscription_t *table, uint32_t options);
/* Destroys a client (NULL is ignored); on the thread that created it. */
void ddsc_destroy(ddsc_handle_t *handle);
/* The client's event loop: run it with zloop_start. */
struct _zloop_t *ddsc_get_zloop(const ddsc_handle_t *handle);

/*
 * Publishes a notification to the client of the current data root, from any
 * thread; never blocks. 0, DDSC_STATUS_NO_SUBSCRIBER, DDSC_STATUS_DROPPED or
 * DDSC_STATUS_INVALID_ARG.
 */
uint32_t ddsc_publish(const char *publisher, const char *topic, uint16_t type, uint8_t flags);

/*
 * The configuration store's default change hook (platform/cfgstore.h):
 * publishes "CfgMgr$1$AttributeChange$<lower-cased key>$" as an attribute
 * change. `context` is unused.
 */
void ddsc_publish_attribute_change(const char *key, void *context);

#ifdef __cplusplus
}
#endif

#endif /* KQL_PLATFORM_DDSC_H */
