// The system's error texts and the lines on standard error on Windows.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "os/messages.h"
#include "os/utf16.h"

namespace {

// The message text Windows has for `code`, as FormatMessageW gives it; empty
// when it has none.
std::u16string formatted_message(uint32_t code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) return {};
  std::u16string units;
  try {
    units.assign(text, text + length);
  } catch (const std::bad_alloc&) {
  }
  LocalFree(text);
  return units;
}

// Windows' text for the one code the program sets itself rather than
// takes from a call (a folder opened as the input), for systems that have no
// text for it, such as Wine; empty for any other code.
std::u16string text_of_own_code(uint32_t code) {
  constexpr uint32_t DIRECTORY_NOT_SUPPORTED = 336;  // ERROR_DIRECTORY_NOT_SUPPORTED
  if (code == DIRECTORY_NOT_SUPPORTED) return u"An operation is not supported on a directory";
  return {};
}

// Whether `unit` ends a message text without belonging to the reason: its
// final period, or the line end and spaces after it.
bool is_trailing(char16_t unit) {
  return unit == u'.' || unit == u'\r' || unit == u'\n' || unit == u' ' || unit == u'\t';
}

// Writes `units` to the console `console`, in as many calls as it takes.
void write_console(HANDLE console, const std::u16string& units) {
  size_t done = 0;
  while (done < units.size()) {
    const DWORD ask = static_cast<DWORD>(std::min<size_t>(units.size() - done, 16384));
    DWORD written = 0;
    if (!WriteConsoleW(console, reinterpret_cast<const wchar_t*>(units.data() + done), ask,
                       &written, nullptr) ||
        written == 0) {
      return;
    }
    done += written;
  }
}

}  // namespace

std::string system_error_text(uint32_t code) noexcept {
  try {
    std::u16string units = formatted_message(code);
    while (!units.empty() && is_trailing(units.back())) units.pop_back();
    if (units.empty()) units = text_of_own_code(code);
    if (units.empty()) return "error " + std::to_string(code);
    return utf8_from_utf16(units);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

void write_error_line(const std::string& line) noexcept {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  try {
    std::u16string units;
    if (err != nullptr && err != INVALID_HANDLE_VALUE && GetConsoleMode(err, &mode) &&
        utf16_from_utf8(line + "\r\n", units)) {
      write_console(err, units);
      return;
    }
    // Redirected: UTF-8 bytes, through the C library's text stream, which
    // ends the line with CR LF as it does the usage text's.
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
  } catch (const std::bad_alloc&) {  // no memory for a copy: the bytes in two writes
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  }
  std::fflush(stderr);
}
