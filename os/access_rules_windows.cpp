// A file's access rules on Windows: give_rules and make_private of
// os/file_system.h, and the list that keeps a new file private to its user.
#include <aclapi.h>  // after windows.h, which it needs

#include "os/file_system_windows.h"

namespace {

// Done, also where the file system keeps no security descriptors (FAT,
// exFAT), as `error`, the answer to reading or setting one, says.
fs_status rules_given(DWORD error) {
  const bool kept_none = error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
  return error == ERROR_SUCCESS || kept_none ? fs_status{} : status_of(error);
}

// Enables or disables the restore privilege, the right to give a file any
// owner; false when the process lacks it (the call says so in the last error).
bool set_restore_privilege(bool enabled) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return false;
  TOKEN_PRIVILEGES privileges = {1, {{LUID{}, enabled ? SE_PRIVILEGE_ENABLED : 0u}}};
  const bool adjusted =
      LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &privileges.Privileges[0].Luid) &&
      AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
      GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  return adjusted;
}

// Sets the parts `what` names of `file`'s security: at once where this user
// may, otherwise with the restore privilege enabled for that call only. The
// first error where neither may.
DWORD set_security(HANDLE file, SECURITY_INFORMATION what, PSID owner, PACL list) {
  const DWORD error = SetSecurityInfo(file, SE_FILE_OBJECT, what, owner, nullptr, list, nullptr);
  if (error == ERROR_SUCCESS || !set_restore_privilege(true)) return error;
  const DWORD privileged =
      SetSecurityInfo(file, SE_FILE_OBJECT, what, owner, nullptr, list, nullptr);
  set_restore_privilege(false);
  return privileged == ERROR_SUCCESS ? privileged : error;
}

// Gives `to` the owner and the list `from` has: its own entries, protected
// from the folder's where they are (inherited ones come from the folder,
// which is the same); a null list as it is.
DWORD give_owner_and_list(HANDLE from, HANDLE to) {
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error =
      GetSecurityInfo(from, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &list, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return error;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) error = GetLastError();
  const SECURITY_INFORMATION what =
      (owner != nullptr ? OWNER_SECURITY_INFORMATION : 0) | DACL_SECURITY_INFORMATION |
      ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                          : UNPROTECTED_DACL_SECURITY_INFORMATION);
  if (error == ERROR_SUCCESS) error = set_security(to, what, owner, list);
  LocalFree(descriptor);
  return error;
}

}  // namespace

bool fill_private_access(private_access& access) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  const bool found = GetTokenInformation(token, TokenUser, access.user, sizeof access.user, &size);
  const DWORD error = GetLastError();
  CloseHandle(token);
  SetLastError(error);
  if (!found) return false;
  access.sid = reinterpret_cast<TOKEN_USER*>(access.user)->User.Sid;
  access.attributes = {sizeof access.attributes, &access.descriptor, FALSE};
  const PACL list = reinterpret_cast<PACL>(access.list);
  return InitializeAcl(list, sizeof access.list, ACL_REVISION) &&
         AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, access.sid) &&
         InitializeSecurityDescriptor(&access.descriptor, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&access.descriptor, TRUE, list, FALSE) &&
         SetSecurityDescriptorControl(&access.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
}

// A file made read-only since it was checked is refused: the new file would
// become unwritable. The attributes (hidden, system, not indexed, and the
// archive mark any write sets) go where the file system keeps them.
fs_status give_rules(const fs_file& from, const fs_file& to) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle_of(from), &info)) return last_error_status();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return fs_status{fs_outcome::refused, 0, "the file is read-only"};
  }
  const fs_status s = rules_given(give_owner_and_list(handle_of(from), handle_of(to)));
  FILE_BASIC_INFO basic = {};  // times left as they are (0)
  basic.FileAttributes = FILE_ATTRIBUTE_ARCHIVE |
                         (info.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                                   FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
  if (s.outcome == fs_outcome::done) {
    SetFileInformationByHandle(handle_of(to), FileBasicInfo, &basic, sizeof basic);
  }
  return s;
}

fs_status make_private(const fs_file& file) {
  private_access access;
  if (!fill_private_access(access)) return last_error_status();
  return rules_given(SetSecurityInfo(
      handle_of(file), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      access.sid, nullptr, reinterpret_cast<PACL>(access.list), nullptr));
}
