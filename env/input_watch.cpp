// Noting a step's inputs and looking at them again before its commit.
#include "env/input_watch.h"

#include <cerrno>

#include "env/open_file.h"

namespace virelo {

bool SameContents(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.mtime_ns == b.mtime_ns;
}

InputWatch::~InputWatch() {
  if (leases_ != nullptr) leases_->ReleaseAll();
}

void InputWatch::Note(const std::string& path, int fd) {
  Input input{path, {}, 0};
  int r = env_->StatOpen(fd, &input.info);
  if (r < 0) input.error = -r;
  if (leases_ != nullptr && r == 0) leases_->Hold(path, fd, input.info);
  inputs_.push_back(std::move(input));
}

void InputWatch::Note(const std::string& path, const FileInfo& as_read) {
  inputs_.push_back(Input{path, as_read, 0});
  if (leases_ == nullptr || path.find('\0') != std::string::npos) return;
  // A file that cannot be opened now is no longer what was read: the look by name fails
  // the step.
  FileInfo looked_at;  // the file opened, as OpenToRead checks
  int fd = OpenToRead(*env_, path, NameOf::kInstallation, &looked_at);
  if (fd < 0) return;
  leases_->Hold(path, fd, looked_at);
  env_->Close(fd);
}

std::vector<OpenedInput> InputWatch::Opened() const {
  return leases_ != nullptr ? leases_->Opened() : std::vector<OpenedInput>{};
}

Outcome InputWatch::Check(std::string* changed) const {
  Env* env = env_;
  for (const OpenedInput& input : Opened()) {
    if (changed != nullptr) *changed = input.path;
    return Failure{"UNABLE TO CONVERT " + input.path, 0,
                   "it was opened by another process while it was converted (is the BBS "
                   "still running?)"};
  }
  for (const Input& input : inputs_) {
    if (changed != nullptr) *changed = input.path;
    if (input.error != 0) return Failure{"UNABLE TO CHECK " + input.path, input.error, {}};
    FileInfo now;
    // The name itself, so that a file renamed over it is seen; through a link (a data
    // file the sysop keeps elsewhere) to the file it leads to, as the step read it.
    int r = env->Lstat(input.path, &now);
    if (r == 0 && now.is_link) r = env->Stat(input.path, &now);
    if (r < 0 && r != -ENOENT) return Failure{"UNABLE TO CHECK " + input.path, -r, {}};
    if (r == -ENOENT || !SameContents(input.info, now))
      return Failure{"UNABLE TO CONVERT " + input.path, 0,
                     "it changed while it was converted (is the BBS still running?)"};
  }
  return std::nullopt;
}

}  // namespace virelo
