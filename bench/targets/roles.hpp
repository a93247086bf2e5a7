// The processes the benchmark starts from its own binary: the bare echo
// service (with a service-tag stand-in, as a controller has one) and the
// library hosted in process, fed through KQLOGSubmitEvent.
#pragma once

#include <cstdint>

namespace kqlbench {

// Serves the echo's SubmitKQLog and the service tag until killed.
int runEchoService();

// Loads the log of the data root (KQL_ROOT) with the library's load and
// serves its entry tree under kReferenceTreeName until killed.
inline constexpr const char *kReferenceTreeName = "com.zarvane.tamrel.kqlreference";
int runReferenceTree();

// Hosts the engine and its service loop as the daemon does, submits `count`
// events in process (a refused event is offered again until taken), waits
// until all are announced, and prints one line:
//   RESULT rate=<events/s> announced=<n> refusals=<n> failed=<n>
int runInProcess(uint64_t count);

}  // namespace kqlbench
