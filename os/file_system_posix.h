// What the POSIX files behind file_system.h share: whether Linux's own calls
// are there, descriptors in handles, calls the system interrupts, and what
// an error number means.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>

#include "os/file_system.h"

// Linux's own calls (unnamed files, swapping names, file flags, mount ids,
// reserving room, extended attributes); other POSIX systems answer refused
// where a primitive needs one of them.
#if defined(__linux__)
#define VANDREL_LINUX_CALLS 1
#endif

inline int descriptor(intptr_t handle) { return static_cast<int>(handle); }
inline bool done(const fs_status& s) { return s.outcome == fs_outcome::done; }

// Whether a call's `result` says that the system interrupted it before it
// did anything (-1 with EINTR), so that it is to be made again:
// `while (interrupted(result = call(...))) continue;`.
inline bool interrupted(long result) { return result == -1 && errno == EINTR; }

// The answer a call's `result` gives: done unless it is -1; otherwise what
// errno means: absent (ENOENT), taken (EEXIST), refused for the answers
// that say this system, file system or folder does not allow the call
// (EPERM, EACCES, EOPNOTSUPP, ENOTSUP, ENOSYS, ENOTTY, EXDEV, EROFS, and
// `refused_too`, the call's own ways of saying so), failed for every other
// (EIO, ENOSPC, EDQUOT, ENOMEM...).
fs_status posix_answer(long result, std::initializer_list<int> refused_too = {});

// Refused where names made in `folder` can never be removed (append-only,
// chattr +a); done also where that cannot be known.
fs_status append_only(int folder);

// What fstat says of the open file `fd`.
fs_status described(int fd, struct stat& info);
