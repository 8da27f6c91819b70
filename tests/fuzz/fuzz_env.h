// The model Env the installation and journal fuzz targets run on: the tests' model with
// two differences. A file past the least size of a reserve file keeps only its size: a
// run's reserve files (a MiB of room and more, never read) then cost no zeros to fill,
// compare and copy at each reset of the tree, while every file made from an input or a
// sample (tens of KiB at most, however a conversion grows it) keeps its bytes. And a
// flush keeps nothing: no target cuts the power, so the durable state is never looked
// at, and keeping it would cost a walk of the tree at each flush of a filesystem.
#pragma once

#include "driver/reserve_plan.h"
#include "tests/model_env.h"

namespace virelo {

class FuzzEnv : public ModelEnv {
 public:
  FuzzEnv() { keep_limit_ = kReserveMarginFloor - 1; }

 private:
  void FileFlushed(const Node&) override {}
  void DirectoryFlushed(const Node&) override {}
  void FilesystemFlushed(std::uint64_t) override {}
};

}  // namespace virelo
