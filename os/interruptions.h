// What an interruption of the run (a terminating signal on POSIX systems;
// Ctrl-C, Ctrl-Break or closing the console on Windows) leaves behind: the
// one record of the file a run ended early must remove, read both by the
// interruption's handler and by the run's own failure path. *_posix.cpp and
// *_windows.cpp implement it; the tests' double implements it in memory.
#pragma once

#include <string>

#include "os/file_system.h"

// Makes an interruption remove the recorded leftover before the process ends
// as the interruption would have ended it (by the same signal, a core dump
// where that signal makes one). A signal the caller left ignored stays
// ignored; a handler installed within the process (a sanitizer's) stays.
// Once is enough: later calls do nothing.
void catch_interruptions();

// Holds interruptions back until released, so that a record and the names
// it describes change together. Not nested.
void hold_interruptions();
void release_interruptions();

// Records the file `name` in `folder` as the one to remove when the run ends
// early, or none; call with interruptions held. The record is fixed storage,
// which a handler running while the process exits can read.
void record_leftover(const fs_folder& folder, const std::string& name);
void forget_leftover();

// Removes the recorded file, if any, and forgets it, with interruptions held
// by this call unless they are already (a run ending while it held them).
fs_status remove_leftover();

// Makes writes that cannot be done fail instead of ending the process: a
// reader that went away (SIGPIPE), the file-size limit (SIGXFSZ).
void report_write_failures_as_errors();
