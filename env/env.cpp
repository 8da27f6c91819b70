// The process-wide choice of Env.
#include "env/env.h"

namespace virelo {
namespace {
Env* g_env = nullptr;
}

Env* CurrentEnv() { return g_env != nullptr ? g_env : PosixEnv(); }

Env* SetCurrentEnv(Env* env) {
  Env* old = CurrentEnv();
  g_env = env;
  return old;
}

}  // namespace virelo
