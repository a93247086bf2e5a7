// kqllog's command line: the options, their names in messages, and the
// parse of argv into Settings.
#pragma once

#include <string>

#include "tools/kqllog/settings.hpp"

namespace kqllog {

enum OptionId : int {
    kOptOutput = 'o',
    kOptPriority = 'p',
    kOptSince = 'S',
    kOptUntil = 'U',
    kOptGrep = 'g',
    kOptLines = 'n',
    kOptReverse = 'r',
    kOptFollow = 'f',
    kOptCatalog = 'x',
    kOptHelp = 'h',
    kOptVersion = 256,
    kOptMsgid,
    kOptCaseSensitive,
    kOptNoPager,
    kOptUtc,
    kOptFrom,
    kOptTo,
    kOptAgent,
    kOptCategory,
    kOptSeverity,
    kOptMessage,
    kOptFqdd,
    kOptArg,
    kOptWait,
    kOptUser,
    kOptCacheOnly,
    kOptLegacy,
    kOptCount,
    kOptRoot,
    kOptArchives,
    kOptField = 'F',
    kOptShowCursor = 512,
    kOptAfterCursor,
    kOptCursorFile,
    kOptTop,
    kOptSkip,
    kOptServicePath,
    kOptLogService,
    kOptRedfish,
};

// The name an option is shown under in messages: "--since".
std::string optionName(int id);

// Parses the command line into settings. Returns the exit status; `done`
// tells that nothing is left to run (help, version, or a usage error).
int parse(int argc, char **argv, Settings &settings, bool &done);

}  // namespace kqllog
