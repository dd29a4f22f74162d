// What the system lets a run do with an existing output and its folder on
// POSIX systems, found out before anything is written, all through
// descriptors already open: opening the file, the kernel's rule for files
// in shared sticky folders, whether a rename may replace it, whether names
// made in the folder can be removed, and what a name holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/file_system_posix.h"
#ifdef VANDREL_LINUX_CALLS
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace {

const char* const NOT_REGULAR = "not a regular file";

fs_status described(int fd, struct stat& info) {
  int result;
  while (interrupted(result = fstat(fd, &info))) {
  }
  return posix_answer(result);
}

// The level of the system's protected-regular setting that decides whether
// group-writable sticky folders count too: 2 where the system says so, 1
// (world-writable ones only) otherwise, and where it cannot be read.
int protected_regular_level() {
#ifdef VANDREL_LINUX_CALLS
  const int fd = open("/proc/sys/fs/protected_regular", O_RDONLY | O_CLOEXEC);
  char level = '1';
  if (fd >= 0) {
    if (read(fd, &level, 1) != 1) level = '1';
    close(fd);
  }
  return level == '2' ? 2 : 1;
#else
  return 1;
#endif
}

// Refused where the kernel's protected-regular rule forbids this process to
// write the regular file `file` found in `folder`: the folder is sticky and
// world-writable (or only group-writable, where the system's own setting is
// 2) and the file belongs to neither this user nor the folder's owner.
// Applied to every user, root included, whatever the setting says here.
fs_status protected_regular(int folder, const struct stat& file) {
  struct stat where;
  const fs_status s = described(folder, where);
  if (s.outcome != fs_outcome::done) return s;
  const mode_t shared =
      protected_regular_level() == 2 ? (S_IWOTH | S_IWGRP) : static_cast<mode_t>(S_IWOTH);
  const uid_t user = geteuid();
  const bool guarded = (where.st_mode & S_ISVTX) && (where.st_mode & shared) &&
                       file.st_uid != user && file.st_uid != where.st_uid;
  return guarded ? fs_status{fs_outcome::refused, EACCES,
                             "a file someone else put in a folder others may write"}
                 : s;
}

#ifdef VANDREL_LINUX_CALLS
// Whether this process may rename a file over `file` in `folder`: in a
// sticky folder only the file's owner, the folder's owner or root may.
bool may_rename_over(const struct stat& folder, const struct stat& file) {
  const uid_t user = geteuid();
  return !(folder.st_mode & S_ISVTX) || user == 0 || file.st_uid == user || folder.st_uid == user;
}

// What statx says of the open file `fd` (`mask`); false when it cannot.
bool describe(int fd, unsigned mask, struct statx& info) {
  return statx(fd, "", AT_EMPTY_PATH, mask, &info) == 0 && (info.stx_mask & mask) == mask;
}

// The id of the mount the open file `fd` lies on: from statx, or else from
// a file handle; 0 when neither tells (kernels before 5.8, emulators that
// pass statx on but not that field, file systems without handles).
uint64_t mount_id(int fd) {
  struct statx info;
  if (describe(fd, STATX_MNT_ID, info) && info.stx_mnt_id != 0) return info.stx_mnt_id;
  alignas(struct file_handle) unsigned char storage[sizeof(struct file_handle) + MAX_HANDLE_SZ];
  struct file_handle* handle = reinterpret_cast<struct file_handle*>(storage);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int id = 0;
  return name_to_handle_at(fd, "", handle, &id, AT_EMPTY_PATH) == 0 && id > 0
             ? static_cast<uint64_t>(id)
             : 0;
}

// Whether `file` lies on the same mount as `folder`: the same device and the
// same mount id, which tells a file bind-mounted from the same file system
// apart; where the ids cannot be told, the devices decide.
bool same_mount(int folder, int file, const struct stat& folder_info,
                const struct stat& file_info) {
  if (folder_info.st_dev != file_info.st_dev) return false;
  const uint64_t folder_mount = mount_id(folder);
  const uint64_t file_mount = mount_id(file);
  return folder_mount == 0 || file_mount == 0 || folder_mount == file_mount;
}
#endif

}  // namespace

fs_status append_only(int folder) {
  static const fs_status APPEND_ONLY{fs_outcome::refused, EPERM, "an append-only folder"};
#ifdef VANDREL_LINUX_CALLS
  // statx reads the flag through a descriptor that only names the folder;
  // where the file system does not say it there, the folder's flags do.
  struct statx info;
  if (describe(folder, 0, info) && (info.stx_attributes_mask & STATX_ATTR_APPEND)) {
    return (info.stx_attributes & STATX_ATTR_APPEND) != 0 ? APPEND_ONLY : fs_status{};
  }
  int readable;
  while (interrupted(readable = openat(folder, ".", O_RDONLY | O_DIRECTORY))) {
  }
  int flags = 0;
  int result = readable;
  if (readable >= 0) {
    while (interrupted(result = ioctl(readable, FS_IOC_GETFLAGS, &flags))) {
    }
  }
  const fs_status s = posix_answer(result, {EINVAL});
  if (readable >= 0) close(readable);
  if (s.outcome == fs_outcome::refused) return fs_status{};  // it cannot be known
  return s.outcome == fs_outcome::done && (flags & FS_APPEND_FL) != 0 ? APPEND_ONLY : s;
#elif defined(UF_APPEND) && defined(SF_APPEND)
  struct stat info;
  const fs_status s = described(folder, info);
  if (s.outcome != fs_outcome::done) return s;
  return (info.st_flags & (UF_APPEND | SF_APPEND)) != 0 ? APPEND_ONLY : s;
#else
  static_cast<void>(folder);
  return fs_status{};
#endif
}

fs_status open_existing(const fs_folder& folder, const std::string& leaf, fs_file& file) {
  const int in = descriptor(folder.handle);
  struct stat entry;
  int result;
  while (interrupted(result = fstatat(in, leaf.c_str(), &entry, AT_SYMLINK_NOFOLLOW))) {
  }
  if (result != 0) return posix_answer(-1);
  if (S_ISDIR(entry.st_mode)) return {fs_outcome::refused, EISDIR};
  if (!S_ISREG(entry.st_mode)) return {fs_outcome::refused, 0, NOT_REGULAR};
  // The name may change hands meanwhile (another run may put its own picture
  // there, which is just as good): what was opened is checked again.
  int fd;
  while (interrupted(
      fd = openat(in, leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC))) {
  }
  if (fd < 0 && errno == ELOOP) return {fs_outcome::refused, 0, NOT_REGULAR};
  if (fd < 0) return posix_answer(-1);
  struct stat opened;
  fs_status s = described(fd, opened);
  if (s.outcome == fs_outcome::done && !S_ISREG(opened.st_mode)) {
    s = {fs_outcome::refused, 0, NOT_REGULAR};
  }
  if (s.outcome == fs_outcome::done) s = protected_regular(in, opened);
  if (s.outcome == fs_outcome::done) {
    file.handle = fd;
  } else {
    close(fd);
  }
  return s;
}

fs_status identify(const fs_file& file, fs_identity& id) {
  struct stat info = {};
  const fs_status s = described(descriptor(file.handle), info);
  id = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  return s;
}

fs_status identify_name(const fs_folder& folder, const std::string& name, fs_identity& id) {
  struct stat info = {};
  int result;
  while (interrupted(
      result = fstatat(descriptor(folder.handle), name.c_str(), &info, AT_SYMLINK_NOFOLLOW))) {
  }
  id = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  return posix_answer(result);
}

fs_status may_replace(const fs_folder& folder, const fs_file& file) {
#ifdef VANDREL_LINUX_CALLS
  const int in = descriptor(folder.handle);
  const int fd = descriptor(file.handle);
  struct stat folder_info;
  struct stat file_info;
  fs_status s = described(in, folder_info);
  if (s.outcome == fs_outcome::done) s = described(fd, file_info);
  if (s.outcome != fs_outcome::done) return s;
  if (!may_rename_over(folder_info, file_info)) {
    return {fs_outcome::refused, EPERM, "another user's file in a sticky folder"};
  }
  s = append_only(in);
  if (s.outcome != fs_outcome::done) return s;
  if (!same_mount(in, fd, folder_info, file_info)) {
    return {fs_outcome::refused, EXDEV, "a file mounted at its name"};
  }
  return s;
#else
  // The access control lists and attributes other systems give files are
  // not read here, so a new file could not carry them.
  static_cast<void>(folder);
  static_cast<void>(file);
  return {fs_outcome::refused, ENOTSUP};
#endif
}
