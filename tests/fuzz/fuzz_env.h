// The model Env the installation and journal fuzz targets run on: the tests' model with
// one difference, that a file past the least size of a reserve file keeps only its size.
// A run's reserve files (a MiB of room and more, never read) then cost no zeros to fill,
// compare and copy at each flush and each reset of the tree, while every file made from
// an input or a sample (tens of KiB at most, however a conversion grows it) keeps its
// bytes.
#pragma once

#include "driver/reserve_plan.h"
#include "tests/model_env.h"

namespace virelo {

class FuzzEnv : public ModelEnv {
 public:
  FuzzEnv() { KeepBytesUpTo(kReserveMarginFloor - 1); }
};

}  // namespace virelo
