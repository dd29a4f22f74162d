// The primitives of os/file_system.h on Windows that deal in an open file's
// contents: writing, copying, flushing, its length, its room and its lock.
#include <algorithm>

#include "os/file_system_windows.h"

// At most 1 GiB a call: WriteFile takes a 32-bit count.
fs_status write_bytes(const fs_file& file, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    DWORD done = 0;
    const DWORD ask = static_cast<DWORD>(count < (1u << 30) ? count : 1u << 30);
    if (!WriteFile(handle_of(file), bytes, ask, &done, nullptr)) return last_error_status();
    if (done == 0) return fs_status{fs_outcome::failed, 0, "nothing was written"};
    bytes += done;
    count -= done;
  }
  return fs_status{};
}

fs_status flush_file(const fs_file& file) { return result_of(FlushFileBuffers(handle_of(file))); }

// Setting the end of the file leaves the write position where it is.
fs_status cut_file(const fs_file& file, uint64_t length) {
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  return result_of(
      SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end));
}

// The allocation, raised to `length`, is given in whole clusters before the
// call answers. It cannot be set below the file's end without a cut: for a
// longer file holding less room (sparse, compressed), and where the call is
// refused (Wine), the free space this user may take (quotas counted) is seen.
fs_status reserve_room(const fs_file& file, uint64_t length) {
  FILE_STANDARD_INFO sizes;
  if (!GetFileInformationByHandleEx(handle_of(file), FileStandardInfo, &sizes, sizeof sizes)) {
    return last_error_status();
  }
  const uint64_t held = static_cast<uint64_t>(sizes.AllocationSize.QuadPart);
  if (held >= length) return fs_status{};
  FILE_ALLOCATION_INFO room;
  room.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
  if (sizes.EndOfFile.QuadPart <= room.AllocationSize.QuadPart) {
    const fs_status s = result_of(
        SetFileInformationByHandle(handle_of(file), FileAllocationInfo, &room, sizeof room));
    if (s.outcome != fs_outcome::refused) return s;
  }
  std::wstring folder = final_name(handle_of(file));
  folder.resize(folder.find_last_of(L'\\') + 1);  // with the final backslash the call takes
  ULARGE_INTEGER free_to_user;
  if (folder.empty() || !GetDiskFreeSpaceExW(folder.c_str(), &free_to_user, nullptr, nullptr)) {
    return fs_status{fs_outcome::refused, GetLastError(), "the free space cannot be told"};
  }
  if (length - held > free_to_user.QuadPart) return fs_status{fs_outcome::failed, ERROR_DISK_FULL};
  return fs_status{};
}

// Waits while another process holds a lock on any part of the file.
fs_status lock_file(const fs_file& file) {
  OVERLAPPED whole_file = {};
  return result_of(
      LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole_file));
}
