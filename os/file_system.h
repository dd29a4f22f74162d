// The file-system primitives the output is written with, the same set on
// every system: each does one system thing, asks again where the system says
// to try again (EINTR), and says in its result what its failure means, so
// that the decisions above are made on meaning, never on an error number.
// file_system_posix.cpp, file_checks_posix.cpp, access_rules_posix.cpp and
// output_path_posix.cpp implement them on POSIX systems,
// file_system_windows.cpp and access_rules_windows.cpp on Windows; the
// tests' double implements them in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What an answer means.
enum class fs_outcome {
  done,     // it did what it says
  absent,   // the name holds nothing
  taken,    // the name is taken already
  refused,  // this system, file system or folder does not allow it, or
            // lacks the call: another way may be taken
  failed,   // anything else (an input/output error, no space, a quota, no
            // memory...): the run cannot go on
};

struct fs_status {
  fs_outcome outcome = fs_outcome::done;
  uint32_t code = 0;             // the system's error number (errno, or
                                 // Windows' last error); 0 when none applies
  const char* reason = nullptr;  // why, in words, where no error number says
};

// The folder the output is written in.
struct fs_folder {
  intptr_t handle = -1;  // POSIX: a descriptor of it
  std::string path;      // Windows: its full name; names in it are path\name
};

// An open file; handle -1 when none.
struct fs_file {
  intptr_t handle = -1;
};

// What tells files apart: one file has one identity, whatever its names.
struct fs_identity {
  uint64_t device = 0;
  uint64_t index = 0;
};

inline bool same_file(const fs_identity& a, const fs_identity& b) {
  return a.device == b.device && a.index == b.index;
}

// ------------------------------------------------------------ the output name

// The folder holding the file `name` (UTF-8 text on Windows, bytes elsewhere)
// finally leads to, and that file's name in it, `leaf`, which is no link.
// POSIX: resolved one component at a time; a link is followed only where
// Linux's protected-links rule lets a writer follow it (not in a sticky,
// world-writable folder, unless this user or the folder's owner owns it),
// in every component, for every user; at most 40 links. Windows: an
// existing file is named as the system resolves it, links followed.
// absent: a folder on the way is missing. refused: a link that may not be
// followed, too many links, a link that leads nowhere (Windows), a name that
// is not text or names a stream (Windows: a colon other than a drive's).
fs_status open_folder(const std::string& name, fs_folder& folder, std::string& leaf);

// The regular file `leaf` in `folder`, opened for writing and for reading
// its rules, without following a link or waiting, then checked again through
// the open file: a regular file on a disk that this process may write.
// POSIX applies the kernel's protected-regular rule for every user, root
// included, whatever the system's setting: in a sticky folder that everyone
// (where the setting is 2, a group) may write, a file neither this user's
// nor the folder owner's is refused. Windows refuses a read-only file.
// absent: nothing has the name. refused: not a regular file, or not to be
// written, the code saying why.
fs_status open_existing(const fs_folder& folder, const std::string& leaf, fs_file& file);

// The identity of the open `file`.
fs_status identify(const fs_file& file, fs_identity& id);

// The identity of what `name` in `folder` holds, a link itself when it is
// one. absent: nothing has the name.
fs_status identify_name(const fs_folder& folder, const std::string& name, fs_identity& id);

// Whether a new file may take the place of the open `file` in `folder` by
// a rename. refused, with the reason's code: a sticky folder where neither
// the file nor the folder is this user's (and this user is not root), an
// append-only folder, a file on another mount than its folder (mounted at
// its name), a system whose access control lists and attributes this
// program does not read, so that a rename could drop them unseen.
fs_status may_replace(const fs_folder& folder, const fs_file& file);

// Whether a name made in `folder` can be removed again. refused: it cannot
// (an append-only folder); done also where that cannot be known.
fs_status may_remove_names(const fs_folder& folder);

// ------------------------------------------------------------- the new file

// A new file in `folder` without a name, so that nothing of it is left
// however the process ends, which link_unnamed can name later.
// `private_file`: only this user may open it (POSIX: mode 0600; Windows: a
// protected list that holds this user alone); otherwise it gets what any new
// file there gets. refused: the system or the file system has no such
// files, or no way to name one later (no /proc), or the folder refuses new
// files.
fs_status create_unnamed(const fs_folder& folder, bool private_file, fs_file& file);

// This process's id, which the names of its temporary files hold.
uint64_t process_id();

// A new file `name` in `folder`, as create_unnamed makes one, with a name.
// Windows marks it so that the system deletes it when its handle closes,
// however the process ends (see keep_file). taken: the name exists.
// refused: the folder refuses new files.
fs_status create_named(const fs_folder& folder, const std::string& name, bool private_file,
                       fs_file& file);

// Where the system marks a new named file for deletion at its close
// (Windows), lifts the mark (`keep`) or sets it again; done and nothing
// else elsewhere.
void keep_file(const fs_file& file, bool keep);

// ------------------------------------------------------------------ rules

// Gives `to` exactly the access rules `from` has now, and nothing more:
// POSIX: owner and group, all permission bits, access control list,
// extended attributes (labels the system keeps, security.*, where the
// process may set them), the chattr flags a file's owner may set; a file
// system that keeps no owners or modes may refuse to set what `to` shows
// already, which counts as given. Windows: owner (with the restore
// privilege where needed), access control list, the hidden, system and
// not-indexed attributes, and the archive mark. refused: they cannot be
// given exactly here (not allowed, a file system that cannot keep one, an
// append-only or immutable `from`); `to` is then in some state between.
fs_status give_rules(const fs_file& from, const fs_file& to);

// Makes `file`, which this process created, private to it: this user's,
// only this user may open it, no access control list entry more. done on a
// file system that keeps no modes, where every file shows the same.
fs_status make_private(const fs_file& file);

// --------------------------------------------------------------- contents

// Writes all `count` bytes at the file's position.
fs_status write_bytes(const fs_file& file, const uint8_t* bytes, size_t count);

// Appends the first `length` bytes of `from` (readable) to `to`.
fs_status copy_bytes(const fs_file& from, const fs_file& to, uint64_t length);

// Makes the file's data and length reach the disk before it returns.
fs_status flush_file(const fs_file& file);

// The file's length.
fs_status file_size(const fs_file& file, uint64_t& size);

// Cuts (or extends) the file to `length` bytes. refused: the file system
// refuses (some refuse a cut that changes nothing).
fs_status cut_file(const fs_file& file, uint64_t length);

// Reserves room for `length` bytes in the file without changing its length
// (POSIX systems other than Linux may extend it to that length), so that a
// full disk, a quota or the file-size limit is met before anything in it is
// overwritten. failed: the room is not there. refused: the file system
// cannot reserve (then check_room).
fs_status reserve_room(const fs_file& file, uint64_t length);

// Whether `length` bytes fit in the file by what its file system says of its
// free space beyond the room the file holds already, and by the file-size
// limit. failed: they do not. refused: that cannot be told.
fs_status check_room(const fs_file& file, uint64_t length);

// Takes an exclusive lock on the whole file, waiting while another process
// holds one, so that runs writing one file take turns. refused: the file
// system gives no locks (NFS without its lock service).
fs_status lock_file(const fs_file& file);

// Closes the file (a lock goes with it) and sets its handle to -1; nothing
// when it is -1. Never retried, nothing reported: on Linux the descriptor is
// gone even when closing reports a failure, and whatever had to be safe was
// flushed before.
void close_file(fs_file& file);

// ------------------------------------------------------------------ names

// Gives the unnamed `file` the name `to` in `folder`, only if it is free.
// taken: the name exists. refused: the system will not name it (a security
// module, no /proc where the process may not link it directly).
fs_status link_unnamed(const fs_file& file, const fs_folder& folder, const std::string& to);

// Renames `from` to `to` in `folder` in one step, only if `to` is free;
// `opened` is the file `from` names where this process has it open (Windows
// renames through it), or none. taken: `to` is not free. refused: the system
// or file system cannot rename so.
fs_status rename_if_free(const fs_folder& folder, const std::string& from, const fs_file& opened,
                         const std::string& to);

// Gives the file `from` the second name `to` in `folder`, only if `to` is
// free. taken: it is not. refused: the file system has no second names.
fs_status link_name(const fs_folder& folder, const std::string& from, const std::string& to);

// Renames `from` to `to` in `folder`, replacing what `to` holds; `opened`
// as for rename_if_free.
fs_status rename_over(const fs_folder& folder, const std::string& from, const fs_file& opened,
                      const std::string& to);

// Swaps the files named `a` and `b` in `folder` in one step. refused: the
// system or the file system cannot.
fs_status exchange_names(const fs_folder& folder, const std::string& a, const std::string& b);

// Removes the name `name` from `folder`.
fs_status remove_name(const fs_folder& folder, const std::string& name);
