// Reading the input picture's file: opening it by name, its size, reading it
// in order, and moving ahead in a file. input_file_posix.cpp and
// input_file_windows.cpp implement it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// An input opened for reading, or why it could not be.
struct input_file {
  bool open = false;         // false: it could not be opened, or is no input this program reads
  uint32_t error = 0;        // when not open: the system's error code (errno, GetLastError())
  bool not_on_disk = false;  // when not open: on Windows, it is no file on a disk (error 0)
  intptr_t handle = 0;       // the system's handle of it
  bool sized = false;        // a regular file, whose size is known and which can seek
  uint64_t size = 0;         // its size, when sized
};

// Opens `path` (UTF-8 text on Windows, bytes elsewhere) for reading. Regular
// files are sized; other inputs that can be read in order (a pipe, a FIFO,
// a terminal or another device) are streams on POSIX systems. On Windows
// only files on a disk are opened. A folder is not opened: its error is the
// system's for a folder where a file was expected (EISDIR on POSIX systems,
// ERROR_DIRECTORY_NOT_SUPPORTED on Windows).
input_file open_input(const std::string& path);

// Reads `count` bytes into `bytes`, from where the last read ended; returns
// how many were read, fewer only where the input ends or fails. `error` is
// the system's error code of a failed read, 0 when the input just ended.
size_t read_input(const input_file& in, uint8_t* bytes, size_t count, uint32_t& error);

// Makes the next read start at `offset` of a sized file; returns 0, or the
// system's error code when that fails.
uint32_t seek_input(const input_file& in, uint64_t offset);

void close_input(input_file& in);
