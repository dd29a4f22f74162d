// Interruptions on POSIX systems: every signal whose default action ends the
// process is caught, the recorded leftover removed and the signal raised
// again; holding interruptions blocks those signals.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "os/file_system_posix.h"
#include "os/interruptions.h"

namespace {

// Every signal whose default action ends the process, apart from the real-time
// signals (all of which do) and SIGKILL, which cannot be caught. SIGPIPE and
// SIGXFSZ are ignored instead, so that a failed write is reported as one.
constexpr int TERMINATING_SIGNALS[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGSYS,  SIGVTALRM, SIGPROF,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

// The signals above plus the real-time ones.
sigset_t terminating_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : TERMINATING_SIGNALS) sigaddset(&set, sig);
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
#endif
  return set;
}

// The leftover a signal removes: its folder (-1: none) and its name,
// changed only while the terminating signals are held. The mask to restore
// when they are released, and whether they are held.
volatile int leftover_folder = -1;
char leftover_name[64];
sigset_t held_from;
bool held = false;

// Removes the leftover, then ends the process by the same signal with its
// default action (a core dump where that is the default), so that the
// caller still sees the signal.
extern "C" void remove_leftover_and_end(int sig) {
  if (leftover_folder >= 0) unlinkat(leftover_folder, leftover_name, 0);
  signal(sig, SIG_DFL);
  raise(sig);  // delivered as soon as this handler returns
}

}  // namespace

void catch_interruptions() {
  static bool caught = false;
  if (caught) return;
  caught = true;
  const sigset_t all = terminating_set();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&all, sig) != 1) continue;
    struct sigaction current = {};
    if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action = {};
    action.sa_handler = remove_leftover_and_end;
    action.sa_mask = all;
    sigaction(sig, &action, nullptr);
  }
}

void hold_interruptions() {
  const sigset_t block = terminating_set();
  sigprocmask(SIG_BLOCK, &block, &held_from);
  held = true;
}

void release_interruptions() {
  held = false;
  sigprocmask(SIG_SETMASK, &held_from, nullptr);
}

void record_leftover(const fs_folder& folder, const std::string& name) {
  leftover_folder = -1;
  if (name.size() >= sizeof leftover_name) return;
  std::memcpy(leftover_name, name.c_str(), name.size() + 1);
  leftover_folder = descriptor(folder.handle);
}

void forget_leftover() { leftover_folder = -1; }

fs_status remove_leftover() {
  const bool hold = !held;
  if (hold) hold_interruptions();
  int result = 0;
  if (leftover_folder >= 0) {
    while (interrupted(result = unlinkat(leftover_folder, leftover_name, 0))) continue;
  }
  const fs_status s = posix_answer(result);
  forget_leftover();
  if (hold) release_interruptions();
  return s.outcome == fs_outcome::absent ? fs_status{} : s;
}

void report_write_failures_as_errors() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}
