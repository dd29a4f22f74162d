// What the system lets a run do with an existing output and its folder on
// POSIX systems, found out before anything is written, through descriptors
// already open: the file opened and checked, what a name holds, whether a
// rename may replace the file, whether the folder is append-only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/file_system_posix.h"
#ifdef VANDREL_LINUX_CALLS
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace {

constexpr fs_status NOT_REGULAR{fs_outcome::refused, 0, "not a regular file"};

// The kernel's protected-regular rule, for every user, root included,
// whatever the system's setting: refused for a file neither this user's nor
// the folder owner's in a sticky folder that everyone may write, or a group
// too where the system's setting is 2.
fs_status protected_regular(int folder, const struct stat& file) {
  struct stat where;
  const fs_status s = described(folder, where);
  char level = '1';
#ifdef VANDREL_LINUX_CALLS
  const int setting = open("/proc/sys/fs/protected_regular", O_RDONLY | O_CLOEXEC);
  if (setting >= 0 && read(setting, &level, 1) != 1) level = '1';
  if (setting >= 0) close(setting);
#endif
  const mode_t shared = level == '2' ? (S_IWOTH | S_IWGRP) : static_cast<mode_t>(S_IWOTH);
  const bool guarded = done(s) && (where.st_mode & S_ISVTX) && (where.st_mode & shared) &&
                       file.st_uid != geteuid() && file.st_uid != where.st_uid;
  return guarded ? fs_status{fs_outcome::refused, EACCES,
                             "a file someone else put in a folder others may write"}
                 : s;
}

#ifdef VANDREL_LINUX_CALLS
bool describe(int fd, unsigned mask, struct statx& info) {
  return statx(fd, "", AT_EMPTY_PATH, mask, &info) == 0 && (info.stx_mask & mask) == mask;
}

// The id of the mount the open file `fd` lies on, from statx or else a file
// handle; 0 where neither tells (old kernels, emulators that pass statx on
// without that field, file systems without handles).
uint64_t mount_id(int fd) {
  struct statx info;
  if (describe(fd, STATX_MNT_ID, info) && info.stx_mnt_id != 0) return info.stx_mnt_id;
  alignas(struct file_handle) unsigned char storage[sizeof(struct file_handle) + MAX_HANDLE_SZ];
  auto* handle = reinterpret_cast<struct file_handle*>(storage);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int id = 0;
  return name_to_handle_at(fd, "", handle, &id, AT_EMPTY_PATH) == 0 && id > 0 ? id : 0;
}
#endif

}  // namespace

fs_status append_only(int folder) {
  constexpr fs_status APPEND_ONLY{fs_outcome::refused, EPERM, "an append-only folder"};
#ifdef VANDREL_LINUX_CALLS
  // statx reads the flag through a descriptor that only names the folder;
  // where the file system does not say it there, the folder's flags do.
  struct statx info;
  if (describe(folder, 0, info) && (info.stx_attributes_mask & STATX_ATTR_APPEND)) {
    return (info.stx_attributes & STATX_ATTR_APPEND) != 0 ? APPEND_ONLY : fs_status{};
  }
  int readable;
  while (interrupted(readable = openat(folder, ".", O_RDONLY | O_DIRECTORY))) continue;
  int flags = 0;
  int result = readable;
  if (readable >= 0) {
    while (interrupted(result = ioctl(readable, FS_IOC_GETFLAGS, &flags))) continue;
    close(readable);
  }
  const fs_status s = posix_answer(result, {EINVAL});
  if (s.outcome == fs_outcome::refused) return fs_status{};  // it cannot be known
  return done(s) && (flags & FS_APPEND_FL) != 0 ? APPEND_ONLY : s;
#elif defined(UF_APPEND) && defined(SF_APPEND)
  struct stat info;
  const fs_status s = described(folder, info);
  return done(s) && (info.st_flags & (UF_APPEND | SF_APPEND)) != 0 ? APPEND_ONLY : s;
#else
  return fs_status{};
#endif
}

fs_status open_existing(const fs_folder& folder, const std::string& leaf, fs_file& file) {
  const int in = descriptor(folder.handle);
  struct stat entry;
  int result;
  while (interrupted(result = fstatat(in, leaf.c_str(), &entry, AT_SYMLINK_NOFOLLOW))) continue;
  if (result != 0) return posix_answer(result);
  if (S_ISDIR(entry.st_mode)) return {fs_outcome::refused, EISDIR};
  if (!S_ISREG(entry.st_mode)) return NOT_REGULAR;
  // The name may change hands meanwhile (another run may put its own picture
  // there, which is just as good): what was opened is checked again.
  const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd;
  while (interrupted(fd = openat(in, leaf.c_str(), flags))) continue;
  if (fd < 0) return errno == ELOOP ? NOT_REGULAR : posix_answer(fd);
  fs_status s = described(fd, entry);
  if (done(s) && !S_ISREG(entry.st_mode)) s = NOT_REGULAR;
  if (done(s)) s = protected_regular(in, entry);
  if (done(s)) file.handle = fd;
  if (!done(s)) close(fd);
  return s;
}

fs_status identify(const fs_file& file, fs_identity& id) {
  struct stat info = {};
  const fs_status s = described(descriptor(file.handle), info);
  id = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  return s;
}

fs_status identify_name(const fs_folder& folder, const std::string& name, fs_identity& id) {
  const int in = descriptor(folder.handle);
  struct stat info = {};
  int result;
  while (interrupted(result = fstatat(in, name.c_str(), &info, AT_SYMLINK_NOFOLLOW))) continue;
  id = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  return posix_answer(result);
}

fs_status may_replace([[maybe_unused]] const fs_folder& folder,
                      [[maybe_unused]] const fs_file& file) {
#ifdef VANDREL_LINUX_CALLS
  const int in = descriptor(folder.handle);
  const int fd = descriptor(file.handle);
  struct stat where;
  struct stat info;
  fs_status s = described(in, where);
  if (done(s)) s = described(fd, info);
  if (!done(s)) return s;
  // In a sticky folder only the file's owner, the folder's owner or root
  // may rename over a file.
  const uid_t user = geteuid();
  if ((where.st_mode & S_ISVTX) && user != 0 && info.st_uid != user && where.st_uid != user) {
    return {fs_outcome::refused, EPERM, "another user's file in a sticky folder"};
  }
  s = append_only(in);
  // A file bind-mounted at the name, from the same file system too, cannot
  // be renamed over: another device, or another mount id where they tell.
  const uint64_t folder_mount = mount_id(in);
  const uint64_t file_mount = folder_mount == 0 ? 0 : mount_id(fd);
  const bool same_mount = where.st_dev == info.st_dev &&
                          (folder_mount == 0 || file_mount == 0 || folder_mount == file_mount);
  return done(s) && !same_mount
             ? fs_status{fs_outcome::refused, EXDEV, "a file mounted at its name"}
             : s;
#else
  // Other systems' access control lists and attributes are not read here,
  // so a new file could not carry them.
  return {fs_outcome::refused, ENOTSUP};
#endif
}
