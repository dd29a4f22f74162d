// What the Windows files behind os/file_system.h and os/interruptions.h
// share: handles, names, what an error means, the list of a private file.
#pragma once

#include <windows.h>

#include <string>

#include "os/file_system.h"

constexpr DWORD LONGEST_PATH = 32767;  // characters

inline HANDLE handle_of(const fs_file& file) { return reinterpret_cast<HANDLE>(file.handle); }
// None (-1) for INVALID_HANDLE_VALUE, which is -1.
inline fs_file file_of(HANDLE handle) { return fs_file{reinterpret_cast<intptr_t>(handle)}; }

// What the Windows error `error` means, with it as the code: absent, taken,
// refused (not allowed or not supported here) or failed; that of the last
// error; done where `succeeded`, else that of the last error.
fs_status status_of(DWORD error);
fs_status last_error_status();
fs_status result_of(BOOL succeeded);

// The UTF-16 path of `name` in `folder`; false when it is no text.
bool path_in(const fs_folder& folder, const std::string& name, std::wstring& path);

// The full name of the open `file`, links followed; empty when unknown.
std::wstring final_name(HANDLE file);

// What CreateFileW needs to give a new file a protected list that lets only
// this process's user open it. Its parts point into each other: it is filled
// where it stays; false, with the last error, where the user cannot be read.
struct private_access {
  alignas(TOKEN_USER) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  alignas(ACL) BYTE list[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
  PSID sid;  // the user's, in `user`
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES attributes;
};
bool fill_private_access(private_access& access);
