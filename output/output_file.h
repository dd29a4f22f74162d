// Writing the output file so that a run leaves the complete new picture at
// its name or nothing changed: the one place that decides how the output is
// written and what each failure undoes, for every system, over the
// primitives of os/file_system.h.
//
// The promise:
// - finish_output true: the complete new picture is at the name, on the
//   disk, and nothing else is left. false (after abandon_output): the old
//   file is exactly as it was, or there is still no file, and nothing is
//   left; but for a picture written in place (below), which a failed write
//   or a kill leaves part new, part old.
// - After a power cut the name holds the old picture, the complete new one
//   or nothing: every new file is flushed before it is named.
// - Only answers that mean "not allowed here" (fs_outcome::refused) lead to
//   another way; every other failure ends the run.
//
// How, by what the name holds when checked:
// - nothing: the picture goes to a new file, unnamed where the system
//   allows, otherwise under a temporary name (never in a folder whose names
//   cannot be removed); it is flushed, then named only while the name is
//   still free. A file that took the name meanwhile is replaced as below,
//   if it may be; any other ends the run.
// - a regular file a rename may replace (may_replace), in a folder that
//   takes new files, whose rules a new file can carry exactly (give_rules,
//   tried before anything is written): a new file private to the run; it is
//   flushed, given the old file's rules as they are then, swapped with it in
//   one step and kept only if what came out is the file checked, which is
//   then removed. A file that took the name and may be replaced so gives its
//   rules to the next try; any other is put back and ends the run. Where
//   names cannot be swapped, the name is checked to hold the file checked,
//   then renamed over.
// - any other regular file this user may write: the file itself, locked
//   against other runs, after room for the whole picture is reserved (or,
//   where that cannot be, the free space checked); it is cut to the new
//   length, then flushed.
// - a non-regular file, a file this user may not write, a file the
//   protected-regular rule guards: refused.
//
// What the run must undo if it ends early (the temporary name) is recorded
// in one place (os/interruptions.h) that an interruption's handler and
// abandon_output both read; interruptions are held while names change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "os/file_system.h"

// An output being written.
struct output_file {
  fs_folder folder;       // the folder the output name leads to
  std::string leaf;       // the output's name in it
  uint64_t length = 0;    // the length the new picture will have
  bool exists = false;    // the name held a regular file when checked
  fs_file existing;       // that file, open until it is replaced
  fs_identity checked;    // its identity
  bool in_place = false;  // the picture goes into the existing file itself
  fs_file file;           // what the picture is written to
  std::string temp_name;  // the new file's temporary name; "" when none
  uint64_t written = 0;   // bytes written so far
  fs_status error;        // why the last step failed
};

// Checks the name `path` leads to and opens what the picture of `length`
// bytes is written to (see the table above); false, with out.error saying
// why, when the output may not or cannot be written. Call abandon_output
// after a failure.
bool open_output(const std::string& path, uint64_t length, output_file& out);

// Appends `count` bytes; false when they could not all be written.
bool write_output(output_file& out, const uint8_t* bytes, size_t count);

// Puts the wholly written picture in place (see the table above); false
// when it could not be, with nothing changed but for a picture written in
// place. Call abandon_output after a failure.
bool finish_output(output_file& out);

// After a failure: closes what is open and removes the temporary file. A
// file written in place stays as far as it was written.
void abandon_output(output_file& out);
