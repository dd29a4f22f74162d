// The file-system primitives on POSIX systems: new files, their contents,
// and names in the output's folder. Every call the system may interrupt
// before it does anything (EINTR) is made again, but close.
#include "os/file_system_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

// A refused answer, for the systems that lack a call.
constexpr fs_status LACKING{fs_outcome::refused, ENOSYS};

// Whether the failure `error` of a call that has a variant some systems or
// file systems lack (a flag, a mode) says that it is lacking here.
bool lacking(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

fs_status lacking_or_failure(int result) {
  if (result == 0) return fs_status{};
  return lacking(errno) ? fs_status{fs_outcome::refused, static_cast<uint32_t>(errno)}
                        : posix_failure(errno);
}

// An open file's descriptor in `file`; what errno says when `fd` is -1.
fs_status opened(int fd, fs_file& file) {
  if (fd < 0) return posix_failure(errno);
  file.handle = fd;
  return fs_status{};
}

#ifdef VANDREL_LINUX_CALLS
// The name /proc gives the open file `fd` of this process.
void proc_name(int fd, char (&name)[40]) {
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
}

// Whether the unnamed file `fd` can be named through /proc, the way a
// process that may not link it directly names it: refused where /proc is
// not there or leads elsewhere (another pid namespace's).
fs_status reachable_through_proc(int fd) {
  char self[40];
  proc_name(fd, self);
  struct stat through_proc;
  struct stat open_file;
  int result;
  RETRY_EINTR(result, stat(self, &through_proc));
  if (result != 0 && errno == ENOENT) return {fs_outcome::refused, ENOENT};
  if (result == 0) RETRY_EINTR(result, fstat(fd, &open_file));
  if (result != 0) return posix_failure(errno);
  const bool same =
      through_proc.st_dev == open_file.st_dev && through_proc.st_ino == open_file.st_ino;
  return same ? fs_status{} : fs_status{fs_outcome::refused, ENOENT};
}
#endif

// Whether the file-size limit (ulimit -f) allows a file of `length` bytes;
// file systems do not all apply it to a reservation.
fs_status size_allowed(uint64_t length) {
  struct rlimit limit;
  const bool allowed = getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
                       length <= static_cast<uint64_t>(limit.rlim_cur);
  return allowed ? fs_status{} : fs_status{fs_outcome::failed, EFBIG};
}

}  // namespace

fs_status posix_failure(int error) {
  switch (error) {
    case ENOENT:
      return {fs_outcome::absent, ENOENT};
    case EEXIST:
      return {fs_outcome::taken, EEXIST};
    case EPERM:
    case EACCES:
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case ENOSYS:
    case ENOTTY:
    case EXDEV:
    case EROFS:
      return {fs_outcome::refused, static_cast<uint32_t>(error)};
    default:
      return {fs_outcome::failed, static_cast<uint32_t>(error)};
  }
}

uint64_t process_id() { return static_cast<uint64_t>(getpid()); }

fs_status create_unnamed(const fs_folder& folder, bool private_file, fs_file& file) {
#ifdef VANDREL_LINUX_CALLS
  // Readable too, so that its picture can be copied to a named file where
  // the system refuses to name it.
  int fd;
  RETRY_EINTR(fd, openat(descriptor(folder.handle), ".", O_TMPFILE | O_RDWR | O_CLOEXEC,
                         private_file ? 0600 : 0666));
  // A kernel without such files opens the folder itself (EISDIR).
  if (fd < 0 && (lacking(errno) || errno == EISDIR)) return {fs_outcome::refused, ENOTSUP};
  if (fd < 0) return posix_failure(errno);
  // Where the process may not link it directly (an ordinary user, root of a
  // user namespace), only /proc names it.
  const fs_status reachable = reachable_through_proc(fd);
  if (reachable.outcome != fs_outcome::done) {
    close(fd);
    return reachable;
  }
  file.handle = fd;
  return reachable;
#else
  static_cast<void>(folder);
  static_cast<void>(private_file);
  static_cast<void>(file);
  return LACKING;
#endif
}

fs_status create_named(const fs_folder& folder, const std::string& name, bool private_file,
                       fs_file& file) {
  int fd;
  RETRY_EINTR(fd, openat(descriptor(folder.handle), name.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, private_file ? 0600 : 0666));
  return opened(fd, file);
}

void keep_file(const fs_file&, bool) {}

fs_status write_bytes(const fs_file& file, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    const ssize_t done = write(descriptor(file.handle), bytes, count);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return posix_failure(errno);
    if (done == 0) return {fs_outcome::failed, EIO};
    bytes += done;
    count -= static_cast<size_t>(done);
  }
  return fs_status{};
}

fs_status copy_bytes(const fs_file& from, const fs_file& to, uint64_t length) {
  char buffer[1 << 16];
  for (uint64_t at = 0; at < length;) {
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, length - at));
    const ssize_t got = pread(descriptor(from.handle), buffer, wanted, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return posix_failure(errno);
    if (got == 0) return {fs_outcome::failed, EIO};
    const fs_status s =
        write_bytes(to, reinterpret_cast<uint8_t*>(buffer), static_cast<size_t>(got));
    if (s.outcome != fs_outcome::done) return s;
    at += static_cast<uint64_t>(got);
  }
  return fs_status{};
}

fs_status flush_file(const fs_file& file) {
  int result;
  do {
#ifdef VANDREL_LINUX_CALLS
    result = fdatasync(descriptor(file.handle));  // the data, and the length that reaches it
#else
    result = fsync(descriptor(file.handle));
#endif
  } while (result != 0 && errno == EINTR);
  return posix_result(result);
}

fs_status file_size(const fs_file& file, uint64_t& size) {
  struct stat info;
  int result;
  RETRY_EINTR(result, fstat(descriptor(file.handle), &info));
  if (result == 0) size = static_cast<uint64_t>(info.st_size);
  return posix_result(result);
}

fs_status cut_file(const fs_file& file, uint64_t length) {
  int result;
  RETRY_EINTR(result, ftruncate(descriptor(file.handle), static_cast<off_t>(length)));
  return posix_result(result);
}

fs_status reserve_room(const fs_file& file, uint64_t length) {
  fs_status s = size_allowed(length);
  if (length == 0 || s.outcome != fs_outcome::done) return s;
  int result;
  do {
#ifdef VANDREL_LINUX_CALLS
    result = fallocate(descriptor(file.handle), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
#elif defined(__APPLE__)
    result = -1;  // no posix_fallocate
    errno = ENOTSUP;
#else
    // Some file systems answer EINVAL for "cannot".
    errno = posix_fallocate(descriptor(file.handle), 0, static_cast<off_t>(length));
    result = errno == 0 ? 0 : -1;
#endif
  } while (result != 0 && errno == EINTR);
  return lacking_or_failure(result);
}

fs_status check_room(const fs_file& file, uint64_t length) {
  const fs_status s = size_allowed(length);
  if (s.outcome != fs_outcome::done) return s;
  const int fd = descriptor(file.handle);
  struct stat info;
  struct statvfs disk;
  int result;
  RETRY_EINTR(result, fstat(fd, &info));
  if (result == 0) RETRY_EINTR(result, fstatvfs(fd, &disk));
  if (result != 0) return posix_failure(errno);
  const uint64_t held = static_cast<uint64_t>(info.st_blocks) * 512;
  const uint64_t needed = length > held ? length - held : 0;
  const bool fits = needed <= static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
  return fits ? fs_status{} : fs_status{fs_outcome::failed, ENOSPC};
}

fs_status lock_file(const fs_file& file) {
  int result;
  RETRY_EINTR(result, flock(descriptor(file.handle), LOCK_EX));
  if (result != 0 && errno == ENOLCK) return {fs_outcome::refused, ENOLCK};
  return posix_result(result);
}

void close_file(fs_file& file) {
  if (file.handle >= 0) close(descriptor(file.handle));
  file.handle = -1;
}

fs_status link_unnamed(const fs_file& file, const fs_folder& folder, const std::string& to) {
#ifdef VANDREL_LINUX_CALLS
  const int fd = descriptor(file.handle);
  const int in = descriptor(folder.handle);
  int result;
  RETRY_EINTR(result, linkat(fd, "", in, to.c_str(), AT_EMPTY_PATH));
  // ENOENT: this process may not link it directly; /proc may.
  if (result == 0 || (errno != ENOENT && errno != EPERM && errno != EACCES)) {
    return posix_result(result);
  }
  char self[40];
  proc_name(fd, self);
  RETRY_EINTR(result, linkat(AT_FDCWD, self, in, to.c_str(), AT_SYMLINK_FOLLOW));
  if (result != 0 && errno == ENOENT) return {fs_outcome::refused, ENOENT};
  return posix_result(result);
#else
  static_cast<void>(file);
  static_cast<void>(folder);
  static_cast<void>(to);
  return LACKING;
#endif
}

fs_status rename_if_free(const fs_folder& folder, const std::string& from, const fs_file&,
                         const std::string& to) {
#if defined(VANDREL_LINUX_CALLS) && defined(RENAME_NOREPLACE)
  const int in = descriptor(folder.handle);
  int result;
  RETRY_EINTR(result, renameat2(in, from.c_str(), in, to.c_str(), RENAME_NOREPLACE));
  if (result != 0 && errno == EEXIST) return posix_failure(EEXIST);
  return lacking_or_failure(result);
#else
  static_cast<void>(folder);
  static_cast<void>(from);
  static_cast<void>(to);
  return LACKING;
#endif
}

fs_status link_name(const fs_folder& folder, const std::string& from, const std::string& to) {
  const int in = descriptor(folder.handle);
  int result;
  RETRY_EINTR(result, linkat(in, from.c_str(), in, to.c_str(), 0));
  if (result != 0 && errno == EMLINK) return {fs_outcome::refused, EMLINK};
  return posix_result(result);
}

fs_status rename_over(const fs_folder& folder, const std::string& from, const fs_file&,
                      const std::string& to) {
  const int in = descriptor(folder.handle);
  int result;
  RETRY_EINTR(result, renameat(in, from.c_str(), in, to.c_str()));
  // EBUSY: a file mounted at the name, which no rename replaces.
  if (result != 0 && errno == EBUSY) return {fs_outcome::refused, EBUSY};
  return posix_result(result);
}

fs_status exchange_names(const fs_folder& folder, const std::string& a, const std::string& b) {
#if defined(VANDREL_LINUX_CALLS) && defined(RENAME_EXCHANGE)
  const int in = descriptor(folder.handle);
  int result;
  RETRY_EINTR(result, renameat2(in, a.c_str(), in, b.c_str(), RENAME_EXCHANGE));
  if (result != 0 && errno == EBUSY) return {fs_outcome::refused, EBUSY};
  return lacking_or_failure(result);
#else
  static_cast<void>(folder);
  static_cast<void>(a);
  static_cast<void>(b);
  return LACKING;
#endif
}

fs_status remove_name(const fs_folder& folder, const std::string& name) {
  int result;
  RETRY_EINTR(result, unlinkat(descriptor(folder.handle), name.c_str(), 0));
  return posix_result(result);
}
