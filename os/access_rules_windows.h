// A file's access rules on Windows: give_rules and make_private of
// os/file_system.h (access_rules_windows.cpp implements them), and the list
// that keeps a new file private to this user from its creation.
#pragma once

#include <windows.h>

// What CreateFileW needs to give a new file an access control list that lets
// only this process's user open it, protected from the entries its folder
// passes on. Its parts point into each other: it is filled where it stays.
struct private_access {
  alignas(TOKEN_USER) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  alignas(ACL) BYTE list[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES attributes;
};

// Fills in `access` for this process's user; false, with the last error
// saying why, when the user cannot be read from the process's token.
bool fill_private_access(private_access& access);
