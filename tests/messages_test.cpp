// The line on standard error for an input the system cannot open or read:
// the name as given and the system's own reason. The system's texts as the
// program gives them, and the line shown on a Windows console.
#include "os/messages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "os/utf16.h"
#include "run_tool.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace fs = std::filesystem;

namespace {

// Runs the program on the input `input` in `dir` and checks that it ends
// with the open message and the line for `reason`.
void expect_unopenable(const fs::path& dir, const std::string& input, const std::string& reason,
                       const std::string& setup = "") {
  const run_result r = run_tool(dir, "-i \"" + input + "\" -o x", setup);
  EXPECT_EQ(r.status, 1) << input;
  EXPECT_EQ(r.out, "input file open err!!\n") << input;
  EXPECT_EQ(r.err, "vandrel: " + input + ": " + reason + "\n") << input;
}

}  // namespace

TEST(Messages, SystemTextsAreTheSystemsOwnWords) {
#ifdef _WIN32
  // FormatMessageW's text, its final period and line end trimmed.
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  ASSERT_GT(length, 0u);
  std::u16string words(text, text + length);
  LocalFree(text);
  ASSERT_GE(words.size(), 3u);
  ASSERT_EQ(words.substr(words.size() - 3), u".\r\n");
  words.resize(words.size() - 3);
  EXPECT_EQ(system_error_text(ERROR_FILE_NOT_FOUND), utf8_from_utf16(words));
  // A code Windows has no text for is still said.
  EXPECT_EQ(system_error_text(0x2000ABCD), "error 536914893");
#else
  EXPECT_EQ(system_error_text(ENOENT), std::strerror(ENOENT));
  EXPECT_EQ(system_error_text(EACCES), std::strerror(EACCES));
#endif
}

TEST(Messages, InputsThatCannotBeOpenedOrReadGetTheSystemsReason) {
  const fs::path dir = fresh_dir();
  const std::vector<uint8_t> good = build_bmp(pattern_picture(4, 3));
#ifdef _WIN32
  // Held open by another program that lets no one else read it.
  write_file(dir / "held.bmp", good);
  const HANDLE held = CreateFileW((dir / "held.bmp").wstring().c_str(), GENERIC_READ, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  expect_unopenable(dir, "held.bmp", system_error_text(ERROR_SHARING_VIOLATION));
  CloseHandle(held);
  // A device: only files on a disk are read.
  expect_unopenable(dir, "NUL", "not a file on a disk");
#else
#ifdef __linux__
  // Opened, but every read fails: the memory of the process at address 0.
  expect_unopenable(dir, "/proc/self/mem", system_error_text(EIO));
#endif
  // A file its user may not read.
  write_file(dir / "locked.bmp", good);
  fs::permissions(dir / "locked.bmp", fs::perms::none);
  if (!runs_as_ordinary_user(dir)) GTEST_SKIP() << "the program cannot run as an ordinary user";
  expect_unopenable(dir, "locked.bmp", system_error_text(EACCES), as_ordinary_user());
#endif
}

#ifdef _WIN32
TEST(Messages, ConsoleShowsTheLineInAnyScript) {
  // A screen of the test's console, or of a console of its own, made
  // standard error for the line, then read back cell by cell. Wine has no
  // console for a program started without a terminal, nor makes one: the
  // test console_line_under_wine runs this one in a terminal.
  const bool own_console = AllocConsole() != 0;
  const HANDLE screen = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                  CONSOLE_TEXTMODE_BUFFER, nullptr);
  DWORD mode = 0;
  if (screen == INVALID_HANDLE_VALUE || !GetConsoleMode(screen, &mode)) {
    if (screen != INVALID_HANDLE_VALUE) CloseHandle(screen);
    if (own_console) FreeConsole();
    GTEST_SKIP() << "no console here (Wine without a terminal)";
  }
  // Neither name is in code page 1252, nor the two in any one code page.
  const std::string line = u8"vandrel: \u03a9\u03bc\u03ad\u03b3\u03b1 \u0436.bmp: no such file";
  const HANDLE standard_error = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, screen);
  write_error_line(line);
  SetStdHandle(STD_ERROR_HANDLE, standard_error);

  std::u16string expected;
  ASSERT_TRUE(utf16_from_utf8(line, expected));
  std::wstring shown(expected.size(), L'\0');
  DWORD read = 0;
  ReadConsoleOutputCharacterW(screen, &shown[0], static_cast<DWORD>(shown.size()), COORD{0, 0},
                              &read);
  CONSOLE_SCREEN_BUFFER_INFO info = {};
  GetConsoleScreenBufferInfo(screen, &info);
  CloseHandle(screen);
  if (own_console) FreeConsole();
  EXPECT_EQ(std::u16string(shown.begin(), shown.begin() + read), expected);
  // The line is ended: the cursor starts the next one.
  EXPECT_EQ(info.dwCursorPosition.X, 0);
  EXPECT_EQ(info.dwCursorPosition.Y, 1);
}
#endif
