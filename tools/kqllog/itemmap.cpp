// Reading the item map of the service's signals.
#include "tools/kqllog/itemmap.hpp"

#include <cstring>

#include "tools/storedtext.hpp"

namespace kqllog {
namespace {

// Reads an array of strings into a JSON array. `out` is assigned after the last text was read, so
// a failure on the way leaves it as it was.
int readTextList(sd_bus_message *m, nlohmann::ordered_json &out)
{
    int r = sd_bus_message_enter_container(m, 'a', "s");
    if (r < 0)
        return r;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    const char *s = nullptr;
    // The read gives 0 at the end of the array and a negative errno on failure, hence the second
    // test after the loop.
    while ((r = sd_bus_message_read_basic(m, 's', &s)) > 0)
        list.push_back(kqltools::unescapeStored(s));
    if (r < 0)
        return r;
    out = std::move(list);
    return sd_bus_message_exit_container(m);
}

// The value of one item of an item map, inside its variant.
int readItemValue(sd_bus_message *m, const char *contents, nlohmann::ordered_json &out)
{
    if (std::strcmp(contents, "s") == 0) {
        const char *s = nullptr;
        int r = sd_bus_message_read_basic(m, 's', &s);
        if (r >= 0)
            out = kqltools::unescapeStored(s);
        return r;
    }
    if (std::strcmp(contents, "as") == 0)
        return readTextList(m, out);
    // A value of another type becomes null, keeping its key in the map, and is skipped so that the
    // variant can be left.
    out = nullptr;
    return sd_bus_message_skip(m, contents);
}

}  // namespace

int readItemMap(sd_bus_message *m, nlohmann::ordered_json &out)
{
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0)
        return r;
    out = nlohmann::ordered_json::object();
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char *key = nullptr;
        char type = 0;
        const char *contents = nullptr;
        // The variant can be entered only with its content signature, which peeking supplies;
        // readItemValue chooses by the same signature.
        if ((r = sd_bus_message_read_basic(m, 's', &key)) < 0 ||
            (r = sd_bus_message_peek_type(m, &type, &contents)) < 0 ||
            (r = sd_bus_message_enter_container(m, 'v', contents)) < 0)
            return r;
        // Indexing creates the member before its value is read, and a repeated key takes the later
        // value.
        if ((r = readItemValue(m, contents, out[key])) < 0)
            return r;
        // Two containers were opened for the item, so two are left: the variant, then the
        // dictionary entry.
        if ((r = sd_bus_message_exit_container(m)) < 0 || (r = sd_bus_message_exit_container(m)) < 0)
            return r;
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

}  // namespace kqllog
