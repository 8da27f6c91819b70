// The interrupt flag and its signal handlers.
#include "env/interrupt.h"

#include <csignal>
#include <initializer_list>
#include <signal.h>

namespace virelo {
namespace {
// A volatile sig_atomic_t is the type the language lets a signal handler store to safely.
volatile std::sig_atomic_t g_signal = 0;

extern "C" void OnSignal(int signal) { RequestInterrupt(signal); }
}  // namespace

void CatchInterrupts() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  struct sigaction catcher {};
  catcher.sa_handler = OnSignal;
  sigemptyset(&catcher.sa_mask);
  // System calls that can be restarted resume after the handler instead of failing with EINTR.
  catcher.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &catcher, nullptr);
}

int InterruptSignal() { return g_signal; }

void RequestInterrupt(int signal) {
  // SIGINT followed by SIGTERM still reports SIGINT, until ClearInterrupt().
  if (g_signal == 0) g_signal = signal;
}

void ClearInterrupt() { g_signal = 0; }

}  // namespace virelo
