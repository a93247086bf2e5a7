// kqlcfg: reads and writes configuration attributes in the configuration store
// of the data root (--root or KQL_ROOT). Reads never create the store: a
// missing one is reported as such.
//
// Exit status: 0 success, 1 attribute not available, 2 usage error, 3 the
// store could not be read or written (or the value is not of that type).
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "platform/cfgstore.h"
#include "platform/kqlpaths.h"
#include "tools/toolmain.hpp"
#include "tools/toolopts.hpp"

namespace {

// Turns one command line into one call on the configuration store and maps the status that comes
// back to the exit code. run parses in two steps and records the command in gCommand, which usage
// needs to show the right synopsis. runCommand then checks the operand count, the root and the
// presence of the store, in that order, before it picks the call. The statuses of the store calls
// go through exitFor, which words the failure. main closes the store once the command has
// finished.
constexpr int kExitOk = 0;
constexpr int kExitNotAvailable = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 3;

const kqltools::ToolSpec kTool = {
    "kqlcfg",
    "Reads and sets the persistent configuration attributes of a data root. Reading\n"
    "never creates the store; the first write does.",
    {
        {"get", "KEY", "print an attribute's value", ""},
        {"set", "KEY VALUE", "set a text attribute", ""},
        {"set-int", "KEY N", "set a 32-bit decimal integer attribute", ""},
        {"set-enum", "KEY VALUE", "set an enumerated attribute", ""},
        {"set-bin", "KEY HEX", "set a binary attribute from hexadecimal bytes, e.g. 0F", ""},
        {"get-prop", "PATH PROPERTY", "print a property of an attribute object", ""},
        {"set-prop", "PATH PROPERTY VALUE", "set a property of an attribute object", ""},
        {"delete", "KEY", "remove an attribute (a missing one is not an error)", ""},
        {"delete-prop", "PATH PROPERTY", "remove a property of an attribute object", ""},
        {"list", "", "print every attribute, KEY<TAB>TYPE<TAB>VALUE per line",
         "Object properties are listed with the key PATH:PROPERTY.\n"},
        {"paths", "", "print the data root and the store file, NAME<TAB>PATH", ""},
    },
    "Options end at the first operand, so values may begin with '-'; \"--\" ends them too.\n"
    "Environment: KQL_ROOT (the data root when --root is not given).\n"
    "Exit status: 0 done, 1 not available, 2 usage error, 3 store error or wrong type.\n",
};

// Null until run has found the command; usage hands it on, so a mistake reported by runCommand can
// be tied to the command it belongs to.
const kqltools::Command *gCommand = nullptr;

int usage(const char *problem)
{
    return kqltools::usageError(kTool, gCommand, problem);
}

std::string storeFile()
{
    return kqltools::resolvedPath(KQL_CONFIG_STORE_FILE);
}

// "store PATH, data root ROOT": named in every error.
std::string storeNote()
{
    return "store " + storeFile() + ", " + kqltools::rootNote();
}

bool storeExists()
{
    struct stat st {};
    // Any failure of stat counts as a missing store, not only an absent file.
    return ::stat(storeFile().c_str(), &st) == 0;
}

// Prints nothing on success, so a caller writes its own output first and then returns this result.
// what is the key or property shown in front of the message.
int exitFor(uint32_t status, const char *what)
{
    if (status == CFG_STATUS_SUCCESS)
        return kExitOk;
    if (status == CFG_STATUS_NOT_AVAILABLE) {
        std::fprintf(stderr, "kqlcfg: %s: not available (%s)\n", what, storeNote().c_str());
        return kExitNotAvailable;
    }
    // A name or value the store rejects counts as the caller's mistake, hence the usage status and
    // no store path in the message.
    if (status == CFG_STATUS_INVALID_ARG) {
        std::fprintf(stderr, "kqlcfg: %s: invalid name or value\n", what);
        return kExitUsage;
    }
    std::fprintf(stderr, "kqlcfg: %s: failed (status 0x%04X; %s)\n", what, static_cast<unsigned>(status),
                 storeNote().c_str());
    return kExitFailed;
}

bool parseInt(const char *text, int32_t &out)
{
    std::string_view view(text);
    auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), out);
    // The whole text has to be consumed: "12x" stops at the x and "0x10" stops after the 0, so
    // both fail. "2147483648" fails with out of range.
    return ec == std::errc() && end == view.data() + view.size() && !view.empty();
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Hexadecimal digits, two per byte, with an optional "0x" in front.
bool parseHex(std::string_view text, std::vector<uint8_t> &out)
{
    // "0x0F" and "0F" both give the single byte 0F. A bare "0x" leaves no digits and succeeds with
    // zero bytes.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    if (text.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hexDigit(text[i]);
        // The even length tested above keeps i + 1 inside the text.
        int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        // For "A5" this is 10 << 4 | 5, which is 165. The digits are checked for -1 first, because
        // a negative value must not reach the shift.
        out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return true;
}

int get(const char *key)
{
    std::vector<char> buffer(64);
    for (;;) {
        uint32_t length = static_cast<uint32_t>(buffer.size());
        uint32_t status = CfgGetAttribute(key, buffer.data(), &length, 0);
        // length goes in as the capacity and comes back as the size needed. Retrying only when it
        // has grown past the buffer means each round makes progress; otherwise the status is
        // reported as a failure.
        if (status == CFG_STATUS_BUF_TOO_SMALL && length > buffer.size()) {
            buffer.resize(length);
            continue;
        }
        if (status == CFG_STATUS_SUCCESS)
            std::printf("%s\n", buffer.data());
        return exitFor(status, key);
    }
}

int getProperty(const char *path, const char *property)
{
    // Starts as null so that the free below also holds when the call fails without setting it. The
    // caller owns the returned text.
    char *text = nullptr;
    uint32_t status = CfgEnumAttribute_get_property(path, property, &text);
    if (status == CFG_STATUS_SUCCESS)
        std::printf("%s\n", text);
    std::free(text);
    return exitFor(status, property);
}

const char *typeName(CfgAttributeType type)
{
    switch (type) {
    case CFG_TYPE_INT:
        return "int";
    case CFG_TYPE_TEXT:
        return "text";
    case CFG_TYPE_BINARY:
        return "binary";
    case CFG_TYPE_ENUM:
        return "enum";
    }
    return "unknown";
}

// The callback that list passes to CfgForEachAttribute. The last parameter is its user pointer,
// which is not needed here.
void printAttribute(const char *key, CfgAttributeType type, const char *text, void *)
{
    std::printf("%s\t%s\t%s\n", key, typeName(type), text);
}

// A read of a store that does not exist: said so, and the store left uncreated.
int missingStore(const char *what)
{
    std::fprintf(stderr, "kqlcfg: %s: not available: no configuration store (%s)\n", what,
                 storeNote().c_str());
    return kExitNotAvailable;
}

int runCommand(const std::string &command, const std::vector<std::string> &operands)
{
    const size_t count = operands.size();
    // Unused places stay null, and the pointers borrow from operands, which outlives the calls
    // below.
    const char *arg[3] = {};
    for (size_t i = 0; i < count && i < 3; i++)
        arg[i] = operands[i].c_str();
    // The exact operand count of each command. A new command needs a row here, or its count goes
    // unchecked and a null argument could reach its store call.
    static const std::pair<const char *, size_t> kOperands[] = {
        {"get", 1},      {"set", 2},      {"set-int", 2}, {"set-enum", 2},    {"set-bin", 2}, {"get-prop", 2},
        {"set-prop", 3}, {"delete", 1},   {"list", 0},    {"delete-prop", 2}, {"paths", 0},
    };
    for (const auto &[name, wanted] : kOperands)
        if (command == name && count != wanted)
            return usage(wanted == 0 ? "no operands expected" : "wrong number of operands");

    // Answered ahead of checkRoot, so the paths can be printed whatever that check would say about
    // the root.
    if (command == "paths") {
        std::printf("root\t%s\nattributes.db\t%s\n", kqltools::rootFolder().c_str(), storeFile().c_str());
        return kExitOk;
    }
    if (!kqltools::checkRoot(kTool.name))
        return kExitFailed;
    // Reads, and deletes (which have nothing to remove), of a missing store
    // never open it: opening creates it.
    const bool reads = command == "get" || command == "get-prop" || command == "list" ||
                       command == "delete" || command == "delete-prop";
    // The two gets fail with status 1 here, while list and both deletes succeed: an empty listing
    // and a removal of nothing are valid results.
    if (reads && !storeExists()) {
        if (command == "get")
            return missingStore(arg[0]);
        if (command == "get-prop")
            return missingStore(arg[1]);
        if (command == "list")
            std::fprintf(stderr, "kqlcfg: no configuration store, nothing to list (%s)\n", storeNote().c_str());
        return kExitOk;
    }

    if (command == "get")
        return get(arg[0]);
    if (command == "set")
        return exitFor(CfgSetAttribute(arg[0], arg[1]), arg[0]);
    if (command == "set-int") {
        int32_t value = 0;
        if (!parseInt(arg[1], value))
            return usage("set-int: N must be a 32-bit decimal integer");
        return exitFor(CfgSetAttributeInt(arg[0], value, 0, 0), arg[0]);
    }
    if (command == "set-enum")
        return exitFor(CfgSetAttributeEnum(arg[0], arg[1]), arg[0]);
    if (command == "set-bin") {
        std::vector<uint8_t> bytes;
        if (!parseHex(arg[1], bytes))
            return usage("set-bin: HEX must be pairs of hexadecimal digits");
        return exitFor(CfgSetAttributeBin(arg[0], bytes.data(), static_cast<uint32_t>(bytes.size())),
                       arg[0]);
    }
    if (command == "get-prop")
        return getProperty(arg[0], arg[1]);
    if (command == "set-prop")
        return exitFor(CfgEnumAttribute_set_property(arg[0], arg[1], arg[2]), arg[1]);
    if (command == "delete")
        return exitFor(CfgDeleteAttribute(arg[0]), arg[0]);
    if (command == "delete-prop")
        return exitFor(CfgEnumAttribute_delete_property(arg[0], arg[1]), arg[1]);
    // Only list is left of the commands in the table above.
    return exitFor(CfgForEachAttribute(printAttribute, nullptr), "list");
}

int run(int argc, char **argv)
{
    kqltools::Parsed parsed = kqltools::parseTool(kTool, argc, argv);
    // When run is false the parser has already settled the outcome, and status is the exit code to
    // pass on.
    if (!parsed.run)
        return parsed.status;
    gCommand = parsed.command;
    kqltools::parseCommand(kTool, parsed, {}, nullptr, true);
    if (!parsed.run)
        return parsed.status;
    return runCommand(parsed.command->name, parsed.operands);
}

}  // namespace

int main(int argc, char **argv)
{
    // The status is held in a variable so that the store can be closed before the process returns
    // it, also after a failed command.
    int status = kqltools::runTool("kqlcfg", run, argc, argv, kExitFailed);
    CfgStoreClose();
    return status;
}
