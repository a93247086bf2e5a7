/*
 * Owns the references that sd-bus and sd-event hand out, turns negative results into exceptions
 * and moves strings in and out of messages. Each owner adopts a raw pointer without adding a
 * reference, drops it in reset() and leaves null behind, so a moved-from object releases nothing.
 * Outgoing map text goes through busText() and appendText() before it reaches the message, while
 * readStringMap() copies incoming text out as it stands.
 */
#include "dbus/sdbus/bus.hpp"

#include <cstdint>
#include <cstring>

namespace kqlbus {

namespace {

// The bus error's own name and message win over the errno text. The sign is dropped because bus
// calls return negative errnos while strerror takes positive ones, so -22 and 22 give the same
// words.
std::string describe(const std::string &operation, int result, const sd_bus_error *error)
{
    std::string text = operation + ": ";
    if (error != nullptr && sd_bus_error_is_set(error))
        text += std::string(error->name) + (error->message ? std::string(": ") + error->message : "");
    else
        text += std::strerror(result < 0 ? -result : result);
    return text;
}

}  // namespace

Error::Error(const std::string &operation, int result, const sd_bus_error *error)
    : std::runtime_error(describe(operation, result, error)), operation_(operation), result_(result)
{
    if (error != nullptr && sd_bus_error_is_set(error)) {
        name_ = error->name;
        description_ = error->message != nullptr ? error->message : "";
    } else {
        sd_bus_error mapped = SD_BUS_ERROR_NULL;
        // The errno is mapped to a D-Bus error so that name() has a value even when the bus gave
        // none. Both strings are copied before mapped is freed, since it may own them.
        sd_bus_error_set_errno(&mapped, result);
        name_ = mapped.name != nullptr ? mapped.name : "org.freedesktop.DBus.Error.Failed";
        description_ = mapped.message != nullptr ? mapped.message : operation;
        sd_bus_error_free(&mapped);
    }
}

int check(int r, const char *operation, const sd_bus_error *error)
{
    if (r < 0)
        throw Error(operation, r, error);
    return r;
}

Bus &Bus::operator=(Bus &&other) noexcept
{
    // Without this test a self-move would drop the reference in reset() and then store the null it
    // left.
    if (this != &other) {
        reset();
        bus_ = std::exchange(other.bus_, nullptr);
    }
    return *this;
}

Bus Bus::defaultSystem()
{
    sd_bus *bus = nullptr;
    check(sd_bus_default_system(&bus), "sd_bus_default_system");
    return Bus(bus);
}

void Bus::reset()
{
    if (bus_ != nullptr)
        sd_bus_unref(bus_);
    bus_ = nullptr;
}

Slot &Slot::operator=(Slot &&other) noexcept
{
    if (this != &other) {
        reset();
        slot_ = std::exchange(other.slot_, nullptr);
    }
    return *this;
}

void Slot::reset()
{
    if (slot_ != nullptr)
        sd_bus_slot_unref(slot_);
    slot_ = nullptr;
}

Message &Message::operator=(Message &&other) noexcept
{
    if (this != &other) {
        reset();
        msg_ = std::exchange(other.msg_, nullptr);
    }
    return *this;
}

void Message::reset()
{
    if (msg_ != nullptr)
        sd_bus_message_unref(msg_);
    msg_ = nullptr;
}

Event &Event::operator=(Event &&other) noexcept
{
    if (this != &other) {
        reset();
        event_ = std::exchange(other.event_, nullptr);
    }
    return *this;
}

Event Event::create()
{
    sd_event *event = nullptr;
    check(sd_event_new(&event), "sd_event_new");
    return Event(event);
}

void Event::reset()
{
    if (event_ != nullptr)
        sd_event_unref(event_);
    event_ = nullptr;
}

EventSource &EventSource::operator=(EventSource &&other) noexcept
{
    if (this != &other) {
        reset();
        source_ = std::exchange(other.source_, nullptr);
    }
    return *this;
}

void EventSource::reset()
{
    // Disabling before the unref matters when something else still holds the source: the callback
    // then no longer runs with userdata that may be gone.
    if (source_ != nullptr)
        sd_event_source_disable_unref(source_);
    source_ = nullptr;
}

namespace {

constexpr const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// Code points the bus library accepts in a string.
bool acceptedCodePoint(uint32_t cp)
{
    if (cp >= 0x110000)
        return false;
    if ((cp & 0xFFFFF800) == 0xD800)  // surrogates
        return false;
    if (cp >= 0xFDD0 && cp <= 0xFDEF)  // non-characters
        return false;
    if ((cp & 0xFFFE) == 0xFFFE)  // U+xFFFE and U+xFFFF of every plane
        return false;
    return true;
}

}  // namespace

std::string busText(std::string_view text)
{
    size_t end = text.find('\0');
    if (end != std::string_view::npos)
        text = text.substr(0, end);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            i++;
            continue;
        }
        size_t length = 0;
        uint32_t cp = 0;
        uint32_t minimum = 0;
        // The ranges leave out C0 and C1, which could only start overlong forms, and F5 upwards,
        // which would pass U+10FFFF. Those bytes, like a continuation byte in lead position, keep
        // length 0 and count as malformed.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            cp = lead & 0x1F;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            cp = lead & 0x0F;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            cp = lead & 0x07;
            minimum = 0x10000;
        }
        // The length test comes before the loop so that a sequence cut off by the end of the text
        // is not read past it.
        bool wellFormed = length != 0 && i + length <= text.size();
        // Each continuation byte adds six bits: E2 82 AC starts with cp 2, becomes 82 and ends as
        // 20AC, all hexadecimal.
        for (size_t k = 1; wellFormed && k < length; k++) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (!continuation(c))
                wellFormed = false;
            else
                cp = (cp << 6) | (c & 0x3F);
        }
        if (!wellFormed) {
            // A stray or cut-off byte: replace it alone and resynchronise.
            out += kReplacement;
            i++;
            continue;
        }
        // A complete sequence with a refused value is replaced as a whole: E0 80 80 decodes to 0,
        // below 0x800, and becomes one U+FFFD. In C3 28 the second byte is no continuation, so
        // only C3 is replaced above and 28 is kept as a bracket.
        if (cp < minimum || !acceptedCodePoint(cp))
            out += kReplacement;
        else
            out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

int appendText(sd_bus_message *message, std::string_view text)
{
    std::string safe = busText(text);
    return sd_bus_message_append_basic(message, SD_BUS_TYPE_STRING, safe.c_str());
}

void appendStringMap(sd_bus_message *m, const StringMap &map)
{
    check(sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{ss}"), "sd_bus_message_open_container");
    for (const auto &[key, value] : map) {
        check(sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "ss"),
              "sd_bus_message_open_container");
        check(appendText(m, key), "sd_bus_message_append");
        check(appendText(m, value), "sd_bus_message_append");
        check(sd_bus_message_close_container(m), "sd_bus_message_close_container");
    }
    check(sd_bus_message_close_container(m), "sd_bus_message_close_container");
}

StringMap readStringMap(sd_bus_message *m)
{
    StringMap out;
    check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{ss}"), "sd_bus_message_enter_container");
    // Entering returns 0 once the array has no more entries, which ends the loop; a negative
    // result throws inside check().
    while (check(sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "ss"),
                 "sd_bus_message_enter_container") > 0) {
        const char *key = nullptr;
        const char *value = nullptr;
        check(sd_bus_message_read(m, "ss", &key, &value), "sd_bus_message_read");
        check(sd_bus_message_exit_container(m), "sd_bus_message_exit_container");
        // Both pointers refer to memory of the message, so the map takes its own copies.
        out.insert_or_assign(key != nullptr ? key : "", value != nullptr ? value : "");
    }
    check(sd_bus_message_exit_container(m), "sd_bus_message_exit_container");
    return out;
}

}  // namespace kqlbus
