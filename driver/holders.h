// The refusal to start while another program holds a data file open: the BBS, still
// running, would write into files the run is about to replace, and its writes would be
// lost with the old files.
#pragma once

#include <string>
#include <vector>

#include "driver/plan.h"

namespace virelo {

class Env;

// Every file the plan reads that exists, and every target it replaces, each once, in the
// plan's order.
std::vector<std::string> PlannedFiles(const Plan& plan);

// One line for each file among `paths` and each other process that holds it open:
// "data/users.dat is open in process 4242 (bbs); stop the BBS before the upgrade." (the
// `work` the run is about to do: "upgrade" or "restore").
// Files are compared by identity (a path through a link names the file it leads to);
// a path that names no file is passed over. When the system cannot list its processes
// at all, *unchecked says so and the lines are empty; when it could not see some of them
// (other users' processes), *unchecked says how many.
// "Unable to see the open files of 2 processes of other users; stop the BBS before the
// upgrade."
std::string UnseenProcessesText(std::uint64_t processes, const char* work);

std::vector<std::string> HeldFiles(Env& env, const std::vector<std::string>& paths,
                                   std::string* unchecked, const char* work = "upgrade");

}  // namespace virelo
