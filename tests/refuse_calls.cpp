// Preloaded into the program by the tests (LD_PRELOAD) to make chosen calls
// of the C library fail as a system would, so that a test reaches the
// program's own answer to them:
// - VANDREL_TEST_REFUSED_SIZE: every allocation of exactly that size is
//   refused (ENOMEM), as by a system out of memory;
// - VANDREL_TEST_REFUSE_UNNAMED: every file without a name (O_TMPFILE) is
//   refused (EOPNOTSUPP), as by file systems and systems that have none.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>

extern "C" void* __libc_malloc(size_t size);

extern "C" void* malloc(size_t size) {
  const char* refused = std::getenv("VANDREL_TEST_REFUSED_SIZE");
  if (refused != nullptr && size == std::strtoull(refused, nullptr, 10)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

extern "C" int openat(int folder, const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const auto mode = static_cast<mode_t>(va_arg(rest, unsigned));
  va_end(rest);
#ifdef O_TMPFILE
  if ((flags & O_TMPFILE) == O_TMPFILE && std::getenv("VANDREL_TEST_REFUSE_UNNAMED") != nullptr) {
    errno = EOPNOTSUPP;
    return -1;
  }
#endif
  using open_call = int (*)(int, const char*, int, ...);
  static const auto real = reinterpret_cast<open_call>(dlsym(RTLD_NEXT, "openat"));
  return real(folder, path, flags, mode);
}
