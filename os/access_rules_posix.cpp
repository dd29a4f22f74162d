// A file's access rules on POSIX systems, read from one open file and given
// to another, descriptor to descriptor, so that nothing is looked up by name
// in between: owner and group, permission bits, and on Linux the access
// control list, other extended attributes and the flags chattr sets.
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
const fs_status NOT_EXACT{fs_outcome::refused, EPERM};

bool done(const fs_status& s) { return s.outcome == fs_outcome::done; }

fs_status described(int fd, struct stat& info) {
  int result;
  RETRY_EINTR(result, fstat(fd, &info));
  return posix_result(result);
}

// What a refused change of owner or mode means: where the file already
// shows what was asked (`shown`), a file system that keeps no owners or
// modes (FAT, some FUSE file systems), which refuses even that, has done it.
fs_status unless_shown(int result, bool shown) {
  if (result == 0) return fs_status{};
  const fs_status s = posix_failure(errno);
  return s.outcome == fs_outcome::refused && shown ? fs_status{} : s;
}

// Gives `fd` the owner `user` and group `group` (-1: unchanged).
fs_status give_owner(int fd, uid_t user, gid_t group) {
  int result;
  RETRY_EINTR(result, fchown(fd, user, group));
  struct stat now;
  const bool shown = result != 0 && done(described(fd, now)) && now.st_uid == user &&
                     (group == static_cast<gid_t>(-1) || now.st_gid == group);
  return unless_shown(result, shown);
}

// Gives `fd` the permission bits `mode`, as give_owner gives an owner.
fs_status give_mode(int fd, mode_t mode) {
  int result;
  RETRY_EINTR(result, fchmod(fd, mode));
  struct stat now;
  const bool shown =
      result != 0 && done(described(fd, now)) && (now.st_mode & ALL_PERMISSION_BITS) == mode;
  return unless_shown(result, shown);
}

#ifdef VANDREL_LINUX_CALLS
// The flags chattr shows that are given to the new file: no undeletion, no
// dump, no access times, synchronous writes, compression or none, data
// journalling, no tail merging, no copy on write, secure deletion. Whoever
// owns a file may set these. Append-only and immutable files cannot be
// opened for writing; the rest the file system sets itself.
constexpr int KEPT_FLAGS = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                           FS_NOATIME_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL |
                           FS_NOCOMP_FL;
constexpr int UNWRITABLE_FLAGS = FS_APPEND_FL | FS_IMMUTABLE_FL;

// The chattr flags of `fd`; none on a file system that has none.
fs_status file_flags(int fd, int& flags) {
  flags = 0;
  int result;
  RETRY_EINTR(result, ioctl(fd, FS_IOC_GETFLAGS, &flags));
  const bool none =
      result != 0 && (errno == EINVAL || posix_failure(errno).outcome == fs_outcome::refused);
  return none ? fs_status{} : posix_result(result);
}

// Gives `to` the kept flags of `from`, and takes off those `from` lacks.
fs_status give_flags(int from, int to) {
  int theirs = 0;
  int ours = 0;
  fs_status s = file_flags(from, theirs);
  if (done(s)) s = file_flags(to, ours);
  if (!done(s) || (theirs & UNWRITABLE_FLAGS)) return done(s) ? NOT_EXACT : s;
  if ((ours & KEPT_FLAGS) == (theirs & KEPT_FLAGS)) return s;
  int wanted = (ours & ~KEPT_FLAGS) | (theirs & KEPT_FLAGS);
  int result;
  RETRY_EINTR(result, ioctl(to, FS_IOC_SETFLAGS, &wanted));
  s = posix_result(result);
  if (done(s)) s = file_flags(to, ours);
  return done(s) && (ours & KEPT_FLAGS) != (theirs & KEPT_FLAGS) ? NOT_EXACT : s;
}

// The names (`name` null) or the value of the attribute `name` of `fd`,
// each name ending in a zero byte. A file system without extended
// attributes lists none.
fs_status attribute(int fd, const char* name, std::vector<char>& value) {
  for (;;) {
    ssize_t size;
    RETRY_EINTR(size, name ? fgetxattr(fd, name, nullptr, 0) : flistxattr(fd, nullptr, 0));
    if (size > 0) {
      value.resize(static_cast<size_t>(size));
      RETRY_EINTR(size, name ? fgetxattr(fd, name, value.data(), value.size())
                             : flistxattr(fd, value.data(), value.size()));
    }
    if (size >= 0) {
      value.resize(static_cast<size_t>(size));
      return fs_status{};
    }
    if (errno == ERANGE) continue;  // it grew meanwhile
    value.clear();
    return name == nullptr && errno == ENOTSUP ? fs_status{} : posix_failure(errno);
  }
}

bool listed(const std::vector<char>& names, const char* name) {
  for (size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
    if (std::strcmp(&names[at], name) == 0) return true;
  }
  return false;
}

// Labels the system sets on every new file itself (security.selinux and the
// like): copied where allowed, never removed.
bool system_label(const char* name) { return std::strncmp(name, "security.", 9) == 0; }

// Gives `to` the extended attributes of `from`, its access control list
// (system.posix_acl_access) among them, and removes those `from` lacks.
fs_status give_attributes(int from, int to) {
  std::vector<char> theirs;
  std::vector<char> ours;
  fs_status s = attribute(from, nullptr, theirs);
  if (done(s)) s = attribute(to, nullptr, ours);
  std::vector<char> value;
  for (size_t at = 0; done(s) && at < theirs.size(); at += std::strlen(&theirs[at]) + 1) {
    const char* name = &theirs[at];
    s = attribute(from, name, value);
    if (s.code == ENODATA) {  // removed meanwhile
      s = fs_status{};
      continue;
    }
    int result = 0;
    if (done(s)) RETRY_EINTR(result, fsetxattr(to, name, value.data(), value.size(), 0));
    if (result != 0) s = posix_failure(errno);
    if (s.outcome == fs_outcome::refused && system_label(name)) s = fs_status{};
  }
  for (size_t at = 0; done(s) && at < ours.size(); at += std::strlen(&ours[at]) + 1) {
    const char* name = &ours[at];
    if (listed(theirs, name) || system_label(name)) continue;
    int result;
    RETRY_EINTR(result, fremovexattr(to, name));
    if (result != 0 && errno != ENODATA) s = posix_failure(errno);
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
  if (done(s)) s = give_owner(to, theirs.st_uid, theirs.st_gid);
  // The permission bits last: they set the access control list's mask again
  // as it was, and changing the owner clears the set-ID bits.
  const mode_t mode = theirs.st_mode & ALL_PERMISSION_BITS;
  if (done(s)) s = give_attributes(from, to);
  if (done(s)) s = give_flags(from, to);
  if (done(s)) s = give_mode(to, mode);
  struct stat ours = {};
  if (done(s)) s = described(to, ours);
  const bool exact = ours.st_uid == theirs.st_uid && ours.st_gid == theirs.st_gid &&
                     (ours.st_mode & ALL_PERMISSION_BITS) == mode;
  return done(s) && !exact ? NOT_EXACT : s;
}

fs_status make_private(const fs_file& file) {
  const int fd = descriptor(file.handle);
  fs_status s = give_owner(fd, geteuid(), static_cast<gid_t>(-1));
#ifdef VANDREL_LINUX_CALLS
  int result = 0;
  if (done(s)) RETRY_EINTR(result, fremovexattr(fd, "system.posix_acl_access"));
  if (result != 0 && errno != ENODATA && errno != ENOTSUP) s = posix_failure(errno);
#endif
  // A file system that keeps no modes (FAT) shows every file alike: the new
  // file, which shows the old file's mode already, is then no more open.
  if (done(s)) s = give_mode(fd, 0600);
  if (s.outcome == fs_outcome::refused && (s.code == ENOSYS || s.code == EOPNOTSUPP)) {
    s = fs_status{};
  }
  return s;
}
