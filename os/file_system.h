// The file-system primitives the output is written with, the same set on
// every system: each does one system thing, makes a call the system
// interrupted (EINTR) again, and says in its answer what a failure means,
// so that the decisions above are made on meaning, never on an error
// number. *_posix.cpp and *_windows.cpp implement them; the tests' double
// implements them in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What an answer means.
enum class fs_outcome {
  done,     // it did what it says
  absent,   // the name holds nothing
  taken,    // the name is taken already
  refused,  // this system, file system or folder does not allow it, or lacks
            // the call: another way may be taken
  failed,   // anything else (an input/output error, no space, a quota, no
            // memory...): the run cannot go on
};

struct fs_status {
  fs_outcome outcome = fs_outcome::done;
  uint32_t code = 0;             // errno, or Windows' last error; 0 when none
  const char* reason = nullptr;  // why, in words, where no error number says
};

// The folder the output is written in: POSIX a descriptor of it, Windows its
// full name (names in it are path\name).
struct fs_folder {
  intptr_t handle = -1;
  std::string path;
};

struct fs_file {
  intptr_t handle = -1;  // -1: none
};

// What tells files apart: one file has one identity, whatever its names.
struct fs_identity {
  uint64_t device = 0;
  uint64_t index = 0;
};

inline bool same_file(const fs_identity& a, const fs_identity& b) {
  return a.device == b.device && a.index == b.index;
}

// The folder holding the file `name` (UTF-8 on Windows, bytes elsewhere)
// finally leads to, and that file's name in it, `leaf`, which is no link.
// POSIX follows a link only where Linux's protected-links rule lets a
// writer follow it (not in a sticky, world-writable folder unless this user
// or the folder's owner owns it), in every component, for every user, 40 at
// most; Windows names an existing file as the system resolves it. absent: a
// folder on the way is missing. refused: a link not to be followed, too
// many, a link to nowhere (Windows), no text, a stream (Windows: a colon
// other than a drive's).
fs_status open_folder(const std::string& name, fs_folder& folder, std::string& leaf);

// The regular file `leaf` in `folder`, opened for writing and for reading
// its rules, not through a link, checked again through the open file: a
// regular file on a disk this process may write. POSIX applies the
// protected-regular rule for every user: in a sticky folder everyone (where
// the setting is 2, a group) may write, a file neither this user's nor the
// folder owner's is refused; Windows refuses a read-only file. absent:
// nothing has the name. refused: not a regular file, or not to be written.
fs_status open_existing(const fs_folder& folder, const std::string& leaf, fs_file& file);

// The identity of the open `file`; of what `name` in `folder` holds, a link
// itself when it is one (absent: nothing has the name).
fs_status identify(const fs_file& file, fs_identity& id);
fs_status identify_name(const fs_folder& folder, const std::string& name, fs_identity& id);

// Whether a new file may take the place of the open `file` in `folder` by a
// rename. refused, the code saying why: a sticky folder where neither the
// file nor the folder is this user's (who is not root), an append-only
// folder, a file mounted at its name, a system whose access control lists
// and attributes this program does not read (a rename could drop them).
fs_status may_replace(const fs_folder& folder, const fs_file& file);

// A new file in `folder` without a name, which nothing is left of however
// the process ends and link_unnamed can name later; only this user may open
// it where `private_file` (POSIX mode 0600; Windows a protected list holding
// this user alone), otherwise as any new file there. refused: no such files
// here, no way to name one later (no /proc), a folder refusing new files.
fs_status create_unnamed(const fs_folder& folder, bool private_file, fs_file& file);

// This process's id, which the names of its temporary files hold.
uint64_t process_id();

// A new file `name` in `folder`, as create_unnamed makes one; Windows marks
// it to be deleted when its handle closes, however the process ends (see
// keep_file). taken: the name exists. refused: the folder refuses new files,
// or a name made there could not be removed again (append-only).
fs_status create_named(const fs_folder& folder, const std::string& name, bool private_file,
                       fs_file& file);

// Lifts (`keep`) or sets again the deletion mark of a new named file where
// the system keeps one (Windows); nothing elsewhere.
void keep_file(const fs_file& file, bool keep);

// Gives `to` exactly the access rules `from` has now, and nothing more.
// POSIX: owner and group, all permission bits, access control list and
// extended attributes (the system's own labels, security.*, where the
// process may set them), the chattr flags an owner may set; a file system
// that keeps no owners or modes may refuse to set what `to` shows already,
// which counts as given. Windows: owner (with the restore privilege where
// needed), access control list, hidden, system and not-indexed attributes,
// the archive mark. refused: they cannot be given exactly here (not
// allowed, not kept by the file system, an append-only or immutable
// `from`); `to` is then in some state between.
fs_status give_rules(const fs_file& from, const fs_file& to);

// Makes `file`, which this process created, this user's and private to it,
// with no access control list entry more; done where the file system keeps
// no modes and every file shows the same.
fs_status make_private(const fs_file& file);

// Writes all `count` bytes at the file's position.
fs_status write_bytes(const fs_file& file, const uint8_t* bytes, size_t count);

// Appends the first `length` bytes of `from` (readable) to `to`.
fs_status copy_bytes(const fs_file& from, const fs_file& to, uint64_t length);

// Makes the file's data and length reach the disk before it returns.
fs_status flush_file(const fs_file& file);

// Cuts (or extends) the file to `length` bytes, the write position kept; a
// file of that length already counts as cut where the file system refuses a
// cut that changes nothing.
fs_status cut_file(const fs_file& file, uint64_t length);

// Makes sure room for `length` bytes is there before anything in the file is
// overwritten, so that a full disk, a quota or the file-size limit is met
// while it is still as it was: reserved without changing its length (POSIX
// systems other than Linux may extend it), or where the file system cannot
// reserve, seen free. failed: the room is not there. refused: that cannot be
// told.
fs_status reserve_room(const fs_file& file, uint64_t length);

// Takes an exclusive lock on the whole file, waiting while another process
// holds one. refused: the file system gives no locks (NFS without its lock
// service).
fs_status lock_file(const fs_file& file);

// Closes the file (and its lock) and sets its handle to -1; nothing when -1.
// Never retried, nothing reported: on Linux the descriptor is gone even when
// closing fails, and whatever had to be safe was flushed before.
void close_file(fs_file& file);

// Names the unnamed `file` `to` in `folder`, only if `to` is free. taken:
// it is not. refused: the system will not name it (a security module, no
// /proc where the process may not link it directly).
fs_status link_unnamed(const fs_file& file, const fs_folder& folder, const std::string& to);

// Renames `from` to `to` in `folder` in one step, only if `to` is free;
// `opened`, the file `from` names where this process has it open (Windows
// renames through it), or none. taken: `to` is not free. refused: no such
// rename here.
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

fs_status remove_name(const fs_folder& folder, const std::string& name);
