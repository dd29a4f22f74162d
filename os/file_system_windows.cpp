// The primitives of os/file_system.h on Windows that deal in names and
// handles, and what Windows' errors mean. Names go through windows_path.
#include "os/file_system_windows.h"

#include <vector>

#include "os/path_windows.h"
#include "os/utf16.h"

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether new files are marked for deletion as they are created, until one
// shows that the system cannot lift that mark (then just after); and the new
// file whose mark keep_file lifted, or null.
bool mark_from_creation = true;
HANDLE unmarked = nullptr;

bool ok(const fs_status& s) { return s.outcome == fs_outcome::done; }
fs_status refusal(DWORD code, const char* reason) { return {fs_outcome::refused, code, reason}; }
fs_status not_a_name() { return refusal(ERROR_INVALID_NAME, "the name is not text"); }

// `path` opened to read its attributes, a folder's too, with `flags`.
HANDLE open_to_look(const std::wstring& path, DWORD flags) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

// Sets or lifts the mark that deletes the new `file` as its last handle
// closes; false where there is none. Only FileDispositionInfoEx (21; Windows
// 10 1607; flags ON_CLOSE 8, DELETE 1) lifts the one set at creation.
bool mark_for_deletion(HANDLE file, bool deleted) {
  if (mark_from_creation) {
    DWORD flags = 0x8 | (deleted ? 0x1 : 0);
    return SetFileInformationByHandle(file, static_cast<FILE_INFO_BY_HANDLE_CLASS>(21), &flags,
                                      sizeof flags);
  }
  FILE_DISPOSITION_INFO disposition = {deleted};
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

// Whether a call that failed with `error` at its `attempt`th try is made
// again: for about 2 s while another process holds the file or, `denied_too`,
// while Windows denies it, as it does a rename over a file open elsewhere.
// The new `file`, if unmarked, is marked while the run waits.
bool retry_busy(DWORD error, bool denied_too, int attempt, HANDLE file) {
  const bool busy = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                    (denied_too && error == ERROR_ACCESS_DENIED);
  if (!busy || attempt == 100) return false;
  const bool marked = file != nullptr && file == unmarked;
  if (marked) mark_for_deletion(file, true);
  Sleep(20);
  if (marked) mark_for_deletion(file, false);
  return true;
}

// The full name of what `path` names: an existing file or folder as the
// system names it, links followed, otherwise `path` made absolute.
fs_status resolve(const std::wstring& path, std::wstring& full) {
  const HANDLE file = open_to_look(path, 0);
  if (file == INVALID_HANDLE_VALUE) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return last_error_status();
    // The name holds something none can open.
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
      return refusal(0, "the link leads nowhere");
    }
  } else {
    full = final_name(file);
    CloseHandle(file);
    if (!full.empty()) return fs_status{};
    // Not named: the name itself will do, where no link stands there.
    const DWORD own = GetFileAttributesW(path.c_str());
    if (own == INVALID_FILE_ATTRIBUTES) return last_error_status();
    if ((own & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return refusal(0, "the system cannot name the file the link leads to");
    }
  }
  full.assign(LONGEST_PATH + 1, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), LONGEST_PATH + 1, &full[0], nullptr);
  full.resize(length <= LONGEST_PATH ? length : 0);
  return full.empty() ? last_error_status() : fs_status{};
}

// Checks the open existing output: a file on a disk, no folder, device or
// link, not read-only (which the write access does not show every user).
// `filtered`: a reparse point of another kind (a cloud or deduplicated file).
fs_status check_regular(HANDLE file, bool& filtered) {
  FILE_ATTRIBUTE_TAG_INFO info;
  if (GetFileType(file) != FILE_TYPE_DISK) return refusal(0, "not a file on a disk");
  if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info, sizeof info)) {
    return last_error_status();
  }
  const DWORD attributes = info.FileAttributes;
  filtered = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return refusal(0, "not a regular file");
  }
  if (filtered && IsReparseTagNameSurrogate(info.ReparseTag)) return refusal(0, "a link");
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return refusal(ERROR_ACCESS_DENIED, nullptr);
  return fs_status{};
}

// Opens `path` with `flags` to write, which asks whether this user may,
// retried while busy, and checks it; closed again where refused.
fs_status open_checked(const std::wstring& path, DWORD flags, fs_file& file, bool& filtered) {
  constexpr DWORD ACCESS = FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
  for (int attempt = 1;; ++attempt) {
    file = file_of(
        CreateFileW(path.c_str(), ACCESS, SHARE_ALL, nullptr, OPEN_EXISTING, flags, nullptr));
    if (file.handle != -1) break;
    const DWORD error = GetLastError();
    if (!retry_busy(error, false, attempt, nullptr)) return status_of(error);
  }
  const fs_status s = check_regular(handle_of(file), filtered);
  if (!ok(s)) close_file(file);
  return s;
}

// Renames through `opened` where it is open, otherwise by name.
fs_status rename_in(const fs_folder& folder, const std::string& from, const fs_file& opened,
                    const std::string& to, bool replace) {
  std::wstring source, target;
  if (!path_in(folder, from, source) || !path_in(folder, to, target)) return not_a_name();
  // The request ends in the new name, which runs on into the elements past the first.
  const DWORD name_bytes = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  const DWORD size = sizeof(FILE_RENAME_INFO) + name_bytes;
  std::vector<FILE_RENAME_INFO> request(size / sizeof(FILE_RENAME_INFO) + 1);
  request[0].ReplaceIfExists = replace;
  request[0].FileNameLength = name_bytes;
  target.copy(request[0].FileName, target.size());
  for (int attempt = 1;; ++attempt) {
    const bool moved =
        opened.handle != -1
            ? SetFileInformationByHandle(handle_of(opened), FileRenameInfo, request.data(), size)
            : MoveFileExW(source.c_str(), target.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (moved) return fs_status{};
    const DWORD error = GetLastError();
    if (!retry_busy(error, replace, attempt, handle_of(opened))) return status_of(error);
  }
}

}  // namespace

fs_status status_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return fs_status{fs_outcome::absent, error};
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return fs_status{fs_outcome::taken, error};
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_INVALID_OWNER:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_NOT_SAME_DEVICE:
    case ERROR_WRITE_PROTECT:
    case ERROR_INVALID_NAME:
    case ERROR_CANT_RESOLVE_FILENAME:  // too many links
    case ERROR_CANT_ACCESS_FILE:       // a reparse point this system cannot follow
      return refusal(error, nullptr);
    default:
      return fs_status{fs_outcome::failed, error};
  }
}

fs_status last_error_status() { return status_of(GetLastError()); }
fs_status result_of(BOOL succeeded) { return succeeded ? fs_status{} : last_error_status(); }

bool path_in(const fs_folder& folder, const std::string& name, std::wstring& path) {
  return windows_path(folder.path + "\\" + name, path);
}

std::wstring final_name(HANDLE file) {
  std::wstring path(LONGEST_PATH + 1, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(file, &path[0], LONGEST_PATH + 1,
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  path.resize(length <= LONGEST_PATH ? length : 0);
  return path;
}

fs_status open_folder(const std::string& name, fs_folder& folder, std::string& leaf) {
  std::wstring path, full;
  if (!windows_path(name, path)) return not_a_name();
  if (names_a_stream(path)) return refusal(ERROR_INVALID_NAME, "a colon names a stream");
  const fs_status s = resolve(path, full);
  if (!ok(s)) return s;
  const std::u16string units(full.begin(), full.end());
  const size_t cut = units.find_last_of(u'\\');
  if (cut == std::u16string::npos || cut + 1 == units.size()) return not_a_name();
  folder.path = utf8_from_utf16(units.substr(0, cut));
  leaf = utf8_from_utf16(units.substr(cut + 1));
  return fs_status{};
}

// Opened as it is, not through a link; a reparse point of another kind again
// through its filter, which serves its contents.
fs_status open_existing(const fs_folder& folder, const std::string& leaf, fs_file& file) {
  std::wstring path;
  if (!path_in(folder, leaf, path)) return not_a_name();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // A folder, which CreateFileW refuses as access denied, is said as on the
  // input side: ERROR_DIRECTORY_NOT_SUPPORTED.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return refusal(336, nullptr);
  }
  bool filtered = false;
  fs_status s = open_checked(path, FILE_FLAG_OPEN_REPARSE_POINT, file, filtered);
  if (ok(s) && filtered) {
    close_file(file);
    s = open_checked(path, FILE_ATTRIBUTE_NORMAL, file, filtered);
  }
  return s;
}

fs_status identify(const fs_file& file, fs_identity& id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle_of(file), &info)) return last_error_status();
  id.device = info.dwVolumeSerialNumber;
  id.index = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  return fs_status{};
}

fs_status identify_name(const fs_folder& folder, const std::string& name, fs_identity& id) {
  std::wstring path;
  if (!path_in(folder, name, path)) return not_a_name();
  fs_file file = file_of(open_to_look(path, FILE_FLAG_OPEN_REPARSE_POINT));
  const fs_status s = file.handle == -1 ? last_error_status() : identify(file, id);
  close_file(file);
  return s;
}

// Creating the new file asked of the folder all that a rename asks.
fs_status may_replace(const fs_folder&, const fs_file&) { return fs_status{}; }
uint64_t process_id() { return GetCurrentProcessId(); }

// Asks for what the run does with it: write, read back, give rules, rename.
// The mark is set at creation where the system can lift it, else just after;
// where it cannot be set, the file is still removed by name.
fs_status create_named(const fs_folder& folder, const std::string& name, bool private_file,
                       fs_file& file) {
  std::wstring path;
  if (!path_in(folder, name, path)) return not_a_name();
  private_access access;
  if (private_file && !fill_private_access(access)) return last_error_status();
  file = file_of(CreateFileW(
      path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER,
      FILE_SHARE_READ | FILE_SHARE_DELETE, private_file ? &access.attributes : nullptr, CREATE_NEW,
      FILE_ATTRIBUTE_NORMAL | (mark_from_creation ? FILE_FLAG_DELETE_ON_CLOSE : 0), nullptr));
  if (file.handle == -1) return last_error_status();
  // Marking again tells whether the mark can be lifted. Where it cannot, this
  // file goes as it closes; the caller's next name is marked once created.
  if (!mark_for_deletion(handle_of(file), true) && mark_from_creation) {
    mark_from_creation = false;
    close_file(file);
    return fs_status{fs_outcome::taken, 0};
  }
  return fs_status{};
}

void keep_file(const fs_file& file, bool keep) {
  mark_for_deletion(handle_of(file), !keep);
  unmarked = keep ? handle_of(file) : nullptr;
}

void close_file(fs_file& file) {
  if (file.handle == -1) return;
  if (handle_of(file) == unmarked) unmarked = nullptr;
  CloseHandle(handle_of(file));
  file.handle = -1;
}

fs_status remove_name(const fs_folder& folder, const std::string& name) {
  std::wstring path;
  return path_in(folder, name, path) ? result_of(DeleteFileW(path.c_str())) : not_a_name();
}

// Windows always has this rename: a refusal here says that the name may not
// be given, not that the call is lacking, and no other way is to be taken.
fs_status rename_if_free(const fs_folder& folder, const std::string& from, const fs_file& opened,
                         const std::string& to) {
  fs_status s = rename_in(folder, from, opened, to, false);
  if (s.outcome == fs_outcome::refused) s.outcome = fs_outcome::failed;
  return s;
}
fs_status rename_over(const fs_folder& folder, const std::string& from, const fs_file& opened,
                      const std::string& to) {
  return rename_in(folder, from, opened, to, true);
}

// Windows has no unnamed files (so none to copy a picture from), nor a call
// that swaps two names; and as rename_if_free is never lacking, no second
// name is ever asked for.
fs_status create_unnamed(const fs_folder&, bool, fs_file&) {
  return refusal(ERROR_NOT_SUPPORTED, "Windows has no files without a name");
}
fs_status link_unnamed(const fs_file&, const fs_folder&, const std::string&) {
  return refusal(ERROR_NOT_SUPPORTED, "Windows has no files without a name");
}
fs_status copy_bytes(const fs_file&, const fs_file&, uint64_t) {
  return refusal(ERROR_NOT_SUPPORTED, "Windows has no files without a name");
}
fs_status link_name(const fs_folder&, const std::string&, const std::string&) {
  return refusal(ERROR_NOT_SUPPORTED, "not asked for on Windows");
}
fs_status exchange_names(const fs_folder&, const std::string&, const std::string&) {
  return refusal(ERROR_NOT_SUPPORTED, "Windows cannot swap two names in one step");
}
