// What an interruption leaves behind on Windows: Ctrl-C, Ctrl-Break and
// closing the console run the console control handler on a thread of its
// own, which removes the recorded temporary file by name and lets the
// default handler end the process. One lock keeps the handler apart from the
// run while the record and the names it describes change.
#include <windows.h>

#include <cwchar>

#include "os/file_system_windows.h"
#include "os/interruptions.h"
#include "os/path_windows.h"

namespace {

// The file to remove (empty when none), kept in a plain array, never freed,
// so that the handler may read it even while the process exits; nothing
// that can throw runs while the lock is held.
constexpr size_t LONGEST_PATH = 32767;
SRWLOCK interruption_lock = SRWLOCK_INIT;
wchar_t leftover[LONGEST_PATH + 1];
// Whether the run holds the lock; only the run's own thread reads it, as only
// that thread takes the lock but for the handler, which never lets it go.
bool held = false;

// Removes the recorded file and keeps the lock, so that the run cannot go
// on; the default handler then ends the process.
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

// A name that is no text, or too long for any path, names no file the run
// made: nothing is recorded.
void record_leftover(const fs_folder& folder, const std::string& name) {
  std::wstring path;
  leftover[0] = L'\0';
  if (windows_path(folder.path + "\\" + name, path) && path.size() <= LONGEST_PATH) {
    wmemcpy(leftover, path.c_str(), path.size() + 1);
  }
}

void forget_leftover() { leftover[0] = L'\0'; }

// A file already gone (its deletion mark removed it as it was closed)
// counts as removed. The lock is not taken twice: it is no lock one thread
// may hold twice.
fs_status remove_leftover() {
  const bool hold = !held;
  if (hold) hold_interruptions();
  fs_status s;
  if (leftover[0] != L'\0' && !DeleteFileW(leftover)) s = last_error_status();
  if (s.outcome == fs_outcome::absent) s = fs_status{};
  leftover[0] = L'\0';
  if (hold) release_interruptions();
  return s;
}

// Nothing to do: Windows reports a failed write to the call that made it.
void report_write_failures_as_errors() {}
