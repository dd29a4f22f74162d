// A file's access rules on POSIX systems, read from one open file and given
// to another, descriptor to descriptor: owner and group, permission bits,
// and on Linux the access control list, other extended attributes and the
// flags chattr sets.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "os/file_system_posix.h"
#ifdef VANDREL_LINUX_CALLS
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

namespace {

constexpr mode_t ALL_PERMISSION_BITS = 07777;
constexpr fs_status NOT_EXACT{fs_outcome::refused, EPERM};

// Gives `fd` the owner `user` and group `group` (-1: unchanged) and, with
// `mode` below 010000, those permission bits. A file system that keeps no
// owners or modes (FAT, some FUSE ones) refuses even what the file shows
// already, which is then as good as given.
fs_status give(int fd, uid_t user, gid_t group, mode_t mode) {
  int result;
  if (mode > ALL_PERMISSION_BITS) {
    while (interrupted(result = fchown(fd, user, group))) continue;
  } else {
    while (interrupted(result = fchmod(fd, mode))) continue;
  }
  const fs_status s = posix_answer(result);
  struct stat now;
  if (s.outcome != fs_outcome::refused || !done(described(fd, now))) return s;
  const bool shown = mode > ALL_PERMISSION_BITS
                         ? now.st_uid == user && (group == gid_t(-1) || now.st_gid == group)
                         : (now.st_mode & ALL_PERMISSION_BITS) == mode;
  return shown ? fs_status{} : s;
}

#ifdef VANDREL_LINUX_CALLS
// The chattr flags any owner may set, given to the new file: no undeletion,
// no dump, no access times, synchronous writes, compression or none, data
// journalling, no tail merging, no copy on write, secure deletion. An
// append-only or immutable file cannot be replaced so; the file system sets
// the rest itself.
constexpr int KEPT_FLAGS = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                           FS_NOATIME_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL |
                           FS_NOCOMP_FL;

// The chattr flags of `fd`; none where the file system has none.
fs_status file_flags(int fd, int& flags) {
  flags = 0;
  int result;
  while (interrupted(result = ioctl(fd, FS_IOC_GETFLAGS, &flags))) continue;
  const fs_status s = posix_answer(result, {EINVAL});
  return s.outcome == fs_outcome::refused ? fs_status{} : s;
}

fs_status give_flags(int from, int to) {
  int theirs = 0;
  int ours = 0;
  fs_status s = file_flags(from, theirs);
  if (done(s)) s = file_flags(to, ours);
  if (done(s) && (theirs & (FS_APPEND_FL | FS_IMMUTABLE_FL))) return NOT_EXACT;
  if (!done(s) || (ours & KEPT_FLAGS) == (theirs & KEPT_FLAGS)) return s;
  int wanted = (ours & ~KEPT_FLAGS) | (theirs & KEPT_FLAGS);
  int result;
  while (interrupted(result = ioctl(to, FS_IOC_SETFLAGS, &wanted))) continue;
  s = posix_answer(result);
  if (done(s)) s = file_flags(to, ours);
  return done(s) && (ours & KEPT_FLAGS) != (theirs & KEPT_FLAGS) ? NOT_EXACT : s;
}

// The names (`name` null), each ending in a zero byte, or the value of the
// extended attribute `name` of `fd`; no names where the file system has no
// such attributes.
fs_status attribute(int fd, const char* name, std::vector<char>& value) {
  ssize_t size = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {  // asked again while it grows meanwhile
    while (interrupted(size = name ? fgetxattr(fd, name, nullptr, 0) : flistxattr(fd, nullptr, 0)))
      continue;
    value.resize(size > 0 ? static_cast<size_t>(size) : 0);
    if (size <= 0) break;
    while (interrupted(size = name ? fgetxattr(fd, name, value.data(), value.size())
                                   : flistxattr(fd, value.data(), value.size())))
      continue;
    if (size >= 0 || errno != ERANGE) break;
  }
  const int error = errno;
  value.resize(size > 0 ? static_cast<size_t>(size) : 0);
  errno = error;
  return name == nullptr && size < 0 && error == ENOTSUP ? fs_status{} : posix_answer(size);
}

// Gives `to` the extended attributes of `from`, its access control list
// (system.posix_acl_access) among them, and removes those `from` lacks.
// The labels the system sets on every new file (security.*) are given
// where allowed, never removed.
fs_status give_attributes(int from, int to) {
  std::vector<char> theirs;
  std::vector<char> ours;
  std::vector<char> value;
  fs_status s = attribute(from, nullptr, theirs);
  if (done(s)) s = attribute(to, nullptr, ours);
  for (size_t at = 0; done(s) && at < theirs.size(); at += std::strlen(&theirs[at]) + 1) {
    const char* name = &theirs[at];
    s = attribute(from, name, value);
    int result = 0;
    if (done(s)) {
      while (interrupted(result = fsetxattr(to, name, value.data(), value.size(), 0))) continue;
      s = posix_answer(result);
    }
    const bool label = std::strncmp(name, "security.", 9) == 0;
    if (s.code == ENODATA || (s.outcome == fs_outcome::refused && label)) s = fs_status{};
  }
  for (size_t at = 0; done(s) && at < ours.size(); at += std::strlen(&ours[at]) + 1) {
    const char* name = &ours[at];
    bool kept = std::strncmp(name, "security.", 9) == 0;
    for (size_t of = 0; of < theirs.size(); of += std::strlen(&theirs[of]) + 1) {
      kept = kept || std::strcmp(&theirs[of], name) == 0;
    }
    int result = 0;
    if (!kept)
      while (interrupted(result = fremovexattr(to, name))) continue;
    if (result != 0 && errno != ENODATA) s = posix_answer(result);
  }
  return s;
}
#else
fs_status give_attributes(int, int) { return fs_status{}; }
fs_status give_flags(int, int) { return fs_status{}; }
#endif

}  // namespace

fs_status give_rules(const fs_file& from_file, const fs_file& to_file) {
  const int from = descriptor(from_file.handle);
  const int to = descriptor(to_file.handle);
  struct stat theirs = {};
  fs_status s = described(from, theirs);
  if (done(s)) s = give(to, theirs.st_uid, theirs.st_gid, ~mode_t{0});
  // The permission bits last: they set the access control list's mask again
  // as it was, and changing the owner clears the set-ID bits.
  const mode_t mode = theirs.st_mode & ALL_PERMISSION_BITS;
  if (done(s)) s = give_attributes(from, to);
  if (done(s)) s = give_flags(from, to);
  if (done(s)) s = give(to, 0, 0, mode);
  struct stat ours = {};
  if (done(s)) s = described(to, ours);
  const bool exact = ours.st_uid == theirs.st_uid && ours.st_gid == theirs.st_gid &&
                     (ours.st_mode & ALL_PERMISSION_BITS) == mode;
  return done(s) && !exact ? NOT_EXACT : s;
}

fs_status make_private(const fs_file& file) {
  const int fd = descriptor(file.handle);
  fs_status s = give(fd, geteuid(), gid_t(-1), ~mode_t{0});
#ifdef VANDREL_LINUX_CALLS
  int result = 0;
  if (done(s))
    while (interrupted(result = fremovexattr(fd, "system.posix_acl_access"))) continue;
  if (result != 0 && errno != ENODATA && errno != ENOTSUP) s = posix_answer(result);
#endif
  // A file system that keeps no modes (FAT) shows every file alike: the new
  // file, which shows the old file's mode already, is then no more open.
  if (done(s)) s = give(fd, 0, 0, 0600);
  const bool keeps_none = s.code == ENOSYS || s.code == EOPNOTSUPP;
  return s.outcome == fs_outcome::refused && keeps_none ? fs_status{} : s;
}
