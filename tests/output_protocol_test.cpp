// The output's way of writing (output/output_file.cpp), run as the BMP
// writer runs it over the in-memory file system of file_system_double.cpp:
// on every kind of system it serves and from every state the output name
// may be in, with a fault, a kill, an interruption or another process's
// change at each call in turn, and every run checked against what a run
// promises: success leaves the complete new picture at the name with the
// rules it must have and nothing else; failure leaves the folder as it was;
// a kill or an interruption leaves the old state or the new one, and only
// the leftovers the documents name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "file_system_double.h"
#include "output/output_file.h"

namespace {

const std::string PICTURE = "BM: the new picture, byte by byte";
const std::string OLD_PICTURE = "BM: the old picture, which is longer than the new one";
constexpr uint32_t OLD_RULES = 0664;

// A kind of system, by the primitives it refuses.
struct system_kind {
  const char* name;
  std::set<std::string> refused;
  bool windows;
};

const std::vector<system_kind> SYSTEMS = {
    {"linux", {}, false},
    {"no_unnamed_files", {"create_unnamed"}, false},
    {"unnamed_files_not_named", {"link_unnamed"}, false},
    {"no_exchange", {"exchange_names"}, false},
    {"no_rename_if_free", {"create_unnamed", "rename_if_free"}, false},
    {"no_hard_links", {"create_unnamed", "rename_if_free", "link_name"}, false},
    {"rules_unread", {"create_unnamed", "exchange_names", "may_replace"}, false},  // macOS, BSDs
    {"windows", {"create_unnamed", "exchange_names"}, true},
    {"folder_refuses_new_files", {"create_unnamed", "create_named"}, false},
    {"append_only_folder",
     {"create_named", "may_replace", "remove_name", "rename_over", "rename_if_free",
      "exchange_names"},
     false},
    {"append_only_no_unnamed",
     {"create_unnamed", "create_named", "may_replace", "remove_name", "rename_over",
      "rename_if_free", "exchange_names"},
     false},
    {"no_locks_nor_room_check", {"lock_file", "reserve_room"}, false},
    {"rules_not_given", {"give_rules"}, false},
};

const system_kind& system_named(const std::string& name) {
  return *std::find_if(SYSTEMS.begin(), SYSTEMS.end(),
                       [&](const system_kind& s) { return s.name == name; });
}

// What the output name holds when the run starts.
enum class start { nothing, old_file, old_linked, old_sticky, old_foreign, read_only, fifo };
const start STARTS[] = {start::nothing,     start::old_file,  start::old_linked, start::old_sticky,
                        start::old_foreign, start::read_only, start::fifo};
const char* const START_NAMES[] = {"nothing",     "old_file",  "old_linked", "old_sticky",
                                   "old_foreign", "read_only", "fifo"};

void set_up(start state) {
  double_file old;
  old.bytes = OLD_PICTURE;
  old.rules = OLD_RULES;
  std::vector<std::string> names = {OUTPUT_NAME};
  switch (state) {
    case start::nothing:
      return;
    case start::old_file:
      break;
    case start::old_linked:  // a second name, which keeps the old picture
      names.push_back("other.bmp");
      break;
    case start::old_sticky:  // another user's, in a sticky folder: no rename may replace it
      old.replaceable = false;
      break;
    case start::old_foreign:  // rules this user cannot give; as long as the new picture
      old.rules_givable = false;
      old.bytes = std::string(PICTURE.size(), 'o');
      break;
    case start::read_only:
      old.writable = false;
      break;
    case start::fifo:
      old.kind = file_kind::fifo;
      break;
  }
  add_file(names, old);
}

struct run_result {
  bool succeeded = false;
  bool ended = false;               // killed or interrupted
  bool shared_replacement = false;  // the file to replace another was not private
  output_file out;
};

// One run of the writer's calls, from `state` on `system`, with `config`'s events.
run_result run_writer(const system_kind& system, start state, double_config config) {
  config.refused.insert(system.refused.begin(), system.refused.end());
  config.windows = system.windows;
  reset_double(config);
  set_up(state);
  fs_double.before = fs_double.folder;
  run_result r;
  const auto* bytes = reinterpret_cast<const uint8_t*>(PICTURE.data());
  try {
    const bool opened = open_output(OUTPUT_NAME, PICTURE.size(), r.out);
    // A new file that is to replace another is private to the run until then.
    r.shared_replacement =
        opened && r.out.exists && !r.out.in_place &&
        fs_double.folder.files[fs_double.handles[r.out.file.handle].file].rules != PRIVATE_RULES;
    r.succeeded = opened && write_output(r.out, bytes, 7) &&
                  write_output(r.out, bytes + 7, PICTURE.size() - 7) && finish_output(r.out);
    if (!r.succeeded) abandon_output(r.out);
  } catch (const process_ended&) {
    r.ended = true;
  }
  return r;
}

// ------------------------------------------------------------ the checks

bool same(const double_file& a, const double_file& b) {
  return a.kind == b.kind && a.bytes == b.bytes && a.rules == b.rules;
}

// Whether `bytes` are the new picture over the start of `old`, or all of it,
// as a write in place leaves them.
bool part_new(const std::string& bytes, const std::string& old) {
  for (size_t n = 0; n <= PICTURE.size(); ++n) {
    if (bytes == PICTURE.substr(0, n) + old.substr(std::min(n, old.size()))) return true;
  }
  return bytes == PICTURE;
}

// The call number of the last `call`; 0 when none.
int last_call(const char* call) {
  const auto& calls = fs_double.calls;
  for (size_t k = calls.size(); k > 0; --k) {
    if (std::strcmp(calls[k - 1], call) == 0) return static_cast<int>(k);
  }
  return 0;
}

// Whether the run's file took the name by a plain rename over what another
// process put there after the name was last checked, as the documents say
// it may: a new output where a free name cannot be taken without replacing,
// or between the check and the rename where names cannot be swapped.
bool unchecked_rename(const run_result& r) {
  const double_state& d = fs_double;
  return d.placed_by == std::string("rename_over") &&
         (!r.out.exists || (d.intruded && d.config.intruder != intrusion::change_rules &&
                            d.config.intrude_at == last_call("rename_over")));
}

// The rules the new picture must have at the name: those of the file it
// replaces, as they were when last read, or a new file's.
uint32_t rules_due(const run_result& r) {
  const double_state& d = fs_double;
  const auto at = d.before.names.find(OUTPUT_NAME);
  if (unchecked_rename(r)) return r.out.exists ? OLD_RULES : NEW_FILE_RULES;
  if (at == d.before.names.end()) return NEW_FILE_RULES;
  if (d.intruded && d.config.intruder == intrusion::change_rules &&
      d.config.intrude_at > last_call("give_rules")) {
    return OLD_RULES;  // changed after they were read
  }
  return d.before.files.at(at->second).rules;
}

// Whether `file` is the run's complete new picture, on the disk.
bool finished(const double_file& file) {
  return file.made_by_run && file.bytes == PICTURE && file.flushed;
}

// Whether a kill may leave `id` under the extra `name`: a temporary name
// holding the finished picture or the old file swapped out, or, where a
// system deletes nothing when the process dies, a named temporary file.
bool kill_may_leave(const std::string& name, uint64_t id, const run_result& r) {
  const double_file& file = fs_double.folder.files.at(id);
  return fs_double.config.kill_at != 0 && name.rfind("vandrel-", 0) == 0 &&
         (id == r.out.checked.index || finished(file) ||
          (file.made_named && !fs_double.config.windows));
}

// What became of the names other than the output's (all of them, for a
// picture written in place) against the promise; "" when nothing.
std::string other_names_broken(const run_result& r) {
  const double_state& d = fs_double;
  const bool in_place = r.out.in_place;
  for (const auto& [name, id] : d.before.names) {
    const auto now = d.folder.names.find(name);
    if (name == OUTPUT_NAME && !in_place) continue;
    if (now == d.folder.names.end() || now->second != id) return name + " lost its file";
    const double_file& was = d.before.files.at(id);
    const double_file& is = d.folder.files.at(id);
    if (in_place && id == r.out.checked.index
            ? is.rules != was.rules || !part_new(is.bytes, was.bytes)
            : !same(is, was)) {
      return name + " changed";
    }
  }
  // Nothing can remove a leftover whose removal failed at the run's end.
  const bool removal_failed =
      !r.succeeded && d.calls.back() == std::string("remove_leftover") &&
      (d.call_count == d.config.fault_at || d.call_count == d.config.fault2_at);
  for (const auto& [name, id] : d.folder.names) {
    if (name != OUTPUT_NAME && d.before.names.count(name) == 0 && !kill_may_leave(name, id, r) &&
        !(removal_failed && name == d.leftover)) {
      return name + " left";
    }
  }
  return "";
}

// What became of the output name against the promise; "" when nothing.
std::string output_name_broken(const run_result& r) {
  const double_state& d = fs_double;
  const uint64_t checked = r.out.checked.index;
  if (r.out.in_place) {
    const bool whole =
        d.folder.files.at(checked).bytes == PICTURE && d.folder.files.at(checked).flushed;
    return r.succeeded && !whole ? "in place, the file checked without the picture on the disk"
                                 : "";
  }
  const auto was = d.before.names.find(OUTPUT_NAME);
  const auto now = d.folder.names.find(OUTPUT_NAME);
  const bool kept = was == d.before.names.end()
                        ? now == d.folder.names.end()
                        : now != d.folder.names.end() && now->second == was->second &&
                              same(d.folder.files.at(now->second), d.before.files.at(was->second));
  const bool placed = now != d.folder.names.end() && finished(d.folder.files.at(now->second)) &&
                      d.folder.files.at(now->second).rules == rules_due(r);
  if (r.succeeded && !placed) return "success without the new picture at the name";
  // But two faults, the second in the undo of a new output's naming, may
  // leave it named: nothing is lost.
  const bool undo_failed = d.config.fault2_at != 0 && was == d.before.names.end() && placed;
  if (!r.succeeded && !r.ended && !kept && !undo_failed) return "failure with the name changed";
  if (r.ended && !kept && !placed) return "ended with neither the old nor the new at the name";
  return "";
}

// What the run `r` did against the promise; "" when nothing.
std::string violation(const run_result& r) {
  const double_state& d = fs_double;
  if (!d.misuse.empty()) return d.misuse;
  if (d.named_unflushed) return "the name given to a file not on the disk";
  if (!r.ended && (!d.handles.empty() || d.held)) return "a file left open or interruptions held";
  if (r.succeeded && d.failed_answered) return "success after a failure";
  if (r.shared_replacement) return "the new file for a replacement not private to the run";
  const std::string broken = other_names_broken(r);
  return broken.empty() ? output_name_broken(r) : broken;
}

// The run's events and calls, for a failure's message.
std::string describe(const system_kind& system, start state, const run_result& r) {
  const double_config& c = fs_double.config;
  std::string text = std::string(system.name) + " from " + START_NAMES[static_cast<int>(state)] +
                     (r.succeeded ? ", succeeded"
                      : r.ended   ? ", ended"
                                  : ", failed") +
                     "; outcomes (absent 1, taken 2, refused 3, failed 4) " +
                     std::to_string(static_cast<int>(c.fault)) + " at call " +
                     std::to_string(c.fault_at) + ", " +
                     std::to_string(static_cast<int>(c.fault2)) + " at " +
                     std::to_string(c.fault2_at) + "; kill at " + std::to_string(c.kill_at) +
                     "; interruption at " + std::to_string(c.terminate_at) + "; intrusion " +
                     std::to_string(static_cast<int>(c.intruder)) + " at " +
                     std::to_string(c.intrude_at) + "\n  calls:";
  for (const char* call : fs_double.calls) text += std::string(" ") + call;
  return text;
}

// Runs `config` from `state` on `system` and checks it; false, with a
// failure reported, when the promise was broken.
bool check_run(const system_kind& system, start state, const double_config& config) {
  const run_result r = run_writer(system, state, config);
  const std::string broken = violation(r);
  if (broken.empty()) return true;
  ADD_FAILURE() << broken << "\n  " << describe(system, state, r);
  return false;
}

// Runs every system from every starting state with `config`'s `*at` set to
// call 1, 2, 3 ... until a run makes fewer calls; stops at the first broken
// promise.
void sweep(double_config config, int double_config::*at) {
  for (const system_kind& system : SYSTEMS) {
    for (const start state : STARTS) {
      for (int k = 1; k <= fs_double.call_count + 1 || k == 1; ++k) {
        config.*at = k;
        if (!check_run(system, state, config)) return;
      }
    }
  }
}

}  // namespace

TEST(OutputProtocol, EachStartingStateTakesItsWay) {
  struct way {
    const char* system;
    start state;
    const char* taken;  // the call that names the new picture, "in place" or "refused"
  };
  const way WAYS[] = {
      {"linux", start::nothing, "link_unnamed"},
      {"linux", start::old_file, "exchange_names"},
      {"linux", start::old_linked, "exchange_names"},
      {"linux", start::old_sticky, "in place"},
      {"linux", start::old_foreign, "in place"},
      {"linux", start::read_only, "refused"},
      {"linux", start::fifo, "refused"},
      {"no_unnamed_files", start::nothing, "rename_if_free"},
      {"unnamed_files_not_named", start::nothing, "rename_if_free"},
      {"unnamed_files_not_named", start::old_file, "exchange_names"},
      {"no_exchange", start::old_file, "rename_over"},
      {"no_rename_if_free", start::nothing, "link_name"},
      {"no_hard_links", start::nothing, "rename_over"},
      {"rules_unread", start::nothing, "rename_if_free"},
      {"rules_unread", start::old_file, "in place"},
      {"windows", start::nothing, "rename_if_free"},
      {"windows", start::old_file, "rename_over"},
      {"folder_refuses_new_files", start::nothing, "refused"},
      {"folder_refuses_new_files", start::old_file, "in place"},
      {"append_only_folder", start::nothing, "link_unnamed"},
      {"append_only_folder", start::old_file, "in place"},
      {"append_only_no_unnamed", start::nothing, "refused"},
      {"no_locks_nor_room_check", start::old_sticky, "in place"},
      {"rules_not_given", start::old_file, "in place"},
  };
  for (const way& w : WAYS) {
    const run_result r = run_writer(system_named(w.system), w.state, double_config{});
    const std::string taken = !r.succeeded     ? "refused"
                              : r.out.in_place ? "in place"
                                               : fs_double.placed_by;
    EXPECT_EQ(taken, w.taken) << describe(system_named(w.system), w.state, r);
    EXPECT_EQ(violation(r), "") << describe(system_named(w.system), w.state, r);
  }
}

TEST(OutputProtocol, EveryAnswerAtEveryCallKeepsThePromise) {
  for (const fs_outcome outcome :
       {fs_outcome::failed, fs_outcome::refused, fs_outcome::absent, fs_outcome::taken}) {
    double_config config;
    config.fault = outcome;
    sweep(config, &double_config::fault_at);
  }
}

TEST(OutputProtocol, KillAtEveryCallLeavesOldOrNewAndOnlyNamedLeftovers) {
  sweep(double_config{}, &double_config::kill_at);
}

TEST(OutputProtocol, InterruptionAtEveryCallLeavesOldOrNewAndNothingElse) {
  sweep(double_config{}, &double_config::terminate_at);
}

TEST(OutputProtocol, AnotherProcessChangingTheFolderBeforeEveryCallKeepsThePromise) {
  for (const intrusion kind :
       {intrusion::save_private, intrusion::remove_file, intrusion::put_link, intrusion::put_fifo,
        intrusion::take_free_name, intrusion::change_rules}) {
    double_config config;
    config.intruder = kind;
    sweep(config, &double_config::intrude_at);
  }
}

TEST(OutputProtocol, TwoFaultsInOneRunKeepThePromise) {
  const std::pair<const char*, start> SAMPLE[] = {
      {"linux", start::nothing},
      {"linux", start::old_file},
      {"no_exchange", start::old_file},
      {"no_hard_links", start::nothing},
      {"windows", start::old_file},
      {"unnamed_files_not_named", start::old_file},
      {"no_rename_if_free", start::nothing},
      {"windows", start::nothing},
      {"no_unnamed_files", start::old_file},
  };
  for (const auto& [system, state] : SAMPLE) {
    for (const fs_outcome first : {fs_outcome::failed, fs_outcome::refused}) {
      for (const fs_outcome second : {fs_outcome::failed, fs_outcome::refused}) {
        double_config config;
        config.fault = first;
        config.fault2 = second;
        for (int k = 1; k == 1 || k <= fs_double.call_count; ++k) {
          config.fault_at = k;
          for (int k2 = k + 1; k2 == k + 1 || k2 <= fs_double.call_count + 1; ++k2) {
            config.fault2_at = k2;
            if (!check_run(system_named(system), state, config)) return;
          }
        }
      }
    }
  }
}
