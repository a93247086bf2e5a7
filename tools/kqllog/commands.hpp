// kqllog's commands: what each one runs, which options it takes, and its
// help; usage errors print the command's synopsis.
#pragma once

#include <string>
#include <vector>

#include "tools/kqllog/settings.hpp"

namespace kqllog {

struct Command {
    const char *name;
    int (*run)(Settings &);
    std::vector<int> options;
    const char *synopsis;  // after "kqllog NAME "
    const char *summary;
    const char *details;   // option lines of the command's help
};

int cmdList(Settings &);
int cmdShow(Settings &);
int cmdStats(Settings &);
int cmdSubmit(Settings &);
int cmdComment(Settings &);
int cmdExport(Settings &);
int cmdSize(Settings &);
int cmdClear(Settings &);
int cmdRange(Settings &);
int cmdAlertMask(Settings &);
int cmdJobs(Settings &);
int cmdWatch(Settings &);
int cmdRedfish(Settings &);
int cmdCatalog(Settings &);

const Command *findCommand(const std::string &name);
bool takesOption(const Command &c, int option);

void printHelp();
void printCommandHelp(const Command &c);

// A usage error: the problem, the command's synopsis and where help is.
// Returns the usage status.
int usage(const Command *c, const std::string &problem);

// The same, for the command being run.
int usage(const Settings &settings, const std::string &problem);

// For a command that takes no operands: kExitOk, or the usage error when
// some were given.
int expectNoOperands(const Settings &settings);

}  // namespace kqllog
