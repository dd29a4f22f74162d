// What an interruption leaves behind on Windows: Ctrl-C, Ctrl-Break and
// closing the console run the console handler on a thread of its own, which
// removes the recorded file by name; the default handler then ends the
// process. One lock keeps the handler apart from the run.
#include <cwchar>

#include "os/file_system_windows.h"
#include "os/interruptions.h"

namespace {

// The file to remove (empty when none), in storage never freed, which the
// handler may read while the process exits; and whether the run holds the
// lock, which only the run's thread reads.
SRWLOCK interruption_lock = SRWLOCK_INIT;
wchar_t leftover[LONGEST_PATH + 1];
bool held = false;

// Keeps the lock: the run cannot go on.
BOOL WINAPI remove_leftover_on_interruption(DWORD) {
  AcquireSRWLockExclusive(&interruption_lock);
  if (leftover[0] != L'\0') DeleteFileW(leftover);
  return FALSE;
}

}  // namespace

void catch_interruptions() {
  static bool caught = false;
  if (!caught) caught = SetConsoleCtrlHandler(remove_leftover_on_interruption, TRUE) != 0;
}

void hold_interruptions() {
  AcquireSRWLockExclusive(&interruption_lock);
  held = true;
}

void release_interruptions() {
  held = false;
  ReleaseSRWLockExclusive(&interruption_lock);
}

// A name that is no text, or too long for any path, names no file the run made.
void record_leftover(const fs_folder& folder, const std::string& name) {
  std::wstring path;
  leftover[0] = L'\0';
  if (path_in(folder, name, path) && path.size() <= LONGEST_PATH) {
    wmemcpy(leftover, path.c_str(), path.size() + 1);
  }
}

void forget_leftover() { leftover[0] = L'\0'; }

// A file already gone (its deletion mark removed it) counts as removed. The
// lock, which one thread may not take twice, is taken where the run lacks it.
fs_status remove_leftover() {
  const bool hold = !held;
  if (hold) hold_interruptions();
  fs_status s = leftover[0] == L'\0' ? fs_status{} : result_of(DeleteFileW(leftover));
  if (s.outcome == fs_outcome::absent) s = fs_status{};
  leftover[0] = L'\0';
  if (hold) release_interruptions();
  return s;
}

// Windows reports a failed write to the call that made it.
void report_write_failures_as_errors() {}
