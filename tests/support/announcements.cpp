// Watching the service's event announcements.
#include "tests/support/announcements.hpp"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>

namespace kqltest {

// Collects announcement signals on a background thread for tests that read them from another. The
// constructor starts run(), which connects and then processes the bus; sd-bus hands each match to
// onSignal(), and take() parses it and appends to seen_, which the mutex guards against callers of
// seen() and highest(). The constructor returns once ready_ is nonzero, after a failed connection
// (-1) as well as a working one.
Announcements::Announcements(const std::string &address, std::string tag) : tag_(std::move(tag))
{
    thread_ = std::thread([this, address] { run(address); });
    while (ready_.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Announcements::~Announcements() { stop(); }

// Can be called again, as the destructor does: a joined thread is no longer joinable.
void Announcements::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

std::vector<Announcements::Announced> Announcements::seen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

uint32_t Announcements::highest() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t highest = 0;
    for (const Announced &a : seen_)
        if (a.eventSeqNumber > highest)
            highest = a.eventSeqNumber;
    return highest;
}

// Reads the header fields and the two items of interest; the rest is skipped.
void Announcements::take(sd_bus_message *m)
{
    Announced a;
    a.at = std::chrono::steady_clock::now();
    uint16_t q = 0;
    uint64_t t = 0;
    const char *messageID = "";
    // The header fields not kept all land in q and t. A signal of another shape is dropped whole.
    if (sd_bus_message_read(m, "qqtqquqqts", &q, &q, &t, &q, &q, &a.seq, &q, &q, &t, &messageID) < 0 ||
        sd_bus_message_enter_container(m, 'a', "{sv}") < 0)
        return;
    std::string raw;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char *key = nullptr;
        const char *contents = nullptr;
        sd_bus_message_read(m, "s", &key);
        sd_bus_message_peek_type(m, nullptr, &contents);
        // A variant must be read with its exact type, so other types are skipped; an entry has to
        // be consumed fully before its container can be left.
        const bool text = contents != nullptr && std::strcmp(contents, "s") == 0;
        const char *value = nullptr;
        if (text && key != nullptr && std::strcmp(key, "EventSeqNumber") == 0 &&
            sd_bus_message_read(m, "v", "s", &value) >= 0)
            a.eventSeqNumber = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        else if (text && key != nullptr && std::strcmp(key, "RawEventData") == 0 &&
                 sd_bus_message_read(m, "v", "s", &value) >= 0)
            raw = value;
        else
            sd_bus_message_skip(m, "v");
        sd_bus_message_exit_container(m);
    }
    // With the tag "T ", raw data "T 7;xxx" gives "T 7"; without the tag, message ID TST001 and
    // sequence number 9 give "own:TST001:9".
    a.id = raw.compare(0, tag_.size(), tag_) == 0
               ? raw.substr(0, raw.find(';'))
               : "own:" + std::string(messageID) + ":" + std::to_string(a.seq);
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::move(a));
}

int Announcements::onSignal(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    static_cast<Announcements *>(userdata)->take(m);
    return 0;
}

void Announcements::run(const std::string &address)
{
    sd_bus *bus = nullptr;
    sd_bus_slot *slot = nullptr;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0 ||
        sd_bus_add_match(bus, &slot,
                         "type='signal',interface='com.zarvane.tamrel.kqlmanager.KQL',"
                         "member='KQLEntryEventAdded'",
                         onSignal, this) < 0) {
        sd_bus_unref(bus);
        ready_ = -1;
        return;
    }
    ready_ = 1;
    while (!stop_) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            break;
        // Sleeps only when nothing is left to process, and for at most 50 ms, so that stop_ is
        // noticed soon.
        if (r == 0)
            sd_bus_wait(bus, 50000);
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
}

}  // namespace kqltest
