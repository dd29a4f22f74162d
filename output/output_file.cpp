// The output's writing, step by step, for every system: which file the
// picture goes to, how it is put in place, and what each failure undoes.
#include "output/output_file.h"

#include <chrono>
#include <cstdio>

#include "os/interruptions.h"

namespace {

// How many files that took the name while a run replaced it (other runs
// finishing first, say) the run takes the rules of before it gives up.
constexpr int REPLACE_ATTEMPTS = 16;
constexpr int TEMP_NAME_ATTEMPTS = 64;

bool ok(const fs_status& s) { return s.outcome == fs_outcome::done; }
bool refused(const fs_status& s) { return s.outcome == fs_outcome::refused; }

// Records why the run cannot go on; false, for the caller to return.
bool fail(output_file& out, const fs_status& why) {
  out.error = why;
  return false;
}

// ------------------------------------------------------------ the new file

// "vandrel-" and 16 hexadecimal digits mixed from the clock, the process id
// and `attempt`, then ".tmp".
std::string temporary_name(int attempt) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const uint64_t salt = static_cast<uint64_t>(now) * 0x9E3779B97F4A7C15u ^ process_id() << 32 ^
                        static_cast<uint64_t>(attempt);
  char name[40];
  std::snprintf(name, sizeof name, "vandrel-%016llx.tmp", static_cast<unsigned long long>(salt));
  return name;
}

// Gives `file` a fresh temporary name in the output's folder, recorded for
// removal as it appears: the unnamed `file` linked there (`link`), or a new
// file created there (never in a folder whose names cannot be removed).
fs_status take_temporary_name(output_file& out, bool link, bool private_file, fs_file& file) {
  catch_interruptions();
  fs_status s{fs_outcome::taken, 0};
  for (int attempt = 0; s.outcome == fs_outcome::taken && attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
    const std::string name = temporary_name(attempt);
    hold_interruptions();
    s = link ? link_unnamed(file, out.folder, name)
             : create_named(out.folder, name, private_file, file);
    if (ok(s)) record_leftover(out.folder, name);
    release_interruptions();
    if (ok(s)) out.temp_name = name;
  }
  return s.outcome == fs_outcome::taken ? fs_status{fs_outcome::failed, 0, "no free temporary name"}
                                        : s;
}

// The new file: unnamed where the system allows, so that nothing is left
// however the run ends; otherwise under a temporary name.
fs_status create_new_file(output_file& out, bool private_file) {
  const fs_status s = create_unnamed(out.folder, private_file, out.file);
  return refused(s) ? take_temporary_name(out, false, private_file, out.file) : s;
}

fs_status drop_new_file(output_file& out) {
  close_file(out.file);
  out.temp_name.clear();
  return remove_leftover();
}

// Where the system refuses to name the unnamed new file: its picture copied
// to a new file under a temporary name, flushed, which takes its place.
fs_status move_to_named_file(output_file& out, bool private_file) {
  fs_file named;
  fs_status s = take_temporary_name(out, false, private_file, named);
  if (ok(s)) s = copy_bytes(out.file, named, out.written);
  if (ok(s)) s = flush_file(named);
  close_file(out.file);
  out.file = named;
  return s;
}

// ------------------------------------------------------------ in place

// The existing file itself, locked so that runs writing it take turns (a
// file system without locks lets the run go on), with room for the whole
// picture reserved, or at least seen free, before anything is overwritten.
bool start_in_place(output_file& out) {
  fs_status s = lock_file(out.existing);
  if (ok(s) || refused(s)) s = reserve_room(out.existing, out.length);
  if (!ok(s) && !refused(s)) return fail(out, s);
  out.in_place = true;
  out.file = out.existing;
  out.existing = fs_file{};
  return true;
}

// Cut to the new length, then flushed, so that the cut reaches the disk with
// the picture. Closing the file ends the lock.
bool finish_in_place(output_file& out) {
  fs_status s = cut_file(out.file, out.written);
  if (ok(s)) s = flush_file(out.file);
  close_file(out.file);
  return ok(s) || fail(out, s);
}

// ------------------------------------------------------------ replacing

// Takes what the output name holds now as the file to replace: a regular
// file this user may write, which a rename may replace.
fs_status check_existing(output_file& out) {
  close_file(out.existing);
  fs_status s = open_existing(out.folder, out.leaf, out.existing);
  if (ok(s)) s = identify(out.existing, out.checked);
  if (ok(s)) s = may_replace(out.folder, out.existing);
  out.exists = true;
  return s;
}

// A new file for an existing output, private to the run, once a trial shows
// that it can carry the old file's rules exactly; otherwise the old file is
// written in place.
bool start_replacement(output_file& out) {
  fs_status s = may_replace(out.folder, out.existing);
  if (ok(s)) {
    s = create_new_file(out, true);
    if (ok(s)) s = give_rules(out.existing, out.file);
    if (ok(s)) s = make_private(out.file);
    if (ok(s)) return true;
    const fs_status dropped = drop_new_file(out);
    if (!ok(dropped)) return fail(out, dropped);
  }
  return refused(s) ? start_in_place(out) : fail(out, s);
}

enum class swap_result { swapped, another_file, failed };

// Puts back what a swap took out of the name, dropping the new file; where
// that fails, swaps again after all, which leaves the new file under the
// temporary name, recorded for removal.
void put_back(output_file& out) {
  if (!ok(rename_over(out.folder, out.temp_name, fs_file{}, out.leaf)) &&
      ok(exchange_names(out.folder, out.temp_name, out.leaf))) {
    record_leftover(out.folder, out.temp_name);
  }
  out.temp_name.clear();
}

// After a swap: kept only if what came out is the file checked, which is
// then removed; another file is swapped back. The temporary name is not
// recorded for removal while it holds a file not the run's own.
swap_result check_swap(output_file& out, fs_status& s) {
  forget_leftover();
  fs_identity came_out;
  s = identify_name(out.folder, out.temp_name, came_out);
  if (ok(s) && same_file(came_out, out.checked)) {
    s = remove_name(out.folder, out.temp_name);
    if (!ok(s)) put_back(out);
    out.temp_name.clear();
    return ok(s) ? swap_result::swapped : swap_result::failed;
  }
  const fs_status told = s;
  s = exchange_names(out.folder, out.temp_name, out.leaf);
  if (!ok(s)) {
    put_back(out);
    return swap_result::failed;
  }
  record_leftover(out.folder, out.temp_name);
  s = told;
  return ok(told) ? swap_result::another_file : swap_result::failed;
}

// Where names cannot be swapped: the name is checked to hold the file
// checked, then renamed over, which a file put there between the two steps
// would lose.
swap_result rename_checked(output_file& out, fs_status& s) {
  fs_identity now;
  s = identify_name(out.folder, out.leaf, now);
  if (ok(s) && !same_file(now, out.checked)) return swap_result::another_file;
  if (ok(s)) s = rename_over(out.folder, out.temp_name, out.file, out.leaf);
  if (!ok(s)) return swap_result::failed;
  forget_leftover();
  out.temp_name.clear();
  return swap_result::swapped;
}

// One try at putting the new file, under its temporary name, in the place
// of the file checked, with interruptions held so that none removes the
// wrong file.
swap_result swap_in(output_file& out, fs_status& s) {
  hold_interruptions();
  keep_file(out.file, true);
  s = exchange_names(out.folder, out.temp_name, out.leaf);
  swap_result result = swap_result::failed;
  if (ok(s)) {
    result = check_swap(out, s);
  } else if (refused(s)) {
    result = rename_checked(out, s);
  }
  if (result != swap_result::swapped) keep_file(out.file, false);
  release_interruptions();
  return result;
}

// Puts the complete, flushed new file in the place of the file checked,
// given that file's rules as they are now. A file that took the name
// meanwhile and may be replaced as the checked one could gives the new file
// its rules in turn before the next try; any other ends the run and stays.
bool replace_checked(output_file& out) {
  fs_status s =
      out.temp_name.empty() ? take_temporary_name(out, true, true, out.file) : fs_status{};
  if (refused(s)) s = move_to_named_file(out, true);
  for (int attempt = 0; ok(s) && attempt < REPLACE_ATTEMPTS; ++attempt) {
    s = give_rules(out.existing, out.file);
    close_file(out.existing);  // Windows replaces no file held open
    const swap_result result = ok(s) ? swap_in(out, s) : swap_result::failed;
    if (result == swap_result::swapped) {
      close_file(out.file);
      return true;
    }
    if (result == swap_result::failed) break;
    s = check_existing(out);
  }
  return fail(out,
              ok(s) ? fs_status{fs_outcome::failed, 0, "it kept changing hands meanwhile"} : s);
}

// ------------------------------------------------------------ a new output

// Renames the new file from its temporary name to the output's name only
// while that is free: in one step where the system can; otherwise by a
// second name and the removal of the first; where the file system has no
// second names, by a plain rename, which could replace a file made at that
// very moment.
fs_status rename_to_free_name(output_file& out) {
  hold_interruptions();
  keep_file(out.file, true);
  fs_status s = rename_if_free(out.folder, out.temp_name, out.file, out.leaf);
  if (refused(s)) {
    s = link_name(out.folder, out.temp_name, out.leaf);
    if (ok(s)) {
      s = remove_name(out.folder, out.temp_name);
      if (!ok(s)) remove_name(out.folder, out.leaf);
    } else if (refused(s)) {
      s = rename_over(out.folder, out.temp_name, out.file, out.leaf);
    }
  }
  if (ok(s)) {
    forget_leftover();
    out.temp_name.clear();
  } else {
    keep_file(out.file, false);
  }
  release_interruptions();
  return s;
}

// Gives the complete, flushed new output its name, only while it is free.
fs_status name_new_output(output_file& out) {
  if (out.temp_name.empty()) {
    const fs_status s = link_unnamed(out.file, out.folder, out.leaf);
    if (!refused(s)) return s;
    const fs_status moved = move_to_named_file(out, false);
    if (!ok(moved)) return moved;
  }
  return rename_to_free_name(out);
}

// Puts the new output at its name, which was free when checked. A file that
// took the name meanwhile is replaced as an existing output would be, if it
// may be; any other ends the run and stays.
bool place_new(output_file& out) {
  fs_status s = name_new_output(out);
  if (ok(s)) {
    close_file(out.file);
    return true;
  }
  if (s.outcome != fs_outcome::taken) return fail(out, s);
  s = check_existing(out);
  return ok(s) ? replace_checked(out) : fail(out, s);
}

}  // namespace

bool open_output(const std::string& path, uint64_t length, output_file& out) {
  out.length = length;
  fs_status s = open_folder(path, out.folder, out.leaf);
  if (!ok(s)) return fail(out, s);
  s = open_existing(out.folder, out.leaf, out.existing);
  if (s.outcome == fs_outcome::absent) {
    s = create_new_file(out, false);
    return ok(s) || fail(out, s);
  }
  if (ok(s)) s = identify(out.existing, out.checked);
  if (!ok(s)) return fail(out, s);
  out.exists = true;
  return start_replacement(out);
}

bool write_output(output_file& out, const uint8_t* bytes, size_t count) {
  const fs_status s = write_bytes(out.file, bytes, count);
  if (!ok(s)) return fail(out, s);
  out.written += count;
  return true;
}

bool finish_output(output_file& out) {
  if (out.in_place) return finish_in_place(out);
  // On the disk before it is named: a power cut then leaves the old picture
  // or the new one, never an empty file.
  const fs_status s = flush_file(out.file);
  if (!ok(s)) return fail(out, s);
  return out.exists ? replace_checked(out) : place_new(out);
}

void abandon_output(output_file& out) {
  close_file(out.file);
  close_file(out.existing);
  out.temp_name.clear();
  remove_leftover();
}
