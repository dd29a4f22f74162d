// The file-system primitives of os/file_system.h on Windows that deal in
// names and handles: the output name as the system resolves it, the
// existing file, new files marked for deletion until they are kept, renames,
// removals and closing; and what Windows' errors mean. Every name is UTF-16 through windows_path,
// so that long paths work. file_contents_windows.cpp holds the primitives that deal in a file's
// contents, access_rules_windows.cpp its rules.
#include "os/file_system_windows.h"

#include <windows.h>

#include <string>
#include <vector>

#include "os/access_rules_windows.h"
#include "os/file_system.h"
#include "os/path_windows.h"
#include "os/utf16.h"

namespace {

// Another process may hold a file for a moment (a virus scanner, an
// indexer, another run replacing the same file): retried for about 2 s.
constexpr int BUSY_ATTEMPTS = 100;
constexpr DWORD BUSY_RETRY_MS = 20;
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What checking, and perhaps writing in place, needs of an existing output.
// Asking to write the data is what asks whether the user may write it.
constexpr DWORD EXISTING_ACCESS =
    FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
// What the run does with a new file: write it, read it back, give it rules,
// rename it (a created file gets what its creator asks for).
constexpr DWORD NEW_FILE_ACCESS =
    GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER;
// FileDispositionInfoEx and two of its flags (Windows 10, version 1607), which
// older headers leave out. Only this call clears the deletion mark that
// FILE_FLAG_DELETE_ON_CLOSE sets when a file is created.
constexpr auto DISPOSITION_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD DISPOSITION_DELETE = 0x1;    // FILE_DISPOSITION_FLAG_DELETE
constexpr DWORD DISPOSITION_ON_CLOSE = 0x8;  // FILE_DISPOSITION_FLAG_ON_CLOSE
struct disposition_ex {
  DWORD flags;
};

// How this process marks its new files for deletion: as they are created,
// until the first one shows that the system cannot lift such a mark again;
// from then on just after. All of a run's new files are made in one folder,
// so the first tells for the rest.
bool mark_from_creation = true;

// ERROR_DIRECTORY_NOT_SUPPORTED: a folder where a file is wanted, said as on
// the input side.
constexpr DWORD DIRECTORY_NOT_SUPPORTED = 336;

bool ok(const fs_status& s) { return s.outcome == fs_outcome::done; }

fs_status refusal(DWORD code, const char* reason) {
  return fs_status{fs_outcome::refused, code, reason};
}

fs_status not_a_name() { return refusal(ERROR_INVALID_NAME, "the name is not text"); }

std::string text_of(const std::wstring& path) {
  return utf8_from_utf16(std::u16string(path.begin(), path.end()));
}

// The UTF-16 path of `name` in `folder`; false when it is no text.
bool path_in(const fs_folder& folder, const std::string& name, std::wstring& path) {
  return windows_path(folder.path + "\\" + name, path);
}

// The full name of the open `file` as the system resolved it, links
// followed; empty when the system cannot say.
std::wstring final_name(HANDLE file) {
  constexpr DWORD FLAGS = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  const DWORD needed = GetFinalPathNameByHandleW(file, nullptr, 0, FLAGS);
  if (needed == 0) return L"";
  std::wstring path(needed, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(file, &path[0], needed, FLAGS);
  path.resize(length == 0 || length >= needed ? 0 : length);
  return path;
}

// `path` made absolute; empty on failure, with the last error saying why.
std::wstring absolute(const std::wstring& path) {
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return L"";
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), needed, &full[0], nullptr);
  full.resize(length == 0 || length >= needed ? 0 : length);
  return full;
}

// The full name of what `path` names: an existing file (or folder) as the
// system names it, links followed, otherwise `path` made absolute. absent:
// a folder on the way is missing. refused: a link that leads nowhere, a
// link whose file the system cannot name.
fs_status resolve(const std::wstring& path, std::wstring& full) {
  const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    full = final_name(file);
    CloseHandle(file);
    if (!full.empty()) return fs_status{};
    // No final name: the name itself will do, where no link stands there.
    const DWORD own = GetFileAttributesW(path.c_str());
    if (own == INVALID_FILE_ATTRIBUTES) return last_error_status();
    if ((own & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return refusal(0, "the system cannot name the file the link leads to");
    }
  } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
    return last_error_status();
  } else if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return refusal(0, "the link leads nowhere");  // the name holds something none can open
  }
  full = absolute(path);
  return full.empty() ? last_error_status() : fs_status{};
}

// Checks the open existing output: a file on a disk, no folder, device or
// link, not read-only (which the write access does not show to every user).
// `filtered`: a reparse point of another kind (a cloud or deduplicated
// file), whose contents its filter serves.
fs_status check_regular(HANDLE file, bool& filtered) {
  if (GetFileType(file) != FILE_TYPE_DISK) return refusal(0, "not a file on a disk");
  FILE_ATTRIBUTE_TAG_INFO info;
  if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info, sizeof info)) {
    return last_error_status();
  }
  if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return refusal(DIRECTORY_NOT_SUPPORTED, nullptr);
  if ((info.FileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) return refusal(0, "not a regular file");
  filtered = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (filtered && IsReparseTagNameSurrogate(info.ReparseTag)) return refusal(0, "a link");
  if ((info.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return refusal(0, "the file is read-only");
  }
  return fs_status{};
}

// Marks the open new `file` to be deleted when its last handle closes,
// however the process ends, or lifts the mark: the one set at its creation
// where `from_creation`, otherwise the one set after. False where the system
// or the file system has no such mark.
bool mark_for_deletion(HANDLE file, bool from_creation, bool deleted) {
  if (from_creation) {
    disposition_ex disposition = {DISPOSITION_ON_CLOSE | (deleted ? DISPOSITION_DELETE : 0)};
    return SetFileInformationByHandle(file, DISPOSITION_INFO_EX, &disposition, sizeof disposition);
  }
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = deleted ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

// The new file whose deletion mark keep_file lifted, for a rename through
// it that waits to set the mark again meanwhile; null when none.
HANDLE unmarked = nullptr;

// Whether a call that failed with `error` may succeed if tried again
// shortly: another process holds the file (`denied_too`: or is why Windows
// denies the call, as it does a rename over a file open elsewhere).
bool busy(DWORD error, bool denied_too) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         (denied_too && error == ERROR_ACCESS_DENIED);
}

// Waits a moment before a busy call through `file` is tried again. The new
// file whose mark keep_file lifted for that call is marked again meanwhile,
// so that a run ended while it waits leaves nothing.
void wait_a_moment(HANDLE file) {
  const bool marked = file != nullptr && file == unmarked;
  if (marked) mark_for_deletion(file, mark_from_creation, true);
  Sleep(BUSY_RETRY_MS);
  if (marked) mark_for_deletion(file, mark_from_creation, false);
}

// Opens `path` as open_existing does, without following a link (`as_link`)
// or through the filter a reparse point of another kind has (cloud and
// deduplicated files); retried while another process holds it.
fs_status open_for_writing(const std::wstring& path, bool as_link, fs_file& file) {
  const DWORD flags = as_link ? FILE_FLAG_OPEN_REPARSE_POINT : FILE_ATTRIBUTE_NORMAL;
  for (int attempt = 1;; ++attempt) {
    const HANDLE opened = CreateFileW(path.c_str(), EXISTING_ACCESS, SHARE_ALL, nullptr,
                                      OPEN_EXISTING, flags, nullptr);
    if (opened != INVALID_HANDLE_VALUE) {
      file.handle = reinterpret_cast<intptr_t>(opened);
      return fs_status{};
    }
    const DWORD error = GetLastError();
    if (!busy(error, false) || attempt == BUSY_ATTEMPTS) return status_of(error);
    wait_a_moment(nullptr);
  }
}

// Renames `from` to `to` in `folder`, through `opened` where it is open,
// replacing what `to` holds only where `replace`; retried while the name's
// file is held (or, when replacing, while Windows denies it, as it does
// while another process has that file open).
fs_status rename_in(const fs_folder& folder, const std::string& from, const fs_file& opened,
                    const std::string& to, bool replace) {
  std::wstring source, target;
  if (!path_in(folder, from, source) || !path_in(folder, to, target)) return not_a_name();
  // A full name, which the system resolves as any other; the vector's
  // elements past the first hold the rest of it.
  const size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
  std::vector<FILE_RENAME_INFO> request((bytes + sizeof(FILE_RENAME_INFO) - 1) /
                                        sizeof(FILE_RENAME_INFO));
  request[0].ReplaceIfExists = replace ? TRUE : FALSE;
  request[0].RootDirectory = nullptr;
  request[0].FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  target.copy(request[0].FileName, target.size());
  const DWORD size = static_cast<DWORD>(request.size() * sizeof(FILE_RENAME_INFO));
  for (int attempt = 1;; ++attempt) {
    const bool moved =
        opened.handle != -1
            ? SetFileInformationByHandle(handle_of(opened), FileRenameInfo, request.data(), size)
            : MoveFileExW(source.c_str(), target.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (moved) return fs_status{};
    const DWORD error = GetLastError();
    if (!busy(error, replace) || attempt == BUSY_ATTEMPTS) return status_of(error);
    wait_a_moment(handle_of(opened));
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

bool keeps_no_rules(DWORD error) {
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

// ------------------------------------------------------------ the output name

fs_status open_folder(const std::string& name, fs_folder& folder, std::string& leaf) {
  std::wstring path;
  if (!windows_path(name, path)) return not_a_name();
  if (names_a_stream(path)) return refusal(ERROR_INVALID_NAME, "a colon names a stream");
  std::wstring full;
  const fs_status s = resolve(path, full);
  if (!ok(s)) return s;
  const size_t cut = full.find_last_of(L'\\');
  if (cut == std::wstring::npos || cut + 1 == full.size()) return not_a_name();
  folder.path = text_of(full.substr(0, cut));
  leaf = text_of(full.substr(cut + 1));
  return fs_status{};
}

// A reparse point that is no link is opened again through its filter.
fs_status open_existing(const fs_folder& folder, const std::string& leaf, fs_file& file) {
  std::wstring path;
  if (!path_in(folder, leaf, path)) return not_a_name();
  bool filtered = false;
  fs_status s = open_for_writing(path, true, file);
  // A folder cannot be opened so: said as on the input side.
  const DWORD attributes = ok(s) ? 0 : GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return refusal(DIRECTORY_NOT_SUPPORTED, nullptr);
  }
  if (ok(s)) s = check_regular(handle_of(file), filtered);
  if (ok(s) && filtered) {
    close_file(file);
    s = open_for_writing(path, false, file);
    if (ok(s)) s = check_regular(handle_of(file), filtered);
  }
  if (!ok(s)) close_file(file);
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
  const HANDLE opened =
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return last_error_status();
  fs_file file;
  file.handle = reinterpret_cast<intptr_t>(opened);
  const fs_status s = identify(file, id);
  close_file(file);
  return s;
}

// Windows asks nothing of a folder for a rename but what creating the new
// file there asked already; owners and rules go with give_rules.
fs_status may_replace(const fs_folder&, const fs_file&) { return fs_status{}; }

// ------------------------------------------------------------- the new file

fs_status create_unnamed(const fs_folder&, bool, fs_file&) {
  return refusal(ERROR_NOT_SUPPORTED, "Windows has no files without a name");
}

uint64_t process_id() { return GetCurrentProcessId(); }

// The mark is set as the file is created where the system can lift it again
// before the rename (Windows 10, version 1607, on file systems that support
// it); elsewhere just after. Where the mark cannot be set at all, the
// interruption handler and abandon_output still remove the file by name.
fs_status create_named(const fs_folder& folder, const std::string& name, bool private_file,
                       fs_file& file) {
  std::wstring path;
  if (!path_in(folder, name, path)) return not_a_name();
  private_access access;
  if (private_file && !fill_private_access(access)) return last_error_status();
  const bool from_creation = mark_from_creation;
  const HANDLE created =
      CreateFileW(path.c_str(), NEW_FILE_ACCESS, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  private_file ? &access.attributes : nullptr, CREATE_NEW,
                  FILE_ATTRIBUTE_NORMAL | (from_creation ? FILE_FLAG_DELETE_ON_CLOSE : 0), nullptr);
  if (created == INVALID_HANDLE_VALUE) return last_error_status();
  file.handle = reinterpret_cast<intptr_t>(created);
  // Setting the mark again says whether it can be lifted. Where it cannot,
  // this file goes as it is closed, holding its name until then: the caller
  // tries another name, and that file is marked once created.
  if (!mark_for_deletion(created, from_creation, true) && from_creation) {
    mark_from_creation = false;
    close_file(file);
    return fs_status{fs_outcome::taken, 0};
  }
  return fs_status{};
}

void keep_file(const fs_file& file, bool keep) {
  mark_for_deletion(handle_of(file), mark_from_creation, !keep);
  unmarked = keep ? handle_of(file) : nullptr;
}

void close_file(fs_file& file) {
  if (file.handle == -1) return;
  if (handle_of(file) == unmarked) unmarked = nullptr;
  CloseHandle(handle_of(file));
  file.handle = -1;
}

// ------------------------------------------------------------------ names

fs_status link_unnamed(const fs_file&, const fs_folder&, const std::string&) {
  return refusal(ERROR_NOT_SUPPORTED, "Windows has no files without a name");
}

fs_status rename_if_free(const fs_folder& folder, const std::string& from, const fs_file& opened,
                         const std::string& to) {
  return rename_in(folder, from, opened, to, false);
}

fs_status link_name(const fs_folder& folder, const std::string& from, const std::string& to) {
  std::wstring source, target;
  if (!path_in(folder, from, source) || !path_in(folder, to, target)) return not_a_name();
  return CreateHardLinkW(target.c_str(), source.c_str(), nullptr) ? fs_status{}
                                                                  : last_error_status();
}

fs_status rename_over(const fs_folder& folder, const std::string& from, const fs_file& opened,
                      const std::string& to) {
  return rename_in(folder, from, opened, to, true);
}

fs_status exchange_names(const fs_folder&, const std::string&, const std::string&) {
  return refusal(ERROR_NOT_SUPPORTED, "Windows cannot swap two names in one step");
}

fs_status remove_name(const fs_folder& folder, const std::string& name) {
  std::wstring path;
  if (!path_in(folder, name, path)) return not_a_name();
  return DeleteFileW(path.c_str()) ? fs_status{} : last_error_status();
}
