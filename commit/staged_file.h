// The one way the tool makes a file: a staged entry, written in full under another name
// and then committed by a rename over its target, or rolled back by its removal. Every
// file the tool writes is made through it: converted files, virelo.dat and stamps, the
// backup's copies, manifest and step records, the restore's staged files, and the
// journal (the one entry that is never renamed: it is created, written and flushed
// here, and the commit that it records removes it).
//
// The states of a staged file, and the moves between them:
//
//            Create / CreateCopyOf                       Finish
//   [new] ------------------------------> [open] -----------------> [finished]
//     |                                  Append, Reserve, Advance      |   |
//     |   CreateSymlink / CreateHardLink (a link is finished as made)  |   |
//     +----------------------------------------------------------------+   |
//                                                                          |
//   [finished] --Commit (a rename over the target)--> [committed]          |
//   [finished] --its path and target in a journal--> the journal's commit renames it
//   [open], [finished] --Discard--> [removed]  (what stood at the name is ours to remove)
//   any move that fails --> [failed]: status() and failure() keep the first failure;
//                          later writes write nothing, Finish only closes, Commit
//                          fails, and Discard removes what was made
//
// A [new] file has made nothing yet; creation first removes whatever stands at the
// staging name (RemoveStaleEntry; Create, the common case, meets it first as EEXIST, so
// that a free name costs no look), and a removal that fails is the creation's failure
// (or, with set_stale_removal_reported(false), the creation meets the entry and fails
// with EEXIST). The destructor closes an [open] file and leaves what was made for its owner: the commit
// that journals it, or the Discard of a commit that failed before its journal.
//
// The backup's hard links, symbolic links and directories are not made through it: each
// is whole the moment link(), symlink() or mkdir() makes it at its own name (and each
// fails with EEXIST rather than follow or replace what stands there), so there is nothing
// to stage and no partial entry a kill could leave; only its copies, written over time,
// are staged (kBackupCopyName, file_names.h) and renamed.
//
// An entry is always made anew and exclusively (O_CREAT | O_EXCL | O_NOFOLLOW, after
// whatever stood at its name was removed, never followed), as one of:
//   - a file of bytes, written through a large buffer that conversions build their
//     records in; a replacement takes the owner and permission bits of the file it will
//     replace before any data is written (0666 under the umask for a file that did not
//     exist, and when the run is root's, the owner and group of its directory), a file
//     of the tool's own (the journal, the backup's manifest and records) 0666 under the
//     umask;
//   - a copy of another file, with that file's owner, group, permission bits and
//     modification time (to the nanosecond);
//   - a symbolic link, or a hard link to an existing file.
// Finishing writes the rest and closes the file; its data is made durable by the
// caller's choice of flush: the step's commit flushes all its files at once
// (step_commit.h), a file on its own is flushed as it is finished.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/failure.h"
#include "env/file_io.h"

namespace virelo {

class Env;
struct FileInfo;

class StagedFile {
 public:
  // Whose file a new file of bytes is.
  enum class Owner {
    kOfTarget,  // a replacement of the target: see above; stops when the run is interrupted
    kOwn,       // one of the tool's own files, 0666 under the umask
    // As kOfTarget, but written whether or not the run was interrupted: the run log's
    // record of how a run ended, a signal among the ends.
    kOfTargetToTheEnd,
  };
  // What finishing makes durable.
  enum class Flush {
    kWriteback,         // nothing yet: the writeback is started, the commit flushes
    kFile,              // the file's data and metadata (fsync)
    kFileAndDirectory,  // those, and then its entry (its directory flushed)
  };

  StagedFile(Env& env, std::string staged_path, std::string target_path);
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();  // closes the file if still open; what it made stays for its owner

  // Creates the staged file of bytes. The status of the first failure.
  IoStatus Create(Owner owner = Owner::kOfTarget);
  // Creates the staged file as a copy of the regular file `source` (a link at its name is
  // not followed, and nothing but a regular file is opened): all its bytes, then
  // its owner, group, permission bits and modification time, which the finish's flush
  // makes durable with them. Stops when the run is interrupted. The CRC-64 of the bytes it copied, taken as
  // it copies them, is copied_crc() (kept_proof.h). With `as`, the copy takes the owner,
  // group, permission bits and modification time of `as` instead, and the source keeps
  // its own.
  IoStatus CreateCopyOf(const std::string& source, const FileInfo* as = nullptr);
  // Creates the staged entry as a symbolic link whose contents are `contents`.
  IoStatus CreateSymlink(const std::string& contents);
  // Creates the staged entry as a second name of the existing file `existing`; a
  // failure for which LinkUnsupported holds leaves a copy possible.
  IoStatus CreateHardLink(const std::string& existing);

  // When what stands at the staging name cannot be removed, the removal's failure is the
  // staging's. With `false`, the exclusive creation meets that entry instead and fails
  // with EEXIST, as the backup's own files (its manifest, records and copies) report it.
  void set_stale_removal_reported(bool reported) { stale_reported_ = reported; }

  void Append(ConstBytes data);
  // Room for `n` bytes at the end of the buffer, written out first when it is full; the
  // caller writes its records there and then advances the buffer's end past as many
  // bytes as it wrote. After a failure the room is scratch space that is never written.
  Bytes Reserve(std::size_t n);
  void Advance(std::size_t n);
  // Writes out the buffer, flushes as asked and closes the file. A link has nothing to
  // write: it is finished as it is made.
  IoStatus Finish(Flush flush = Flush::kWriteback);
  // Renames the finished entry over its target. On failure the entry is removed.
  IoStatus Commit();
  // Closes and removes the staged entry, if this object made it; an entry it did not
  // make (a directory at the staging name) is left alone. 0, or the removal's -errno.
  int Discard();

  // What failed and why, in the words of the commit's failure lines: "UNABLE TO CREATE
  // <staged>", "UNABLE TO WRITE <staged>", "UNABLE TO OPEN <source>", "UNABLE TO READ
  // <source>", "UNABLE TO LINK <existing> AS <staged>", "UNABLE TO RENAME <staged> TO
  // <target>", or "INTERRUPTED".
  Failure failure() const;
  // True when the first failure was the creation of the entry itself (or the removal of
  // what stood at its name), before anything was written.
  bool failed_creating() const { return failed_ == Step::kCreate; }

  const std::string& staged_path() const { return staged_; }
  const std::string& target_path() const { return target_; }
  IoStatus status() const { return status_; }
  bool finished() const { return finished_; }
  // A copy's bytes as it copied them: how many, and their CRC-64.
  std::int64_t copied_size() const { return copied_size_; }
  std::uint64_t copied_crc() const { return copied_crc_; }
  // A file of bytes' bytes as they were written: how many, and their CRC-64 (the run's
  // log lists them).
  std::int64_t written_size() const { return written_size_; }
  std::uint64_t written_crc() const { return written_crc_; }

 private:
  // The part of the staging a failure was met in, for its text.
  enum class Step { kNone, kCreate, kWrite, kOpenSource, kReadSource, kLink, kRename, kStop };

  IoStatus Fail(Step step, int error);
  IoStatus Fail(Step step, const IoStatus& s);
  // Checks the names and, with `clear`, removes what stands at the staging name; the
  // status.
  IoStatus Prepare(bool clear = true);
  // Creates the file of bytes at the staging name; an entry there is removed and the
  // creation made again.
  IoStatus CreateFresh(unsigned mode);
  void WriteOut();
  void Note(const IoStatus& s);
  void Release();
  // Counts bytes written out, and starts the writeback of a long run of them.
  void CountWritten(std::size_t n);

  Env* env_;
  std::string staged_;
  std::string target_;
  std::string source_;  // a copy's source, or a hard link's existing file
  RecordFile file_{*env_};
  // Only an open file holds a buffer: a step may stage one file per base.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::size_t unstarted_ = 0;  // bytes written since the writeback was last started
  std::int64_t copied_size_ = 0;
  std::uint64_t copied_crc_ = 0;
  std::int64_t written_size_ = 0;
  std::uint64_t written_crc_ = 0xFFFFFFFFFFFFFFFFULL;
  IoStatus status_;
  Step failed_ = Step::kNone;
  bool interruptible_ = true;
  bool stale_reported_ = true;
  bool link_ = false;  // the entry is a link: nothing to write
  bool created_ = false;
  bool finished_ = false;
};

// Removes whatever stands at `path` (a file left by an earlier run, or a link planted
// there) without opening or following it, so that an entry made there next exclusively
// is this run's alone. 0 when nothing is left there, or -errno.
int RemoveStaleEntry(Env& env, const std::string& path);

// Gives a file this run has just created, by its descriptor `fd`, the owner and group
// of its directory `dir` ("" for the root) when the run is root's, so that the BBS's
// own user may update it as it did the files the run replaced; its permission bits stay
// as created. Anyone else's run makes files that are its own already. A change the
// system refuses (EPERM) is left at that. 0, or -errno.
int TakeDirectoryOwner(Env& env, int fd, const std::string& dir);

// True when link() failed (r, a -errno) for a reason that leaves a copy possible:
// another filesystem, or one without hard links.
bool LinkUnsupported(int r);

// The status a write or staging reports once the sysop asked the run to stop.
IoStatus InterruptedStatus();

}  // namespace virelo
