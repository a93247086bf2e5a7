// The pager that output on a terminal goes through.
#pragma once

#include <sys/types.h>

#include "tools/kqllog/settings.hpp"

namespace kqllog {

class Pager {
public:
    // Starts the pager when standard output is a terminal and one is wanted.
    void open(const Settings &settings);

    // Ends the output and waits for the operator to leave the pager.
    void close();

    ~Pager() { close(); }

private:
    pid_t pid_ = -1;
    int savedStdout_ = -1;
};

// The one pager of the run, closed before the tool exits.
extern Pager gPager;

}  // namespace kqllog
