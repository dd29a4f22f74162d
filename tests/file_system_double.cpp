// The file-system primitives and the interruption record, in memory, for the
// output protocol's tests (see file_system_double.h). Each primitive first
// passes its call to enter(), which counts and records it and makes the
// fault, the end of the process or the other process's change set for it.
#include "file_system_double.h"

#include <algorithm>

#include "os/interruptions.h"

const std::string OUTPUT_NAME = "pic.bmp";
double_state fs_double;

namespace {

double_state& d = fs_double;

constexpr uint32_t SOME_ERROR = 5;  // the code every fault made here carries

bool done(const fs_status& s) { return s.outcome == fs_outcome::done; }

fs_status answer(fs_outcome outcome, uint32_t code = SOME_ERROR) { return {outcome, code}; }

void note_misuse(const std::string& what) {
  if (d.misuse.empty()) d.misuse = what + " (call " + std::to_string(d.call_count) + ")";
}

// ------------------------------------------------------------ the files

void remove_names_of(folder_state& folder, uint64_t id) {
  for (auto at = folder.names.begin(); at != folder.names.end();) {
    at = at->second == id ? folder.names.erase(at) : std::next(at);
  }
}

intptr_t open_file(uint64_t id) {
  ++d.folder.files[id].open_count;
  d.handles[d.next_handle] = open_handle{id, 0};
  return d.next_handle++;
}

// Closes the handle; a file marked for deletion goes with its last handle.
void close_handle(intptr_t handle) {
  const uint64_t id = d.handles[handle].file;
  d.handles.erase(handle);
  double_file& file = d.folder.files[id];
  if (--file.open_count == 0 && file.delete_mark) remove_names_of(d.folder, id);
}

// The identity of the open `file`; 0, a file that no name leads to, when it
// is not open, which is a misuse.
uint64_t id_of(const fs_file& file) {
  const auto at = d.handles.find(file.handle);
  if (at != d.handles.end()) return at->second.file;
  note_misuse(std::string("a file not open given to ") + d.calls.back());
  return 0;
}

double_file& file_of(const fs_file& file) { return d.folder.files[id_of(file)]; }

// The identity `name` leads to; 0 when none.
uint64_t named(const std::string& name) {
  const auto at = d.folder.names.find(name);
  return at == d.folder.names.end() ? 0 : at->second;
}

uint64_t new_file(bool private_file, bool named_file) {
  double_file file;
  file.rules = private_file ? PRIVATE_RULES : NEW_FILE_RULES;
  file.made_by_run = true;
  file.made_named = named_file;
  file.delete_mark = named_file && d.config.windows;
  d.folder.files[d.next_file] = file;
  return d.next_file++;
}

// Writes `data` at the open file's position, which moves past it.
void put(const fs_file& file, const std::string& data) {
  if (id_of(file) == 0) return;
  open_handle& handle = d.handles[file.handle];
  double_file& to = d.folder.files[handle.file];
  to.bytes.resize(std::max(to.bytes.size(), handle.position + data.size()));
  to.bytes.replace(handle.position, data.size(), data);
  handle.position += data.size();
  to.flushed = false;
}

// After `call` gave `name` a file: notes a file of the run at the output
// name, and whether it was on the disk before.
void note_named(const std::string& name, const char* call) {
  const double_file& file = d.folder.files[named(name)];
  if (name != OUTPUT_NAME || !file.made_by_run) return;
  d.placed_by = call;
  if (!file.flushed) d.named_unflushed = true;
}

// ------------------------------------------------------------ the events

// The process ends without running any more of its code; the system closes
// its files, and with them the unnamed and the marked ones go.
[[noreturn]] void end_process() {
  while (!d.handles.empty()) close_handle(d.handles.begin()->first);
  throw process_ended{};
}

// An interruption's handler: removes the recorded leftover.
void run_handler() {
  if (d.caught && d.leftover_recorded) d.folder.names.erase(d.leftover);
  d.leftover_recorded = false;
}

// Makes the other process's change in `folder`, a new file being `id`.
void make_change(folder_state& folder, uint64_t id, const std::string* target) {
  const intrusion what = d.config.intruder;
  if (what == intrusion::remove_file) folder.names.erase(OUTPUT_NAME);
  if (what == intrusion::change_rules)
    folder.files[folder.names[OUTPUT_NAME]].rules = CHANGED_RULES;
  if (what == intrusion::remove_file || what == intrusion::change_rules) return;
  double_file made;
  made.kind = what == intrusion::put_link   ? file_kind::link
              : what == intrusion::put_fifo ? file_kind::fifo
                                            : file_kind::regular;
  made.rules = what == intrusion::save_private ? PRIVATE_RULES : OTHER_RULES;
  made.bytes = "another process's";
  folder.names[what == intrusion::take_free_name ? *target : OUTPUT_NAME] = id;
  folder.files[id] = made;
}

// Whether the other process's change can be made before a call that gives
// the name `target` (nullptr: none). Once the run's file is at the output
// name, changes there come after the run, and are not made.
bool change_applies(const std::string* target) {
  if (d.config.intruder == intrusion::take_free_name) return target && named(*target) == 0;
  const uint64_t at_name = named(OUTPUT_NAME);
  if (at_name != 0 && d.folder.files[at_name].made_by_run) return false;
  return d.config.intruder != intrusion::change_rules ||
         (at_name != 0 && d.folder.files[at_name].kind == file_kind::regular);
}

// Counts and records `call`; ends the process, or has the other process
// change the folder, where set for this call.
void arrive(const char* call, const std::string* target = nullptr) {
  const int k = ++d.call_count;
  d.calls.push_back(call);
  if (k == d.config.kill_at) end_process();
  if (k == d.config.terminate_at) {
    if (d.held) {
      d.terminate_pending = true;
    } else {
      run_handler();
      end_process();
    }
  }
  if (k == d.config.intrude_at && change_applies(target)) {
    make_change(d.folder, d.next_file, target);
    make_change(d.before, d.next_file++, target);
    d.intruded = true;
  }
}

// arrive(), then the answer set for this call instead of doing it, or done.
fs_status enter(const char* call, const std::string* target = nullptr) {
  arrive(call, target);
  const double_config& c = d.config;
  const fs_outcome fault = d.call_count == c.fault_at ? c.fault : c.fault2;
  if (d.call_count == c.fault_at || d.call_count == c.fault2_at) {
    if (fault == fs_outcome::failed) d.failed_answered = true;
    return answer(fault);
  }
  if (c.failing.count(call) != 0) return answer(fs_outcome::failed);
  if (c.refused.count(call) != 0) return answer(fs_outcome::refused, 95);
  return answer(fs_outcome::done, 0);
}

// Checks a name about to be read or replaced.
fs_status must_exist(const std::string& name) {
  return named(name) != 0 ? answer(fs_outcome::done, 0) : answer(fs_outcome::absent, 2);
}

// Checks a name about to be given.
fs_status must_be_free(const std::string& name) {
  return named(name) == 0 ? answer(fs_outcome::done, 0) : answer(fs_outcome::taken, 17);
}

}  // namespace

void reset_double(const double_config& config) {
  d = double_state{};
  d.config = config;
}

uint64_t add_file(const std::vector<std::string>& names, const double_file& file) {
  d.folder.files[d.next_file] = file;
  for (const std::string& name : names) d.folder.names[name] = d.next_file;
  return d.next_file++;
}

// ------------------------------------------------------------ the output name

fs_status open_folder(const std::string& name, fs_folder& folder, std::string& leaf) {
  const fs_status s = enter("open_folder");
  if (!done(s)) return s;
  folder.handle = 1;
  folder.path = ".";
  leaf = name.substr(name.find_last_of("/\\") + 1);
  return s;
}

fs_status open_existing(const fs_folder&, const std::string& leaf, fs_file& file) {
  fs_status s = enter("open_existing");
  if (done(s)) s = must_exist(leaf);
  if (!done(s)) return s;
  const double_file& found = d.folder.files[named(leaf)];
  if (found.kind != file_kind::regular || !found.writable) return answer(fs_outcome::refused, 13);
  file.handle = open_file(named(leaf));
  return s;
}

fs_status identify(const fs_file& file, fs_identity& id) {
  const fs_status s = enter("identify");
  if (done(s)) id = fs_identity{1, id_of(file)};
  return s;
}

fs_status identify_name(const fs_folder&, const std::string& name, fs_identity& id) {
  fs_status s = enter("identify_name");
  if (done(s)) s = must_exist(name);
  if (done(s)) id = fs_identity{1, named(name)};
  return s;
}

fs_status may_replace(const fs_folder&, const fs_file& file) {
  const fs_status s = enter("may_replace");
  if (done(s) && !file_of(file).replaceable) return answer(fs_outcome::refused, 1);
  return s;
}

// ------------------------------------------------------------- the new file

fs_status create_unnamed(const fs_folder&, bool private_file, fs_file& file) {
  const fs_status s = enter("create_unnamed");
  if (done(s)) file.handle = open_file(new_file(private_file, false));
  return s;
}

uint64_t process_id() { return 4242; }

fs_status create_named(const fs_folder&, const std::string& name, bool private_file,
                       fs_file& file) {
  fs_status s = enter("create_named", &name);
  if (done(s)) s = must_be_free(name);
  if (!done(s)) return s;
  d.folder.names[name] = new_file(private_file, true);
  file.handle = open_file(named(name));
  return s;
}

void keep_file(const fs_file& file, bool keep) {
  arrive("keep_file");
  if (d.config.windows) file_of(file).delete_mark = !keep;
}

// ------------------------------------------------------------------ rules

fs_status give_rules(const fs_file& from, const fs_file& to) {
  const fs_status s = enter("give_rules");
  if (!done(s)) return s;
  if (!file_of(from).rules_givable) return answer(fs_outcome::refused, 1);
  file_of(to).rules = file_of(from).rules;
  return s;
}

fs_status make_private(const fs_file& file) {
  const fs_status s = enter("make_private");
  if (done(s)) file_of(file).rules = PRIVATE_RULES;
  return s;
}

// --------------------------------------------------------------- contents

fs_status write_bytes(const fs_file& file, const uint8_t* bytes, size_t count) {
  const fs_status s = enter("write_bytes");
  if (done(s)) put(file, std::string(reinterpret_cast<const char*>(bytes), count));
  return s;
}

fs_status copy_bytes(const fs_file& from, const fs_file& to, uint64_t length) {
  const fs_status s = enter("copy_bytes");
  if (!done(s)) return s;
  const std::string bytes = file_of(from).bytes;
  if (bytes.size() < length) return answer(fs_outcome::failed);
  put(to, bytes.substr(0, static_cast<size_t>(length)));
  return s;
}

fs_status flush_file(const fs_file& file) {
  const fs_status s = enter("flush_file");
  if (done(s)) file_of(file).flushed = true;
  return s;
}

fs_status cut_file(const fs_file& file, uint64_t length) {
  const fs_status s = enter("cut_file");
  if (!done(s)) return s;
  file_of(file).bytes.resize(static_cast<size_t>(length));
  file_of(file).flushed = false;
  return s;
}

namespace {

// A call that only needs `file` open, which answers as set for it.
fs_status on_open_file(const char* call, const fs_file& file) {
  const fs_status s = enter(call);
  id_of(file);
  return s;
}

}  // namespace

fs_status reserve_room(const fs_file& file, uint64_t) { return on_open_file("reserve_room", file); }

fs_status lock_file(const fs_file& file) { return on_open_file("lock_file", file); }

void close_file(fs_file& file) {
  if (file.handle == -1) return;
  arrive("close_file");
  if (id_of(file) != 0) close_handle(file.handle);
  file.handle = -1;
}

// ------------------------------------------------------------------ names

fs_status link_unnamed(const fs_file& file, const fs_folder&, const std::string& to) {
  fs_status s = enter("link_unnamed", &to);
  if (done(s)) s = must_be_free(to);
  if (!done(s)) return s;
  d.folder.names[to] = id_of(file);
  note_named(to, "link_unnamed");
  return s;
}

// Moves the name `from` to `to`, which it replaces.
void move_name(const std::string& from, const fs_file& opened, const std::string& to,
               const char* call) {
  if (opened.handle != -1 && id_of(opened) != named(from)) {
    note_misuse(std::string(call) + " given an open file that is not the one renamed");
  }
  d.folder.names[to] = named(from);
  d.folder.names.erase(from);
  note_named(to, call);
}

fs_status rename_if_free(const fs_folder&, const std::string& from, const fs_file& opened,
                         const std::string& to) {
  fs_status s = enter("rename_if_free", &to);
  if (done(s)) s = must_exist(from);
  if (done(s)) s = must_be_free(to);
  if (done(s)) move_name(from, opened, to, "rename_if_free");
  return s;
}

fs_status link_name(const fs_folder&, const std::string& from, const std::string& to) {
  fs_status s = enter("link_name", &to);
  if (done(s)) s = must_exist(from);
  if (done(s)) s = must_be_free(to);
  if (!done(s)) return s;
  d.folder.names[to] = named(from);
  note_named(to, "link_name");
  return s;
}

fs_status rename_over(const fs_folder&, const std::string& from, const fs_file& opened,
                      const std::string& to) {
  fs_status s = enter("rename_over");
  if (done(s)) s = must_exist(from);
  if (!done(s)) return s;
  // Windows replaces no file that is held open (a sharing violation).
  if (d.config.windows && named(to) != 0 && d.folder.files[named(to)].open_count > 0) {
    return answer(fs_outcome::failed, 32);
  }
  move_name(from, opened, to, "rename_over");
  return s;
}

fs_status exchange_names(const fs_folder&, const std::string& a, const std::string& b) {
  fs_status s = enter("exchange_names");
  if (done(s)) s = must_exist(a);
  if (done(s)) s = must_exist(b);
  if (!done(s)) return s;
  std::swap(d.folder.names[a], d.folder.names[b]);
  note_named(a, "exchange_names");
  note_named(b, "exchange_names");
  return s;
}

fs_status remove_name(const fs_folder&, const std::string& name) {
  fs_status s = enter("remove_name");
  if (done(s)) s = must_exist(name);
  if (done(s)) d.folder.names.erase(name);
  return s;
}

// ------------------------------------------------------------ interruptions

void catch_interruptions() { d.caught = true; }

void hold_interruptions() {
  if (d.held) note_misuse("interruptions held twice");
  d.held = true;
}

// An interruption that arrived meanwhile acts now.
void release_interruptions() {
  d.held = false;
  if (!d.terminate_pending) return;
  run_handler();
  end_process();
}

void record_leftover(const fs_folder&, const std::string& name) {
  if (!d.held) note_misuse("a leftover recorded with interruptions not held");
  d.leftover_recorded = true;
  d.leftover = name;
}

void forget_leftover() {
  if (!d.held) note_misuse("a leftover forgotten with interruptions not held");
  d.leftover_recorded = false;
}

// A removal that fails keeps the record, so that it can be tried again.
fs_status remove_leftover() {
  const fs_status s = enter("remove_leftover");
  if (!done(s) || !d.leftover_recorded) return s;
  d.folder.names.erase(d.leftover);
  d.leftover_recorded = false;
  return s;
}

void report_write_failures_as_errors() {}
