// The tests' stand-in for the file-system primitives (os/file_system.h) and
// the interruption record (os/interruptions.h), in memory and in standard
// C++ only: one folder, its files and the files open; what makes it behave
// like each kind of system the output is written on; a fault, a kill, an
// interruption or another process's change at a chosen call; and what the
// tests read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "os/file_system.h"

// Access rules, as a permission mode.
constexpr uint32_t NEW_FILE_RULES = 0644;  // a new file's that is not private
constexpr uint32_t PRIVATE_RULES = 0600;
constexpr uint32_t OTHER_RULES = 0640;    // a file another process makes
constexpr uint32_t CHANGED_RULES = 0660;  // what another process changes rules to

// The name every test writes; the double's folder is the one it is in.
extern const std::string OUTPUT_NAME;

enum class file_kind { regular, link, fifo };

// A file, which names lead to by its identity.
struct double_file {
  file_kind kind = file_kind::regular;
  std::string bytes;
  uint32_t rules = NEW_FILE_RULES;
  bool flushed = true;        // its bytes and length are on the disk
  bool writable = true;       // this user may open it for writing
  bool replaceable = true;    // may_replace: no other user's file in a sticky folder
  bool rules_givable = true;  // give_rules: a new file can carry its rules
  bool made_by_run = false;   // created by create_unnamed or create_named
  bool made_named = false;    // created by create_named
  bool delete_mark = false;   // removed when its last handle closes (Windows)
  int open_count = 0;
};

// The folder: names, and every file by identity, unnamed ones included.
struct folder_state {
  std::map<std::string, uint64_t> names;
  std::map<uint64_t, double_file> files;
};

// Another process's change to the folder, made just before a call.
enum class intrusion {
  none,
  save_private,    // an editor saves a private file at the output name by a rename
  remove_file,     // the file at the output name is removed
  put_link,        // a symbolic link takes the output name
  put_fifo,        // a FIFO takes the output name
  take_free_name,  // a file takes the free name the call is about to give
  change_rules,    // the rules of the file at the output name change
};

// How the double behaves in one run. Calls are counted from 1; 0 is never.
struct double_config {
  std::set<std::string> refused;  // primitives this system refuses, by name
  std::set<std::string> failing;  // primitives that fail at every call
  bool windows = false;  // new named files deleted at close until kept; open files not replaced
  int fault_at = 0;      // the call answered with `fault` instead of being done
  fs_outcome fault = fs_outcome::failed;
  int fault2_at = 0;
  fs_outcome fault2 = fs_outcome::failed;
  int kill_at = 0;       // the process is killed before this call: no handler runs
  int terminate_at = 0;  // an interruption arrives before this call
  int intrude_at = 0;    // `intruder` changes the folder before this call
  intrusion intruder = intrusion::none;
};

// Thrown where the process would have ended.
struct process_ended {};

struct open_handle {
  uint64_t file = 0;
  size_t position = 0;
};

// Everything the double holds.
struct double_state {
  double_config config;
  folder_state folder;
  folder_state before;  // as the run found it, with the other process's change made in it too
  std::map<intptr_t, open_handle> handles;
  intptr_t next_handle = 3;
  uint64_t next_file = 1;
  int call_count = 0;
  std::vector<const char*> calls;  // the primitives called, in order
  bool failed_answered = false;    // a fault answered `failed`
  bool intruded = false;           // the other process made its change
  bool caught = false;             // catch_interruptions was called
  bool held = false;
  bool terminate_pending = false;
  bool leftover_recorded = false;
  std::string leftover;
  bool named_unflushed = false;     // the output name was given a file not flushed
  const char* placed_by = nullptr;  // the call that last gave the output name a file of the run
  std::string misuse;               // the first call against a primitive's contract
};

extern double_state fs_double;

// Empties the double and sets how it behaves in the next run.
void reset_double(const double_config& config);

// Puts `file` in the folder under `names`; its identity.
uint64_t add_file(const std::vector<std::string>& names, const double_file& file);
