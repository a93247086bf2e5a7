/*
 * Decodes events from D-Bus messages into property maps and looks values up in them. fetchEvents
 * asks the service for its managed objects, and the reply is unpacked level by level: objects,
 * interfaces, properties, then the value in each variant. The readers share the message's read
 * position, so each must consume exactly its own part before the container around it can be left.
 * Negative sd-bus results are passed up unchanged until fetchEvents turns them into an exit
 * status. The lookups never fail: a missing or differently typed property gives 0, an empty string
 * or null.
 */
#include "tools/kqllog/properties.hpp"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "dbus/kqlserviceloop.h"
#include "dbus/sdbus/bus.hpp"
#include "tools/kqllog/bus.hpp"
#include "tools/kqllog/settings.hpp"
#include "tools/kqllog/texts.hpp"

namespace kqllog {
namespace {

// sd-bus writes exactly as many bytes as the type has, so each type is read into a variable of its
// own width and then widened to 64 bits.
int readNumber(sd_bus_message *m, char type, PropertyValue &value)
{
    uint8_t y = 0;
    uint16_t q = 0;
    uint32_t u = 0;
    uint64_t t = 0;
    int r;
    switch (type) {
    case 'y': r = sd_bus_message_read_basic(m, 'y', &y); t = y; break;
    case 'q': r = sd_bus_message_read_basic(m, 'q', &q); t = q; break;
    case 'u': r = sd_bus_message_read_basic(m, 'u', &u); t = u; break;
    default: r = sd_bus_message_read_basic(m, 't', &t); break;
    }
    value = t;
    return r;
}

// The entries gather in a local dictionary that is moved out only after the array was left without
// error, so a failure leaves value as it was. A repeated key keeps its last value.
int readDictionary(sd_bus_message *m, PropertyValue &value)
{
    Dictionary dict;
    int r = sd_bus_message_enter_container(m, 'a', "{ss}");
    if (r < 0)
        return r;
    const char *k = nullptr;
    const char *v = nullptr;
    while ((r = sd_bus_message_read(m, "{ss}", &k, &v)) > 0)
        dict[k] = v;
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
        return r;
    value = std::move(dict);
    return 1;
}

// Reads the value inside a variant whose contents have the given signature.
int readVariantValue(sd_bus_message *m, const char *contents, PropertyValue &value)
{
    std::string_view sig(contents);
    if (sig == "y" || sig == "q" || sig == "u" || sig == "t")
        return readNumber(m, sig[0], value);
    if (sig == "s") {
        const char *s = nullptr;
        int r = sd_bus_message_read_basic(m, 's', &s);
        // After a failed read the pointer is still null, and building a string from null is
        // undefined.
        value = std::string(s != nullptr ? s : "");
        return r;
    }
    if (sig == "a{ss}")
        return readDictionary(m, value);
    // The signature is kept so that verbose output can name the type. The skip is still needed:
    // the variant cannot be left while its contents are unread.
    value = Unsupported{std::string(sig)};
    return sd_bus_message_skip(m, contents);
}

// Reads one {sv} entry of a property map into props.
int readProperty(sd_bus_message *m, Properties &props)
{
    const char *name = nullptr;
    char type = 0;
    const char *contents = nullptr;
    int r;
    // Peeking does not move the read position; it yields the signature of the variant's contents,
    // which entering the variant requires.
    if ((r = sd_bus_message_read_basic(m, 's', &name)) < 0 ||
        (r = sd_bus_message_peek_type(m, &type, &contents)) < 0)
        return r;
    if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0)
        return r;
    PropertyValue value;
    if ((r = readVariantValue(m, contents, value)) < 0)
        return r;
    props[name] = std::move(value);
    return sd_bus_message_exit_container(m);
}

// The held events, by sequence number.
int readManagedObjects(sd_bus_message *m, Events &events)
{
    int r = sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}");
    if (r < 0)
        return r;
    // Entering gives a positive result for an entry, 0 at the end of the array and a negative one
    // on error, hence the second check of r after the loop.
    while ((r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}")) > 0) {
        const char *path = nullptr;
        // The path is read only to move past it; the key comes from the SeqNumber property.
        if ((r = sd_bus_message_read_basic(m, 'o', &path)) < 0)
            return r;
        Properties props;
        bool found = false;
        if ((r = readEntryInterfaces(m, props, found)) < 0)
            return r;
        // Objects without the entry interface are dropped. An event without a numeric SeqNumber
        // lands under 0, and a repeated number replaces the earlier event. Events stored before a
        // later failure stay in the map.
        if (found)
            events[static_cast<uint32_t>(numberOf(props, "SeqNumber"))] = std::move(props);
        if ((r = sd_bus_message_exit_container(m)) < 0)
            return r;
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

}  // namespace

// Adds to props without clearing it: names in the message overwrite, others stay.
int readProperties(sd_bus_message *m, Properties &props)
{
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0)
        return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        if ((r = readProperty(m, props)) < 0 || (r = sd_bus_message_exit_container(m)) < 0)
            return r;
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

// found is only ever set to true here, so the caller must start it at false.
int readEntryInterfaces(sd_bus_message *m, Properties &props, bool &found)
{
    int r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}");
    if (r < 0)
        return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
        const char *interface = nullptr;
        if ((r = sd_bus_message_read_basic(m, 's', &interface)) < 0)
            return r;
        if (std::strcmp(interface, KQL_ENTRY_INTERFACE) == 0) {
            if ((r = readProperties(m, props)) < 0)
                return r;
            found = true;
        } else if ((r = sd_bus_message_skip(m, "a{sv}")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0)
            return r;
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

// A result of 0 may be a real 0, a missing property or one that is not a number; callers cannot
// tell these apart.
uint64_t numberOf(const Properties &props, const char *name)
{
    auto it = props.find(name);
    if (it == props.end())
        return 0;
    const uint64_t *n = std::get_if<uint64_t>(&it->second);
    return n != nullptr ? *n : 0;
}

// Gives the text as it was received, without the unescapeStored step that the JSON and verbose
// renderers apply.
std::string textOf(const Properties &props, const char *name)
{
    auto it = props.find(name);
    if (it == props.end())
        return "";
    const std::string *s = std::get_if<std::string>(&it->second);
    return s != nullptr ? *s : "";
}

// The pointer leads into props and is good only while that property stays in place unchanged.
const Dictionary *dictionaryOf(const Properties &props, const char *name)
{
    auto it = props.find(name);
    return it == props.end() ? nullptr : std::get_if<Dictionary>(&it->second);
}

std::string dataValue(const Properties &props, const char *key)
{
    const Dictionary *data = dictionaryOf(props, "AdditionalData");
    if (data == nullptr)
        return "";
    auto it = data->find(key);
    return it == data->end() ? "" : plainValue(key, it->second);
}

// Ten digits is the longest a 32-bit number gets (4294967295), so zero-padded paths also sort by
// number as text: 42 ends in 0000000042.
std::string entryPath(uint32_t seq)
{
    char path[96];
    std::snprintf(path, sizeof path, "%s/%010u", KQL_ENTRY_TREE, seq);
    return path;
}

int fetchEvents(const char *what, sd_bus *bus, Events &events, uint64_t *cookie)
{
    kqlbus::ErrorHolder error;
    kqlbus::Message reply;
    int r = sd_bus_call_method(bus, KQL_SERVICE_NAME, KQL_ENTRY_TREE, kObjectManager, "GetManagedObjects",
                               error.get(), reply.out(), "");
    if (r < 0)
        return busFailure(what, r, error.get());
    if ((r = readManagedObjects(reply.get(), events)) < 0)
        return badReply(what, r);
    // The cookie is optional and is written only after the whole reply was read; 0 stands for one
    // that could not be had, which does not fail the call.
    if (cookie != nullptr && sd_bus_message_get_cookie(reply.get(), cookie) < 0)
        *cookie = 0;
    return kExitOk;
}

}  // namespace kqllog
