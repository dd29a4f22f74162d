// The file-system primitives of os/file_system.h on Windows that deal in an
// open file's contents: writing, copying, flushing, its length, the room it
// needs and its lock.
#include <windows.h>

#include "os/file_system.h"
#include "os/file_system_windows.h"

namespace {

// WriteFile and ReadFile take a 32-bit count.
constexpr size_t MOST_AT_ONCE = size_t{1} << 30;

bool ok(const fs_status& s) { return s.outcome == fs_outcome::done; }

// The file's length and the room it holds on its disk.
bool file_sizes(HANDLE file, FILE_STANDARD_INFO& sizes) {
  return GetFileInformationByHandleEx(file, FileStandardInfo, &sizes, sizeof sizes) != 0;
}

// The full name of the folder holding the open `file`, with a final
// backslash, as GetDiskFreeSpaceExW takes it; empty when the system cannot
// say, with the last error saying why.
std::wstring folder_of(HANDLE file) {
  constexpr DWORD FLAGS = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  const DWORD needed = GetFinalPathNameByHandleW(file, nullptr, 0, FLAGS);
  if (needed == 0) return L"";
  std::wstring path(needed, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(file, &path[0], needed, FLAGS);
  if (length == 0 || length >= needed) return L"";
  path.resize(length);
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

// The free space this user may take on the file's volume (quotas counted)
// and the room the file holds already.
fs_status room_seen_free(const fs_file& file, uint64_t length) {
  FILE_STANDARD_INFO sizes;
  ULARGE_INTEGER free_to_user;
  const std::wstring folder = folder_of(handle_of(file));
  if (folder.empty() || !file_sizes(handle_of(file), sizes) ||
      !GetDiskFreeSpaceExW(folder.c_str(), &free_to_user, nullptr, nullptr)) {
    const fs_status s = last_error_status();
    return fs_status{fs_outcome::refused, s.code, "the free space cannot be told"};
  }
  const uint64_t held = static_cast<uint64_t>(sizes.AllocationSize.QuadPart);
  if (length <= held || length - held <= free_to_user.QuadPart) return fs_status{};
  return fs_status{fs_outcome::failed, ERROR_DISK_FULL};
}

}  // namespace

fs_status write_bytes(const fs_file& file, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    DWORD done = 0;
    const DWORD ask = static_cast<DWORD>(count < MOST_AT_ONCE ? count : MOST_AT_ONCE);
    if (!WriteFile(handle_of(file), bytes, ask, &done, nullptr)) return last_error_status();
    if (done == 0) return fs_status{fs_outcome::failed, 0, "nothing was written"};
    bytes += done;
    count -= done;
  }
  return fs_status{};
}

// Reads `from` at its offsets, whatever its position.
fs_status copy_bytes(const fs_file& from, const fs_file& to, uint64_t length) {
  static uint8_t buffer[1 << 16];  // one run copies one file at a time
  for (uint64_t offset = 0; offset < length;) {
    const uint64_t left = length - offset;
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD ask = static_cast<DWORD>(left < sizeof buffer ? left : sizeof buffer);
    if (!ReadFile(handle_of(from), buffer, ask, &got, &at)) return last_error_status();
    if (got == 0) return fs_status{fs_outcome::failed, 0, "the file ended early"};
    const fs_status s = write_bytes(to, buffer, got);
    if (!ok(s)) return s;
    offset += got;
  }
  return fs_status{};
}

fs_status flush_file(const fs_file& file) {
  return FlushFileBuffers(handle_of(file)) ? fs_status{} : last_error_status();
}

// Sets the end of the file without moving the position writes go to.
fs_status cut_file(const fs_file& file, uint64_t length) {
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  return SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end)
             ? fs_status{}
             : last_error_status();
}

// The file's allocation size is raised to `length`, which the file system
// gives in whole clusters before it answers. It cannot be set below the
// file's end without cutting the file: for a file longer than `length` that
// holds less room than that (sparse, compressed), and where the system has
// no such call (Wine), the free space is looked at instead.
fs_status reserve_room(const fs_file& file, uint64_t length) {
  FILE_STANDARD_INFO sizes;
  if (!file_sizes(handle_of(file), sizes)) return last_error_status();
  if (static_cast<uint64_t>(sizes.AllocationSize.QuadPart) >= length) return fs_status{};
  if (static_cast<uint64_t>(sizes.EndOfFile.QuadPart) > length) return room_seen_free(file, length);
  FILE_ALLOCATION_INFO room;
  room.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
  if (SetFileInformationByHandle(handle_of(file), FileAllocationInfo, &room, sizeof room)) {
    return fs_status{};
  }
  const fs_status s = last_error_status();
  return s.outcome == fs_outcome::refused ? room_seen_free(file, length) : s;
}

// Waits while another process holds a lock on any part of the file.
fs_status lock_file(const fs_file& file) {
  OVERLAPPED whole_file = {};
  return LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole_file)
             ? fs_status{}
             : last_error_status();
}
