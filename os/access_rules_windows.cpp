// A file's access rules on Windows: the owner (given with the restore
// privilege where needed), the access control list and the attributes that
// travel with them, given from one open file to another; and the list that
// keeps a new file private to this user.
#include "os/access_rules_windows.h"

// After windows.h, which they need.
#include <aclapi.h>

#include "os/file_system_windows.h"

namespace {

// The attributes a replaced file passes on; the new file is also marked
// changed (archive), as any write marks it. Read-only files are refused.
constexpr DWORD KEPT_ATTRIBUTES =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Enables, or disables, the restore privilege in the process's token: the
// right to give a file any owner. False when the process does not hold it.
bool set_restore_privilege(bool enabled) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return false;
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = enabled ? SE_PRIVILEGE_ENABLED : 0;
  // The call succeeds when the token lacks the privilege, and says so in the last error.
  const bool adjusted =
      LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &privileges.Privileges[0].Luid) &&
      AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
      GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  return adjusted;
}

// Gives the open new `file` the owner `owner`: at once where this user may
// name it (itself, or one of its groups that may own files), otherwise with
// the restore privilege, enabled for that call only. The error of the first
// try when neither may (ERROR_INVALID_OWNER).
DWORD give_owner(HANDLE file, PSID owner) {
  const DWORD error = SetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner,
                                      nullptr, nullptr, nullptr);
  if (error == ERROR_SUCCESS || !set_restore_privilege(true)) return error;
  const DWORD privileged = SetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner,
                                           nullptr, nullptr, nullptr);
  set_restore_privilege(false);
  return privileged == ERROR_SUCCESS ? privileged : error;
}

// Gives `to` the owner and the access control list `from` has: its own
// entries, protected from the folder's where they are; inherited ones come
// from the folder, which is the same. A null list (everyone may do
// everything) is given as it is. The error that stopped it, or
// ERROR_SUCCESS.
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
  if (error == ERROR_SUCCESS && owner != nullptr) error = give_owner(to, owner);
  if (error == ERROR_SUCCESS) {
    const SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                            : UNPROTECTED_DACL_SECURITY_INFORMATION);
    error = SetSecurityInfo(to, SE_FILE_OBJECT, what, nullptr, nullptr, list, nullptr);
  }
  LocalFree(descriptor);
  return error;
}

}  // namespace

bool fill_private_access(private_access& access) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  const bool found =
      GetTokenInformation(token, TokenUser, access.user, sizeof access.user, &size) != 0;
  const DWORD error = GetLastError();
  CloseHandle(token);
  if (!found) {
    SetLastError(error);
    return false;
  }
  const PSID user = reinterpret_cast<TOKEN_USER*>(access.user)->User.Sid;
  const PACL list = reinterpret_cast<PACL>(access.list);
  if (!InitializeAcl(list, sizeof access.list, ACL_REVISION) ||
      !AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, user) ||
      !InitializeSecurityDescriptor(&access.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&access.descriptor, TRUE, list, FALSE) ||
      !SetSecurityDescriptorControl(&access.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return false;
  }
  access.attributes = {sizeof access.attributes, &access.descriptor, FALSE};
  return true;
}

// Refuses a file that has become read-only since it was checked, which the
// new file could not be given without becoming unwritable itself. On a file
// system that keeps no security descriptors there is no owner or list to
// give; the attributes are given where the file system keeps them.
fs_status give_rules(const fs_file& from, const fs_file& to) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle_of(from), &info)) return last_error_status();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return fs_status{fs_outcome::refused, 0, "the file is read-only"};
  }
  const DWORD error = give_owner_and_list(handle_of(from), handle_of(to));
  if (error != ERROR_SUCCESS && !keeps_no_rules(error)) return status_of(error);
  FILE_BASIC_INFO basic = {};  // times left as they are (0)
  basic.FileAttributes = (info.dwFileAttributes & KEPT_ATTRIBUTES) | FILE_ATTRIBUTE_ARCHIVE;
  // Attributes are not access rules: a file system without them changes nothing.
  SetFileInformationByHandle(handle_of(to), FileBasicInfo, &basic, sizeof basic);
  return fs_status{};
}

fs_status make_private(const fs_file& file) {
  private_access access;
  if (!fill_private_access(access)) return last_error_status();
  const DWORD error = SetSecurityInfo(
      handle_of(file), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      reinterpret_cast<TOKEN_USER*>(access.user)->User.Sid, nullptr,
      reinterpret_cast<PACL>(access.list), nullptr);
  return error == ERROR_SUCCESS || keeps_no_rules(error) ? fs_status{} : status_of(error);
}
