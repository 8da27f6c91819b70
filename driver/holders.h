// The refusal to start while another program holds a data file open: the BBS, still
// running, would write into files the run is about to replace, and its writes would be
// lost with the old files. The kernel answers for each file: a write lease is refused
// while any other process holds it open or mapped. Only where a lease is refused, or
// cannot be taken, are the processes searched, to name the one that holds it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "driver/plan.h"
#include "driver/report.h"
#include "env/input_leases.h"

namespace virelo {

class Env;

// Every file the plan reads that exists, and every target it replaces, each once, in the
// plan's order.
std::vector<std::string> PlannedFiles(const Plan& plan);

// One line for each file among `paths` that another process holds open, for each such
// process: "data/users.dat is open in process 4242 (bbs); stop the BBS before the
// upgrade." (the `work` the run is about to do: "upgrade" or "restore"), or, where the
// process cannot be seen (another user's), "data/users.dat is held open by a process
// this run cannot see; stop the BBS before the upgrade.".
// Each file is tested with a write lease on a descriptor of its own, taken and released
// at once (or was, as `tested` says, by the check that opened it); a file the system gives no lease on (another user's, a filesystem without
// leases) is looked for among the open files of every process instead. Where that
// search could not see every process, or cannot list them at all, *unchecked says how
// many files could not be tested and names the first few (empty: every file was).
// Files are compared by identity (a path through a link names the file it leads to);
// a path that names no file is passed over.
// The warning for the files neither a lease nor the search could answer for, `first`
// naming the first few: "Unable to tell whether another program holds 2 files open
// (data/users.dat, data/fbases.dat); stop the BBS before the upgrade."
std::string UntestedFilesText(std::uint64_t files, const std::string& first,
                              const std::string& reason, const char* work);

// What a write lease taken and released at once tells of a file: no other process has
// it open or mapped, one has, or the system gives no lease on it.
enum class LeaseTest { kFree, kHeld, kUntested };
// A file tested already, by the check that opened it for reading: the file its path led
// to, and what the lease said.
struct TestedFile {
  FileId file;
  LeaseTest test = LeaseTest::kUntested;
};
// The test on `fd`, which OpenToRead opened and which is the run's only descriptor of
// its file; the caller closes it, and the close ends the lease.
LeaseTest TestOpenFile(Env& env, int fd);

// Each line is a finding of kind kHeldFile with the file's path and the process (its id
// and name; 0 and "" where it cannot be seen). The paths in `tested` are not looked at
// or tested again.
std::vector<Finding> HeldFiles(Env& env, const std::vector<std::string>& paths,
                               std::string* unchecked, const char* work = "upgrade",
                               const std::map<std::string, TestedFile>& tested = {});

// For the inputs that another process opened while a step held them: one line per input
// and process that can be seen holding its file. Before the step's renames, as HeldFiles
// says it; with `too_late` (after the journal was durable, too late to stop the step),
// "data/users.dat was opened by process 4242 (bbs) while its step replaced it; stop the
// BBS now: what it writes to the replaced file is lost." ("by another process" for an
// input no process can be seen holding).
std::vector<std::string> OpenedInputLines(Env& env, const std::vector<OpenedInput>& inputs,
                                          bool too_late);

}  // namespace virelo
