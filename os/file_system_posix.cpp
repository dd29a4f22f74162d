// The file-system primitives on POSIX systems: new files, their contents,
// and names in the output's folder.
#include "os/file_system_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

// What a system without the call answers.
constexpr fs_status LACKING{fs_outcome::refused, ENOSYS};

// The name /proc gives this process's open file `fd`.
void proc_name(int fd, char (&name)[40]) {
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
}

// Where the file system cannot reserve: whether its free space beyond the
// room the file holds already takes `length` bytes.
fs_status room_seen_free(int fd, uint64_t length) {
  struct stat info;
  struct statvfs disk;
  fs_status s = described(fd, info);
  int result = 0;
  if (done(s))
    while (interrupted(result = fstatvfs(fd, &disk))) continue;
  if (!done(s) || result != 0) return done(s) ? posix_answer(result) : s;
  const uint64_t held = static_cast<uint64_t>(info.st_blocks) * 512;
  const uint64_t needed = length > held ? length - held : 0;
  const bool fits = needed <= static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
  return fits ? s : fs_status{fs_outcome::failed, ENOSPC};
}

// Renames `from` to `to` in `folder` with renameat2's `flags` where the
// system has it (Linux), a plain rename for no flags elsewhere; EINVAL and
// the like say that the file system lacks the flag, EBUSY that a file is
// mounted at the name, which no rename replaces.
fs_status rename_in(const fs_folder& folder, const std::string& from, const std::string& to,
                    unsigned flags) {
  const int in = descriptor(folder.handle);
  int result;
#ifdef VANDREL_LINUX_CALLS
  while (interrupted(result = renameat2(in, from.c_str(), in, to.c_str(), flags))) continue;
#else
  if (flags != 0) return LACKING;
  while (interrupted(result = renameat(in, from.c_str(), in, to.c_str()))) continue;
#endif
  return posix_answer(result, {EBUSY, EINVAL, EOPNOTSUPP, ENOTSUP, ENOSYS});
}

}  // namespace

fs_status posix_answer(long result, std::initializer_list<int> refused_too) {
  if (result != -1) return fs_status{};
  const int error = errno;
  const auto code = static_cast<uint32_t>(error);
  for (int refused : refused_too) {
    if (error == refused) return {fs_outcome::refused, code};
  }
  switch (error) {
    case ENOENT:
      return {fs_outcome::absent, code};
    case EEXIST:
      return {fs_outcome::taken, code};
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
      return {fs_outcome::refused, code};
    default:
      return {fs_outcome::failed, code};
  }
}

fs_status described(int fd, struct stat& info) {
  int result;
  while (interrupted(result = fstat(fd, &info))) continue;
  return posix_answer(result);
}

uint64_t process_id() { return static_cast<uint64_t>(getpid()); }

fs_status create_unnamed([[maybe_unused]] const fs_folder& folder,
                         [[maybe_unused]] bool private_file, [[maybe_unused]] fs_file& file) {
#ifdef VANDREL_LINUX_CALLS
  // Readable too, so that its picture can be copied to a named file where
  // the system refuses to name it. A kernel without such files opens the
  // folder itself (EISDIR).
  const int in = descriptor(folder.handle);
  int fd;
  while (
      interrupted(fd = openat(in, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, private_file ? 0600 : 0666)))
    continue;
  if (fd < 0) return posix_answer(fd, {EISDIR, EINVAL});
  // Where the process may not link it directly (an ordinary user, root of a
  // user namespace), only /proc can name it later: /proc must lead to it.
  char self[40];
  proc_name(fd, self);
  struct stat through_proc;
  struct stat open_file;
  int result;
  while (interrupted(result = stat(self, &through_proc))) continue;
  fs_status s = posix_answer(result, {ENOENT});
  if (done(s)) s = described(fd, open_file);
  if (done(s) &&
      (through_proc.st_dev != open_file.st_dev || through_proc.st_ino != open_file.st_ino)) {
    s = {fs_outcome::refused, ENOENT};
  }
  if (done(s)) file.handle = fd;
  if (!done(s)) close(fd);
  return s;
#else
  return LACKING;
#endif
}

fs_status create_named(const fs_folder& folder, const std::string& name, bool private_file,
                       fs_file& file) {
  const int in = descriptor(folder.handle);
  const fs_status s = append_only(in);
  if (!done(s)) return s;
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC;
  int fd;
  while (interrupted(fd = openat(in, name.c_str(), flags, private_file ? 0600 : 0666))) continue;
  if (fd >= 0) file.handle = fd;
  return posix_answer(fd);
}

void keep_file(const fs_file&, bool) {}

fs_status write_bytes(const fs_file& file, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    ssize_t written;
    while (interrupted(written = write(descriptor(file.handle), bytes, count))) continue;
    if (written <= 0)
      return written < 0 ? posix_answer(written) : fs_status{fs_outcome::failed, EIO};
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return fs_status{};
}

fs_status copy_bytes(const fs_file& from, const fs_file& to, uint64_t length) {
  uint8_t buffer[1 << 16];
  fs_status s;
  for (uint64_t at = 0; at < length && done(s);) {
    const auto wanted = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, length - at));
    ssize_t got;
    while (interrupted(got = pread(descriptor(from.handle), buffer, wanted, off_t(at)))) continue;
    if (got <= 0) return got < 0 ? posix_answer(got) : fs_status{fs_outcome::failed, EIO};
    s = write_bytes(to, buffer, static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
  }
  return s;
}

fs_status flush_file(const fs_file& file) {
  int result;
#ifdef VANDREL_LINUX_CALLS
  // The data, and the length that reaches it.
  while (interrupted(result = fdatasync(descriptor(file.handle)))) continue;
#else
  while (interrupted(result = fsync(descriptor(file.handle)))) continue;
#endif
  return posix_answer(result);
}

fs_status cut_file(const fs_file& file, uint64_t length) {
  const int fd = descriptor(file.handle);
  int result;
  while (interrupted(result = ftruncate(fd, static_cast<off_t>(length)))) continue;
  const fs_status s = posix_answer(result);
  struct stat info;
  if (s.outcome != fs_outcome::refused || !done(described(fd, info))) return s;
  return static_cast<uint64_t>(info.st_size) == length ? fs_status{} : s;
}

fs_status reserve_room(const fs_file& file, uint64_t length) {
  // The file-size limit (ulimit -f), which file systems do not all apply
  // to a reservation.
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      length > static_cast<uint64_t>(limit.rlim_cur)) {
    return {fs_outcome::failed, EFBIG};
  }
  const int fd = descriptor(file.handle);
  int result = 0;
#ifdef VANDREL_LINUX_CALLS
  if (length > 0)
    while (interrupted(result = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(length)))) continue;
#elif defined(__APPLE__)
  result = -1;  // no posix_fallocate
  errno = ENOTSUP;
#else
  if (length > 0) {
    do {
      errno = posix_fallocate(fd, 0, static_cast<off_t>(length));
      result = errno == 0 ? 0 : -1;
    } while (interrupted(result));
  }
#endif
  const fs_status s = posix_answer(result, {EINVAL});  // EINVAL: some file systems' "cannot"
  return s.outcome == fs_outcome::refused ? room_seen_free(fd, length) : s;
}

fs_status lock_file(const fs_file& file) {
  int result;
  while (interrupted(result = flock(descriptor(file.handle), LOCK_EX))) continue;
  return posix_answer(result, {ENOLCK});
}

void close_file(fs_file& file) {
  if (file.handle >= 0) close(descriptor(file.handle));
  file.handle = -1;
}

fs_status link_unnamed([[maybe_unused]] const fs_file& file,
                       [[maybe_unused]] const fs_folder& folder,
                       [[maybe_unused]] const std::string& to) {
#ifdef VANDREL_LINUX_CALLS
  const int fd = descriptor(file.handle);
  const int in = descriptor(folder.handle);
  int result;
  while (interrupted(result = linkat(fd, "", in, to.c_str(), AT_EMPTY_PATH))) continue;
  // ENOENT: this process may not link it directly; /proc may.
  if (result == 0 || (errno != ENOENT && errno != EPERM && errno != EACCES)) {
    return posix_answer(result);
  }
  char self[40];
  proc_name(fd, self);
  while (interrupted(result = linkat(AT_FDCWD, self, in, to.c_str(), AT_SYMLINK_FOLLOW))) continue;
  return posix_answer(result, {ENOENT});
#else
  return LACKING;
#endif
}

fs_status rename_if_free(const fs_folder& folder, const std::string& from, const fs_file&,
                         const std::string& to) {
#ifdef RENAME_NOREPLACE
  return rename_in(folder, from, to, RENAME_NOREPLACE);
#else
  return LACKING;
#endif
}

fs_status link_name(const fs_folder& folder, const std::string& from, const std::string& to) {
  const int in = descriptor(folder.handle);
  int result;
  while (interrupted(result = linkat(in, from.c_str(), in, to.c_str(), 0))) continue;
  return posix_answer(result, {EMLINK});
}

fs_status rename_over(const fs_folder& folder, const std::string& from, const fs_file&,
                      const std::string& to) {
  return rename_in(folder, from, to, 0);
}

fs_status exchange_names(const fs_folder& folder, const std::string& a, const std::string& b) {
#ifdef RENAME_EXCHANGE
  return rename_in(folder, a, b, RENAME_EXCHANGE);
#else
  return LACKING;
#endif
}

fs_status remove_name(const fs_folder& folder, const std::string& name) {
  int result;
  while (interrupted(result = unlinkat(descriptor(folder.handle), name.c_str(), 0))) continue;
  return posix_answer(result);
}
