// Counts the bytes a run reads, for the estimate of the time it has left: an Env that
// forwards every call to the run's own and tells a RunProgress of each read.
#pragma once

#include "env/env.h"
#include "env/progress.h"

namespace virelo {

class ReadMeter : public EnvWrapper {
 public:
  ReadMeter(Env* target, RunProgress* progress) : EnvWrapper(target), progress_(progress) {}

  long ReadAt(int fd, void* buf, std::size_t n, std::int64_t offset) override {
    long r = EnvWrapper::ReadAt(fd, buf, n, offset);
    if (r > 0) progress_->Read(static_cast<std::uint64_t>(r));
    return r;
  }

 private:
  RunProgress* progress_;
};

}  // namespace virelo
