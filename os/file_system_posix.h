// What the POSIX files behind file_system.h share: whether Linux's own calls
// are there, descriptors in handles, and what an error number means.
#pragma once

#include <cerrno>

#include "os/file_system.h"

// Linux's own calls (unnamed files, swapping names, file flags, mount ids,
// reserving room, extended attributes); other POSIX systems answer refused
// where a primitive needs one of them.
#if defined(__linux__)
#define VANDREL_LINUX_CALLS 1
#endif

inline int descriptor(intptr_t handle) { return static_cast<int>(handle); }

// Makes the call `expression` again while the system interrupted it before
// it did anything (-1 with EINTR); its last result is left in `result`.
#define RETRY_EINTR(result, expression) \
  do {                                  \
    (result) = (expression);            \
  } while ((result) == -1 && errno == EINTR)

// What the failure `error` of a call means: absent (ENOENT), taken (EEXIST),
// refused for the answers that say this system, file system or folder does
// not allow the call (EPERM, EACCES, EOPNOTSUPP, ENOTSUP, ENOSYS, ENOTTY,
// EXDEV, EROFS), failed for every other (EIO, ENOSPC, EDQUOT, ENOMEM...).
fs_status posix_failure(int error);

// done when `result` is 0, otherwise what errno says.
inline fs_status posix_result(int result) {
  return result == 0 ? fs_status{} : posix_failure(errno);
}
