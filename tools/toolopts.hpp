// The command line shared by the offline tools (kqlstore, kqlcfg,
// kqlfiltercache): "TOOL [--root DIR] COMMAND [OPTIONS] [OPERANDS]", parsed
// with getopt_long, --help for the tool and for each command, --version,
// a short usage on errors, and the data root named in messages.
#pragma once

#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/kqlpaths.h"
#include "tools/toolmain.hpp"

namespace kqltools {

constexpr int kUsageStatus = 2;

// The data root as messages name it.
inline std::string rootNote()
{
    const char *root = KQLDataRoot();
    if (*root == '\0')
        return "no data root: KQL_ROOT unset, the real paths";
    return std::string("data root ") + root;
}

// The folder every fixed path resolves under: "/" without a data root.
inline std::string rootFolder()
{
    const char *root = KQLDataRoot();
    return *root == '\0' ? "/" : root;
}

// The resolved form of a fixed path; no folder is made.
inline std::string resolvedPath(const std::string &fixedPath)
{
    char path[KQL_PATH_MAX];
    if (KQLResolvePath(fixedPath.c_str(), path, sizeof path) != 0)
        return "";
    return path;
}

// --root names a folder: an empty one would silently mean the real paths.
inline const char kEmptyRootProblem[] =
    "--root needs a folder; an empty one would mean the real paths (leave --root out for those)";

// A data root that is set must be an existing folder: a mistyped --root
// would otherwise read as an empty store, or be created by a write.
inline bool checkRoot(const char *tool)
{
    const char *root = KQLDataRoot();
    if (*root == '\0')
        return true;
    struct stat st {};
    if (::stat(root, &st) != 0) {
        std::fprintf(stderr, "%s: data root %s: %s\n", tool, root, std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "%s: data root %s: not a folder\n", tool, root);
        return false;
    }
    return true;
}

struct Command {
    const char *name;
    const char *synopsis;  // after the command's name: "KEY VALUE"
    const char *summary;   // one line for the tool's --help
    const char *details;   // the command's --help after its usage line
};

struct ToolSpec {
    const char *name;
    const char *purpose;  // the tool's --help, after its usage line
    std::vector<Command> commands;
    const char *footer;   // environment and exit status, at the end of every --help
};

inline const Command *findCommand(const ToolSpec &tool, const std::string &name)
{
    for (const Command &command : tool.commands)
        if (name == command.name)
            return &command;
    return nullptr;
}

// "NAME SYNOPSIS", or the name alone.
inline std::string commandLine(const Command &command)
{
    return *command.synopsis == '\0' ? command.name : std::string(command.name) + " " + command.synopsis;
}

inline const char kCommonOptions[] =
    "  --root DIR    data root under which every fixed path resolves (default: KQL_ROOT;\n"
    "                neither set: the real paths)\n"
    "  -h, --help    this help\n";

inline void printToolHelp(const ToolSpec &tool)
{
    std::printf("usage: %s [--root DIR] COMMAND [OPTIONS] [OPERANDS]\n%s\n\nCommands:\n", tool.name,
                tool.purpose);
    for (const Command &command : tool.commands) {
        std::printf("  %-34s %s\n", commandLine(command).c_str(), command.summary);
    }
    std::printf("\nOptions (before or after the command):\n%s  --version     print the version\n"
                "Each command takes --help.\n%s",
                kCommonOptions, tool.footer);
}

inline void printCommandHelp(const ToolSpec &tool, const Command &command)
{
    std::string summary = command.summary;
    if (!summary.empty() && summary[0] >= 'a' && summary[0] <= 'z')
        summary[0] = static_cast<char>(summary[0] - 'a' + 'A');
    std::printf("usage: %s [--root DIR] %s\n%s.\n%s\nOptions:\n%s%s", tool.name, commandLine(command).c_str(),
                summary.c_str(), command.details, kCommonOptions, tool.footer);
}

// The short usage after an error: the problem, the command's usage line (or
// the list of commands) and where the full help is. Returns the usage status.
inline int usageError(const ToolSpec &tool, const Command *command, const std::string &problem)
{
    if (!problem.empty())
        std::fprintf(stderr, "%s: %s\n", tool.name, problem.c_str());
    if (command != nullptr) {
        std::fprintf(stderr, "usage: %s [--root DIR] %s\nTry '%s %s --help' for more.\n", tool.name,
                     commandLine(*command).c_str(), tool.name, command->name);
    } else {
        std::string names;
        for (const Command &c : tool.commands)
            names += std::string(names.empty() ? "" : ", ") + c.name;
        std::fprintf(stderr, "usage: %s [--root DIR] COMMAND [OPTIONS] [OPERANDS]\ncommands: %s\n"
                     "Try '%s --help' for more.\n", tool.name, names.c_str(), tool.name);
    }
    return kUsageStatus;
}

// An option a command takes besides --root and --help.
struct CommandOption {
    const char *name;
    int hasArgument;  // no_argument or required_argument
    int shortName;    // 0 for none
};

// Result of parsing: run the command, or exit with `status`.
struct Parsed {
    bool run = false;
    int status = 0;
    const Command *command = nullptr;
    std::vector<std::string> operands;
};

namespace detail {

constexpr int kRootOption = 0x1000;
constexpr int kVersionOption = 0x1001;
constexpr int kFirstCommandOption = 0x1100;

// One getopt_long pass over argv[0..argc) (argv[0] is not looked at).
// onOption(index into extra, argument) returns an empty text or the problem.
inline int parsePass(const ToolSpec &tool, const Command *command, int argc, char **argv, bool stopAtOperand,
                     const std::vector<CommandOption> &extra,
                     const std::function<std::string(size_t, const char *)> &onOption, bool &version)
{
    std::string shortOptions = stopAtOperand ? "+:h" : ":h";
    std::vector<option> options = {{"root", required_argument, nullptr, kRootOption},
                                   {"help", no_argument, nullptr, 'h'}};
    if (command == nullptr)
        options.push_back({"version", no_argument, nullptr, kVersionOption});
    for (size_t i = 0; i < extra.size(); i++) {
        int value = extra[i].shortName != 0 ? extra[i].shortName : kFirstCommandOption + static_cast<int>(i);
        options.push_back({extra[i].name, extra[i].hasArgument, nullptr, value});
        if (extra[i].shortName != 0) {
            shortOptions += static_cast<char>(extra[i].shortName);
            if (extra[i].hasArgument == required_argument)
                shortOptions += ':';
        }
    }
    options.push_back({nullptr, 0, nullptr, 0});
    opterr = 0;
    optind = 0;  // a full restart of getopt for this argument vector
    int c;
    while ((c = getopt_long(argc, argv, shortOptions.c_str(), options.data(), nullptr)) != -1) {
        const std::string seen = argv[optind - 1] != nullptr ? argv[optind - 1] : "";
        if (c == '?')
            return usageError(tool, command,
                              "unknown option " +
                                  (optopt != 0 ? std::string("-") + static_cast<char>(optopt) : seen));
        if (c == ':')
            return usageError(tool, command, "option " + seen + " needs a value");
        if (c == 'h') {
            if (command != nullptr)
                printCommandHelp(tool, *command);
            else
                printToolHelp(tool);
            return 0;
        }
        if (c == kVersionOption) {
            version = true;
            continue;
        }
        if (c == kRootOption) {
            if (*optarg == '\0')
                return usageError(tool, command, kEmptyRootProblem);
            ::setenv("KQL_ROOT", optarg, 1);
            continue;
        }
        size_t index = extra.size();
        for (size_t i = 0; i < extra.size(); i++)
            if (c == (extra[i].shortName != 0 ? extra[i].shortName : kFirstCommandOption + static_cast<int>(i)))
                index = i;
        if (index == extra.size())
            return usageError(tool, command, "unknown option " + seen);
        std::string problem = onOption(index, optarg);
        if (!problem.empty())
            return usageError(tool, command, problem);
    }
    return -1;
}

}  // namespace detail

// Parses "[--root DIR] [--help] [--version] COMMAND": the options before
// the command. Then parseCommand takes the command's own options.
inline Parsed parseTool(const ToolSpec &tool, int argc, char **argv)
{
    Parsed parsed;
    bool version = false;
    int status = detail::parsePass(tool, nullptr, argc, argv, true, {}, nullptr, version);
    if (status >= 0) {
        parsed.status = status;
        return parsed;
    }
    if (version) {
        printVersion(tool.name);
        return parsed;
    }
    if (optind >= argc) {
        parsed.status = usageError(tool, nullptr, "no command given");
        return parsed;
    }
    const std::string name = argv[optind];
    parsed.command = findCommand(tool, name);
    if (parsed.command == nullptr) {
        parsed.status = usageError(tool, nullptr, "unknown command " + name);
        return parsed;
    }
    for (int i = optind; i < argc; i++)
        parsed.operands.push_back(argv[i]);
    parsed.run = true;
    return parsed;
}

// Parses the command's arguments (parsed.operands, the command's name
// first) and leaves the operands alone in parsed.operands. With
// stopAtOperand, options end at the first operand, so that operands may
// begin with '-'; "--" ends the options in either form.
inline void parseCommand(const ToolSpec &tool, Parsed &parsed, const std::vector<CommandOption> &extra,
                         const std::function<std::string(size_t, const char *)> &onOption,
                         bool stopAtOperand = false)
{
    std::vector<std::string> words = parsed.operands;
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    bool version = false;
    const int argc = static_cast<int>(words.size());
    int status = detail::parsePass(tool, parsed.command, argc, argv.data(), stopAtOperand, extra, onOption,
                                   version);
    parsed.operands.clear();
    if (status >= 0) {
        parsed.run = false;
        parsed.status = status;
        return;
    }
    for (int i = optind; i < argc; i++)
        parsed.operands.push_back(argv[static_cast<size_t>(i)]);
}

}  // namespace kqltools
