// Running the built program from a test: in a fresh directory, with its
// status, standard output and standard error captured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bmp_builder.h"

struct run_result {
  int status = -1;
  std::string out;
  std::string err;
};

// A new empty directory named after the running test, inside a folder of
// this run's own that is removed when the tests end.
std::filesystem::path fresh_dir();

// A fresh_dir holding in.bmp, `picture`'s file.
std::filesystem::path folder_with_input(const test_picture& picture = SMALL);

// A folder_with_input holding also OLD_OUTPUT at the name of its output for
// "-o framed", 10x10_framed.bmp.
std::filesystem::path folder_with_old_output();

// The command that starts the program, quoted for the shell. Where the
// environment variable VANDREL_PROGRAMS names a folder, the copy in it is run
// instead; where the tests run as root, a copy in their own folder, which the
// ordinary user whose runs some tests make can reach wherever the build
// folder is.
std::string tool_command();

#ifndef _WIN32
// The command that starts the program with its calls to make a file without
// a name refused, as file systems and systems without such files refuse them
// (through a library preloaded into it), so that it writes through a named
// temporary file; "" where that cannot be done (no native build without
// sanitizers).
std::string without_unnamed_files();
#endif

// Where a file the build made is to be found by the program: `built`, or its
// copy (see tool_command).
std::string built_file(const std::filesystem::path& built);

// Runs `program` in `dir` with `args` (UTF-8, already quoted where needed),
// after the shell commands in `setup` (for example "ulimit -f 4 && ", or a
// command the program runs under).
run_result run_tool(const std::filesystem::path& dir, const std::string& args,
                    const std::string& setup = "", const std::string& program = tool_command());

#ifndef _WIN32
#include <sys/types.h>

// The commands that make the program run as an ordinary user, whom
// permissions bind: the user running the tests or, for root, nobody.
std::string as_ordinary_user();

// Whether the program runs as the ordinary user here: run with no
// arguments from `dir`, it prints its usage text.
bool runs_as_ordinary_user(const std::filesystem::path& dir);

// Makes `path` the ordinary user's, where the tests run as root; false
// when that fails.
bool give_to_ordinary_user(const std::filesystem::path& path);

// Takes from everyone the right to create files in `dir`, once its files are
// in place; unlock_folder gives it back (and the suite does, whatever a
// test's outcome, before it removes its folders).
void lock_folder(const std::filesystem::path& dir);
void unlock_folder(const std::filesystem::path& dir);

// Puts `old` in `output`, a file the program then may only write in place
// when run as the ordinary user: the file that user's, its folder locked;
// false when the file cannot be given.
bool lock_in_place(const std::filesystem::path& output, const std::vector<uint8_t>& old);

#ifdef __linux__
// The value of the extended attribute `name` of `path`; empty when it has none.
std::vector<uint8_t> attribute(const std::filesystem::path& path, const char* name);
#endif

// The program run under strace, with the options that follow; a sanitizer's
// leak check, which cannot work under a tracer, is left out.
const char* const STRACE = "env ASAN_OPTIONS=detect_leaks=0 strace -f -qq ";

// Why the program cannot be run under strace here, or "" when it can.
std::string strace_problem();

// Runs "-i in.bmp -o framed" in `dir` under strace with `options`, after the
// commands in `user` (such as as_ordinary_user()); what strace reports goes
// to the result's standard error.
run_result run_traced(const std::filesystem::path& dir, const std::string& options,
                      const std::string& user = "");

// Starts `program` (tool_command() or without_unnamed_files()) in `dir` with
// `args`, after the shell commands in `setup`, without waiting for it.
pid_t start_tool(const std::filesystem::path& dir, const std::string& args,
                 const std::string& setup = "", const std::string& program = tool_command());

// Waits until the started program, or a program it started (one it runs
// under strace, say), has `file` open; false when it ended first, or after a
// minute.
bool wait_until_open(pid_t pid, const std::filesystem::path& file);

// Waits until the started program, run under `strace -f -o trace`, has been
// stopped by a signal (one strace injected, say), as strace writes to
// `trace`; returns the stopped process's id, which SIGCONT lets go on, or -1
// when the run ended first, or after a minute.
pid_t wait_until_stopped(pid_t pid, const std::filesystem::path& trace);

// Waits for the started program to end; returns its exit status, or
// SIGNALLED plus the signal that ended it. After `seconds`, it is killed
// (SIGKILL).
constexpr int SIGNALLED = 128;
int wait_tool(pid_t pid, int seconds = 600);

// Puts OLD_OUTPUT at 3610x3610_big.bmp in `dir`, a
// folder_with_input(big_picture()), starts `program` there on
// "-i in.bmp -o big" after `setup` (see start_tool) and stops it (SIGSTOP) once it writes its new
// output file, with fewer than BIG_FRAMED_SIZE bytes of it written, so that whatever the caller
// does before it continues the program (SIGCONT) happens while it writes, however loaded the
// machine. A run stopped too late, or ended first, is waited for and another started, three in all;
// returns the stopped run's id, or -1 when none could be stopped.
pid_t start_stopped_while_writing(const std::filesystem::path& dir, const std::string& setup = "",
                                  const std::string& program = tool_command());

// Sends `sig` to a run stopped while it writes (see
// start_stopped_while_writing) and returns the signal that ended it (0 when
// it ended by itself), or NOT_SENT when no run could be stopped in time.
constexpr int NOT_SENT = -1;
int run_tool_interrupted(const std::filesystem::path& dir, int sig, const std::string& setup = "",
                         const std::string& program = tool_command());
#endif

// Runs the program once for each of `args`, all at once, in `dir`, under
// the command `runner` (such as as_ordinary_user()); the runs' results, in
// the order of `args`.
std::vector<run_result> run_tools_at_once(const std::filesystem::path& dir,
                                          const std::vector<std::string>& args,
                                          const std::string& runner = "");

// The names of the entries in `dir`, as UTF-8.
std::set<std::string> names_in(const std::filesystem::path& dir);
