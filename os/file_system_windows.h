// What the files implementing os/file_system.h on Windows share: a file's
// handle, and what an error of Windows means to the output's writing.
#pragma once

#include <windows.h>

#include "os/file_system.h"

inline HANDLE handle_of(const fs_file& file) { return reinterpret_cast<HANDLE>(file.handle); }

// The meaning of the Windows error `error`: absent for a missing file or
// folder, taken for a name that exists, refused for what is not allowed or
// not supported here (another way may be taken), failed for anything else;
// with `error` as the code.
fs_status status_of(DWORD error);

// The meaning of this thread's last error, as status_of gives it.
fs_status last_error_status();

// Whether the file systems in use keep no security descriptors (FAT, exFAT),
// as `error`, the answer to reading or setting one, says.
bool keeps_no_rules(DWORD error);
