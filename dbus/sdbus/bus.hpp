// A small RAII layer over sd-bus: the bus connection, slots, messages and
// the error raised when a bus operation fails.
#ifndef KQL_DBUS_SDBUS_BUS_HPP
#define KQL_DBUS_SDBUS_BUS_HPP

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kqlbus {

// A failed bus operation: the operation's name, the negative errno and, where
// the bus gave one, the D-Bus error name and message.
class Error : public std::runtime_error {
public:
    Error(const std::string &operation, int result, const sd_bus_error *error = nullptr);
    const std::string &operation() const { return operation_; }
    int result() const { return result_; }
    const std::string &name() const { return name_; }
    const std::string &description() const { return description_; }

private:
    std::string operation_;
    int result_;
    std::string name_;
    std::string description_;
};

// Returns r, or throws Error for a negative r.
int check(int r, const char *operation, const sd_bus_error *error = nullptr);

// One reference to a bus connection.
class Bus {
public:
    Bus() = default;
    explicit Bus(sd_bus *adopted) : bus_(adopted) {}
    Bus(Bus &&other) noexcept : bus_(std::exchange(other.bus_, nullptr)) {}
    Bus &operator=(Bus &&other) noexcept;
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;
    ~Bus() { reset(); }

    // The calling thread's default system-bus connection.
    static Bus defaultSystem();

    sd_bus *get() const { return bus_; }
    explicit operator bool() const { return bus_ != nullptr; }
    void reset();

private:
    sd_bus *bus_ = nullptr;
};

// One slot (a registration or a pending call), released with the object.
class Slot {
public:
    Slot() = default;
    explicit Slot(sd_bus_slot *adopted) : slot_(adopted) {}
    Slot(Slot &&other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    Slot &operator=(Slot &&other) noexcept;
    Slot(const Slot &) = delete;
    Slot &operator=(const Slot &) = delete;
    ~Slot() { reset(); }

    sd_bus_slot *get() const { return slot_; }
    sd_bus_slot **out() { reset(); return &slot_; }
    void reset();

private:
    sd_bus_slot *slot_ = nullptr;
};

// One reference to a message.
class Message {
public:
    Message() = default;
    explicit Message(sd_bus_message *adopted) : msg_(adopted) {}
    Message(Message &&other) noexcept : msg_(std::exchange(other.msg_, nullptr)) {}
    Message &operator=(Message &&other) noexcept;
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
    ~Message() { reset(); }

    sd_bus_message *get() const { return msg_; }
    sd_bus_message **out() { reset(); return &msg_; }
    void reset();

private:
    sd_bus_message *msg_ = nullptr;
};

// An sd_bus_error freed with the object.
class ErrorHolder {
public:
    ErrorHolder() = default;
    ~ErrorHolder() { sd_bus_error_free(&error_); }
    ErrorHolder(const ErrorHolder &) = delete;
    ErrorHolder &operator=(const ErrorHolder &) = delete;
    sd_bus_error *get() { return &error_; }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// One reference to an sd-event loop.
class Event {
public:
    Event() = default;
    explicit Event(sd_event *adopted) : event_(adopted) {}
    Event(Event &&other) noexcept : event_(std::exchange(other.event_, nullptr)) {}
    Event &operator=(Event &&other) noexcept;
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;
    ~Event() { reset(); }

    // A new loop; throws Error when none can be made.
    static Event create();

    sd_event *get() const { return event_; }
    explicit operator bool() const { return event_ != nullptr; }
    void reset();

private:
    sd_event *event_ = nullptr;
};

// One event source, disabled and released with the object.
class EventSource {
public:
    EventSource() = default;
    explicit EventSource(sd_event_source *adopted) : source_(adopted) {}
    EventSource(EventSource &&other) noexcept : source_(std::exchange(other.source_, nullptr)) {}
    EventSource &operator=(EventSource &&other) noexcept;
    EventSource(const EventSource &) = delete;
    EventSource &operator=(const EventSource &) = delete;
    ~EventSource() { reset(); }

    sd_event_source *get() const { return source_; }
    sd_event_source **out() { reset(); return &source_; }
    explicit operator bool() const { return source_ != nullptr; }
    void reset();

private:
    sd_event_source *source_ = nullptr;
};

// The text as a D-Bus string can carry it: cut at its first NUL, and every
// byte sequence that the bus library refuses (malformed or overlong UTF-8,
// surrogates, code points above U+10FFFF, non-characters) replaced by U+FFFD.
std::string busText(std::string_view text);

// Appends text as a string ("s") after busText; returns the bus result.
int appendText(sd_bus_message *message, std::string_view text);

// A string dictionary ("a{ss}"), keys and values through busText; throws
// Error when the bus refuses.
using StringMap = std::map<std::string, std::string>;
void appendStringMap(sd_bus_message *message, const StringMap &map);
// Reads one; a key given twice keeps its last value.
StringMap readStringMap(sd_bus_message *message);

}  // namespace kqlbus

#endif
