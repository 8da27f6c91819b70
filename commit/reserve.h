// Room that a run holds, not only counts: before it changes anything, the run makes each
// filesystem it writes on allocate what the whole run needs there and a margin for the
// filesystem's own bookkeeping (reserve files, file_names.h), and spends that room step
// by step. A phase (a step, or the restore) begins by growing the reserve back to what is
// still to come; before it stages, it gives back what it will write and half its margin;
// once its journal is durable, right before its first rename, the rest of its margin, so
// that the renames and removals of its commit find room the filesystem did not report.
// A filesystem that cannot give the room refuses the run before it changes anything, or
// stops it between two phases, never inside one. The reserve files go when the run
// ends, whichever way; a killed run's are the next run's stale files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "env/file_io.h"

namespace virelo {

class Env;

// What one filesystem's reserve holds through one phase.
struct ReservePhase {
  std::uint64_t held = 0;    // bytes, from the phase's beginning
  std::uint64_t writes = 0;  // given back before it stages: what it writes there
  std::uint64_t margin = 0;  // its part of the margin
  std::uint64_t inodes_held = 0;  // empty reserve files, from its beginning
  std::uint64_t inodes_made = 0;  // given back before it stages
};

// One filesystem the run writes on.
struct ReserveSite {
  std::string dir;    // the directory of its reserve files, as the run names it
  std::string shown;  // the filesystem as the lines name it: the directories on it the run writes in
  // What the run frees there before its first phase (files left at staging names): the
  // first phase holds that much less, until they are gone.
  std::uint64_t freed_first = 0;
  std::vector<ReservePhase> phases;  // one per phase of the run, in order
  // Whether the phases' inodes are held as files, and their bytes in the reserve file;
  // where they are not, the count only tells what would be.
  bool holds_inodes = true;
  bool holds_bytes = true;
  std::string Path() const;          // the reserve file of bytes
  std::uint64_t Need() const;        // what the first phase holds, margin included
  std::uint64_t Margin() const;      // all the phases' margins
};

class Reservation {
 public:
  Reservation(Env& env, std::vector<ReserveSite> sites);
  ~Reservation();  // Release(), whose failure the next run's sweep makes good
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  // Grows every reserve to what `phase` holds from its beginning; the first call makes
  // the reserve files. The failure names the filesystem, what it asked and why.
  Outcome Hold(std::size_t phase);
  // Gives back what `phase` writes and half its margin: right before it stages.
  Outcome BeforeStaging(std::size_t phase);
  // Gives back the rest of the margin of `phase`: once its journal is durable, before its
  // first rename. Nothing may stop the commit then: a reserve that cannot be cut is
  // removed whole, and that failure is after_commit()'s, told once the commit is over.
  void BeforeRenames(std::size_t phase);
  std::optional<Failure> after_commit() const { return after_commit_; }
  // Removes every reserve file; the first removal that failed.
  Outcome Release();

  // The lines for a commit of `phase` that a rename or removal stopped for want of room:
  // how much the run that completes it needs free, on each filesystem the phase writes on.
  std::vector<std::string> RerunNeeds(std::size_t phase) const;

  const std::vector<ReserveSite>& sites() const { return sites_; }

 private:
  // The reserve file of bytes is written only through the descriptor it was made with:
  // the tool opens no existing file for writing.
  struct Held {
    std::uint64_t bytes = 0;
    std::size_t inodes = 0;
    bool made = false;  // the reserve file of bytes exists
    std::unique_ptr<RecordFile> file;
  };
  // Sets the reserve of site `i` to `bytes` and `inodes`; growing may fail.
  Outcome Set(std::size_t i, std::uint64_t bytes, std::size_t inodes);
  Outcome Grow(const ReserveSite& site, Held& held, std::uint64_t bytes);
  // A shrink that fails gives back the whole reserve (the phase needs the room more), and
  // is a failure all the same.
  Outcome Shrink(const ReserveSite& site, Held& held, std::uint64_t bytes);
  // Closes and removes the reserve file of bytes; 0 or the removal's -errno.
  int Drop(const ReserveSite& site, Held& held);

  Env* env_;
  std::vector<ReserveSite> sites_;
  std::vector<Held> held_;
  Outcome after_commit_;
};

// The preview's proof: every site's reserve at the first phase, allocated, then removed
// at once. What it leaves is the directories' own times.
Outcome TryReservation(Env& env, const std::vector<ReserveSite>& sites);

}  // namespace virelo
