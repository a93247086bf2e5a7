// kqlcfg: reads and writes configuration attributes in the configuration store
// of the data root named by KQL_ROOT.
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

#include "platform/cfgstore.h"
#include "tools/toolmain.hpp"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitNotAvailable = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 3;

const char kUsage[] =
    "usage: kqlcfg get KEY\n"
    "       kqlcfg set KEY VALUE            (text)\n"
    "       kqlcfg set-int KEY N            (32-bit decimal integer)\n"
    "       kqlcfg set-enum KEY VALUE\n"
    "       kqlcfg set-bin KEY HEX          (hexadecimal bytes, e.g. 0F)\n"
    "       kqlcfg get-prop PATH PROPERTY\n"
    "       kqlcfg set-prop PATH PROPERTY VALUE\n"
    "       kqlcfg delete KEY\n"
    "       kqlcfg delete-prop PATH PROPERTY\n"
    "       kqlcfg list                     (KEY<TAB>TYPE<TAB>VALUE per line)\n"
    "The store is the one under the data root KQL_ROOT.\n"
    "Exit status: 0 done, 1 not available, 2 usage error, 3 store error or wrong type.\n";

int usage(const char *problem = nullptr)
{
    if (problem != nullptr)
        std::fprintf(stderr, "kqlcfg: %s\n", problem);
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

int exitFor(uint32_t status, const char *what)
{
    if (status == CFG_STATUS_SUCCESS)
        return kExitOk;
    if (status == CFG_STATUS_NOT_AVAILABLE) {
        std::fprintf(stderr, "kqlcfg: %s: not available\n", what);
        return kExitNotAvailable;
    }
    if (status == CFG_STATUS_INVALID_ARG) {
        std::fprintf(stderr, "kqlcfg: %s: invalid name or value\n", what);
        return kExitUsage;
    }
    std::fprintf(stderr, "kqlcfg: %s: failed (status 0x%04X)\n", what, static_cast<unsigned>(status));
    return kExitFailed;
}

bool parseInt(const char *text, int32_t &out)
{
    std::string_view view(text);
    auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), out);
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
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    if (text.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hexDigit(text[i]);
        int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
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

void printAttribute(const char *key, CfgAttributeType type, const char *text, void *)
{
    std::printf("%s\t%s\t%s\n", key, typeName(type), text);
}

int run(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    const int operands = argc - 2;
    char **arg = argv + 2;

    if (command == "get" && operands == 1)
        return get(arg[0]);
    if (command == "set" && operands == 2)
        return exitFor(CfgSetAttribute(arg[0], arg[1]), arg[0]);
    if (command == "set-int" && operands == 2) {
        int32_t value = 0;
        if (!parseInt(arg[1], value))
            return usage("set-int: N must be a 32-bit decimal integer");
        return exitFor(CfgSetAttributeInt(arg[0], value, 0, 0), arg[0]);
    }
    if (command == "set-enum" && operands == 2)
        return exitFor(CfgSetAttributeEnum(arg[0], arg[1]), arg[0]);
    if (command == "set-bin" && operands == 2) {
        std::vector<uint8_t> bytes;
        if (!parseHex(arg[1], bytes))
            return usage("set-bin: HEX must be pairs of hexadecimal digits");
        return exitFor(CfgSetAttributeBin(arg[0], bytes.data(), static_cast<uint32_t>(bytes.size())),
                       arg[0]);
    }
    if (command == "get-prop" && operands == 2)
        return getProperty(arg[0], arg[1]);
    if (command == "set-prop" && operands == 3)
        return exitFor(CfgEnumAttribute_set_property(arg[0], arg[1], arg[2]), arg[1]);
    if (command == "delete" && operands == 1)
        return exitFor(CfgDeleteAttribute(arg[0]), arg[0]);
    if (command == "delete-prop" && operands == 2)
        return exitFor(CfgEnumAttribute_delete_property(arg[0], arg[1]), arg[1]);
    if (command == "list" && operands == 0)
        return exitFor(CfgForEachAttribute(printAttribute, nullptr), "list");
    if (command == "-h" || command == "--help" || command == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    return usage("unknown command or wrong number of operands");
}

}  // namespace

int main(int argc, char **argv)
{
    int status = kqltools::runTool("kqlcfg", run, argc, argv, kExitFailed);
    CfgStoreClose();
    return status;
}
