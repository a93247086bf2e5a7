// Configuration client over the configuration store: an object is one malloc
// block holding a small header (the body of references) followed by the
// texts it refers to, so that the caller releases it with a single free.
#include "platform/cfgclient.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/cfgclient.hpp"
#include "platform/numtext.hpp"
#include "platform/cfgstore.h"
#include "platform/dlog.h"

// References count their offsets from the start of this block. The header itself lies at offset 0,
// so no text can start there and 0 is free to mean absent.
struct _ClientObject {
    uint32_t size;  // bytes of the whole block
    ClientObjBody body;
};

namespace {

// The store hands out property texts from strdup, so they must go back through free and not
// delete.
struct FreeText {
    void operator()(char *text) const { std::free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// Only the low 16 bits of a status are compared; the full value is still what callers get back.
bool notAvailable(uint32_t status) { return (status & 0xFFFF) == CFG_STATUS_NOT_AVAILABLE; }

// The attribute's current value; false with *status when there is none or
// the store failed.
bool readAttribute(const char *key, std::string &value, uint32_t *status)
{
    // A first try on the stack avoids an allocation for texts of up to 255 characters.
    char small[256] = {};
    uint32_t length = sizeof small;
    *status = CfgGetAttribute(key, small, &length, 20);
    // The failed call has put the needed size, terminator included, into length: a text of 300
    // characters gives 301. If the value grows again before the second read, that read fails too
    // and the function returns false with its status.
    if ((*status & 0xFFFF) == CFG_STATUS_BUF_TOO_SMALL && length > sizeof small) {
        std::string big(length, '\0');
        *status = CfgGetAttribute(key, big.data(), &length, 20);
        if ((*status & 0xFFFF) == CFG_STATUS_SUCCESS) {
            // Assigning from c_str drops the terminator that the buffer's length includes.
            value.assign(big.c_str());
            return true;
        }
    }
    if ((*status & 0xFFFF) != CFG_STATUS_SUCCESS)
        return false;
    value.assign(small, strnlen(small, sizeof small));
    return true;
}

// One property of the object path key, or null.
Text readProperty(const char *key, const char *property, uint32_t *status)
{
    char *text = nullptr;
    *status = CfgEnumAttribute_get_property(key, property, &text);
    if ((*status & 0xFFFF) != CFG_STATUS_SUCCESS) {
        std::free(text);
        return nullptr;
    }
    return Text(text);
}

}  // namespace

extern "C" uint32_t client_get_obj_by_key(const char *key, ClientObject **outObject)
{
    if (outObject == nullptr)
        return CFG_STATUS_INVALID_ARG;
    *outObject = nullptr;
    if (key == nullptr || *key == '\0')
        return CFG_STATUS_INVALID_ARG;

    std::string value;
    uint32_t status = CFG_STATUS_SUCCESS;
    // A missing attribute is no error yet, since the key may still name an event filter; any other
    // failure ends the lookup here.
    bool hasValue = readAttribute(key, value, &status);
    if (!hasValue && !notAvailable(status))
        return status;  // the store itself failed
    // A key names either an attribute or an event filter: an attribute
    // found saves the filter reads.
    uint32_t propertyStatus = CFG_STATUS_NOT_AVAILABLE;
    Text actions;
    if (!hasValue)
        actions = readProperty(key, CLIENT_FILTER_ACTIONS_PROPERTY, &propertyStatus);
    Text eventID;
    Text pefIndex;
    // The action mask decides whether a filter exists, so the other two fields are read only once
    // it is found. A null result for either leaves its reference at offset 0.
    if (actions) {
        eventID = readProperty(key, CLIENT_EVENT_ID_PROPERTY, &propertyStatus);
        pefIndex = readProperty(key, CLIENT_PEF_INDEX_PROPERTY, &propertyStatus);
    }
    if (!hasValue && !actions)
        return notAvailable(propertyStatus) ? CFG_STATUS_NOT_AVAILABLE : propertyStatus;

    // The block is measured first and filled afterwards, and both passes must count the same texts
    // with their terminators. For actions "0x0109" and event ID "12", the 20-byte header grows by
    // 7 and 3 to 30 bytes; the texts land at offsets 20 and 27, and pefIndex stays 0.
    size_t size = sizeof(ClientObject);
    auto room = [](const char *text) { return text != nullptr ? std::strlen(text) + 1 : 0; };
    size += hasValue ? value.size() + 1 : 0;
    size += room(actions.get()) + room(eventID.get()) + room(pefIndex.get());
    // The zeroed block makes every reference absent until place fills it.
    auto *object = static_cast<ClientObject *>(std::calloc(1, size));
    if (object == nullptr)
        return CFG_STATUS_STORE_ERROR;
    object->size = static_cast<uint32_t>(size);
    char *base = reinterpret_cast<char *>(object);
    uint32_t at = sizeof(ClientObject);
    // Copies a text to the next unused offset, records that offset and moves on past the
    // terminator.
    auto place = [&](const char *text, size_t length, ClientValueRef &ref) {
        if (text == nullptr)
            return;
        std::memcpy(base + at, text, length);
        base[at + length] = '\0';
        ref.offset = at;
        at += static_cast<uint32_t>(length + 1);
    };
    if (hasValue)
        place(value.c_str(), value.size(), object->body.value);
    for (auto [text, ref] : {std::pair{actions.get(), &object->body.filterActions},
                             std::pair{eventID.get(), &object->body.eventID},
                             std::pair{pefIndex.get(), &object->body.pefIndex}}) {
        if (text != nullptr)
            place(text, std::strlen(text), *ref);
    }
    *outObject = object;
    return CFG_STATUS_SUCCESS;
}

extern "C" uint32_t client_get_obj_body_ptr(const ClientObject *object, const ClientObjBody **outBody)
{
    if (outBody == nullptr)
        return CFG_STATUS_INVALID_ARG;
    *outBody = nullptr;
    if (object == nullptr)
        return CFG_STATUS_INVALID_ARG;
    *outBody = &object->body;
    return CFG_STATUS_SUCCESS;
}

extern "C" uint32_t client_get_string_ptr(const ClientObject *object, const ClientValueRef *ref,
                                          const char **outText)
{
    if (outText == nullptr)
        return CFG_STATUS_INVALID_ARG;
    *outText = nullptr;
    if (object == nullptr || ref == nullptr)
        return CFG_STATUS_INVALID_ARG;
    if (ref->offset == 0)
        return CFG_STATUS_NOT_AVAILABLE;
    // An offset must fall behind the header and inside the block, so a reference that belongs to a
    // larger object is refused when it points past this one's end.
    if (ref->offset < sizeof(ClientObject) || ref->offset >= object->size)
        return CFG_STATUS_INVALID_ARG;
    *outText = reinterpret_cast<const char *>(object) + ref->offset;
    return CFG_STATUS_SUCCESS;
}

extern "C" uint32_t client_get_uint_value(const ClientObject *object, const ClientValueRef *ref,
                                          uint32_t *outValue)
{
    if (outValue == nullptr)
        return CFG_STATUS_INVALID_ARG;
    *outValue = 0;
    const char *text = nullptr;
    uint32_t status = client_get_string_ptr(object, ref, &text);
    // An absent text keeps its own status, which lets from_object tell an optional field that is
    // missing from one that is malformed.
    if (status != CFG_STATUS_SUCCESS)
        return status;
    if (!kql::parseUnsigned(text, *outValue)) {
        *outValue = 0;
        return CFG_STATUS_BAD_TYPE;
    }
    return CFG_STATUS_SUCCESS;
}

namespace DataAbstraction {

int32_t CfgEventFilter::from_object(const ClientObject *object, CfgEventFilter_gen &out)
{
    // The result is reset first and filled only after every field has been read, so a failure
    // leaves the defaults and never a half-filled filter.
    out = CfgEventFilter_gen();
    const ClientObjBody *body = nullptr;
    uint32_t status = client_get_obj_body_ptr(object, &body);
    if (status != CFG_STATUS_SUCCESS)
        return static_cast<int32_t>(status);
    uint32_t actions = 0;
    status = client_get_uint_value(object, &body->filterActions, &actions);
    // This is also where an object made from a plain attribute ends: it has no action mask, so
    // CFG_STATUS_NOT_AVAILABLE comes back.
    if (status != CFG_STATUS_SUCCESS)
        return static_cast<int32_t>(status);
    uint32_t eventID = 0;
    status = client_get_uint_value(object, &body->eventID, &eventID);
    // An absent event ID is accepted and keeps the 0 that client_get_uint_value wrote.
    if (status != CFG_STATUS_SUCCESS && status != CFG_STATUS_NOT_AVAILABLE)
        return static_cast<int32_t>(status);
    uint32_t pefIndex = CLIENT_PEF_INDEX_NONE;
    status = client_get_uint_value(object, &body->pefIndex, &pefIndex);
    // The failed read has overwritten the default with 0, which is a valid index, so the marker
    // for none must be put back. Values above 0xFF are refused because the later cast to 8 bits
    // would turn 256 into 0.
    if (status == CFG_STATUS_NOT_AVAILABLE)
        pefIndex = CLIENT_PEF_INDEX_NONE;
    else if (status != CFG_STATUS_SUCCESS || pefIndex > 0xFF)
        return static_cast<int32_t>(CFG_STATUS_BAD_TYPE);
    out.filterActions(actions);
    out.eventID(eventID);
    out.pefIndex(static_cast<uint8_t>(pefIndex));
    return 0;
}

int32_t CfgEventFilter::get_object_by_key(const std::string &key, CfgEventFilter_gen &out)
{
    out = CfgEventFilter_gen();
    ClientObject *object = nullptr;
    uint32_t status = client_get_obj_by_key(key.c_str(), &object);
    if (status != CFG_STATUS_SUCCESS)
        return static_cast<int32_t>(status);
    int32_t result = from_object(object, out);
    // The filter holds plain numbers and no pointers into the block, so the block can be released
    // on success and failure alike.
    std::free(object);
    if (result != 0)
        KQLLOG(DLOG_PROGRESS, "CfgEventFilter::get_object_by_key: %s is not a usable event filter (%d)",
               key.c_str(), static_cast<int>(result));
    return result;
}

}  // namespace DataAbstraction
