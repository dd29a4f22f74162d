// The system's error texts and the lines on standard error on POSIX systems.
#include <cstdio>
#include <cstring>
#include <new>

#include "os/messages.h"

std::string system_error_text(uint32_t code) noexcept {
  // The program sets no locale, so the texts are the C library's own.
  try {
    return std::strerror(static_cast<int>(code));
  } catch (const std::bad_alloc&) {
    return {};
  }
}

void write_error_line(const std::string& line) noexcept {
  try {
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
  } catch (const std::bad_alloc&) {  // no memory for a copy: the line in two writes
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  }
  std::fflush(stderr);
}
