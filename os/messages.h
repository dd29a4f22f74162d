// The program's lines on standard error: the system's own words for an
// error, and writing one line. messages_posix.cpp and messages_windows.cpp
// implement it.
#pragma once

#include <cstdint>
#include <string>

// The system's text for the error `code` (errno on POSIX systems, a
// GetLastError() code on Windows), without a trailing period or line end:
// "No such file or directory", "The system cannot find the file specified".
// "error <code>" where the system has no text for it. Never throws.
std::string system_error_text(uint32_t code) noexcept;

// Writes `line` (UTF-8 text without a line end) and a line end to standard
// error, in one write where it can. To a Windows console it goes as UTF-16
// (WriteConsoleW), so that every name shows whatever the console's code
// page; anywhere else as the UTF-8 bytes. Never throws; a failed write is
// ignored, as there is nowhere left to report it.
void write_error_line(const std::string& line) noexcept;
