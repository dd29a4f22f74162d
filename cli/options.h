// The command line: the option record, the scanner and the usage text.
#pragma once

#include <cstdint>
#include <string>

// Every option the command line accepts. Only input_path and output_name
// affect the result; the others are accepted and kept for compatibility with
// existing scripts. Fields are named exactly like their keywords.
struct run_options {
  int32_t x = 720;
  int32_t y = 480;
  int32_t startx = 0;
  int32_t starty = 0;
  std::string input_path;
  std::string input2_path;
  std::string output_name;  // the "-o" text; later the final file name
  int32_t hv = 0;
  int32_t sizexminus = 0;
  int32_t sizexminusy = 0;
  int32_t bunshi = 0;
  int32_t bunbo = 0;
  int32_t norm = 0;
  int32_t mado = 0;
  int32_t tapnum_y = 0;
  int32_t tapnum_c = 0;
  double Fsc = 0.0;
};

// The two picture-size options that live outside the record.
struct origin_size {
  int32_t orgx = 720;
  int32_t orgy = 480;
};

// Scans argv[1 .. argc-1] into `options` and `origin`. Arguments that do not
// start with '-' are skipped; the first of them is returned ("" when there
// is none), so that a file name given without "-i" can be pointed to it.
// "-h", "-help", "--help" and the system's own way of asking (on Windows
// "/?") print the usage text and end the process with status 0; "--version"
// prints "vandrel <version>" on standard output and ends it with status 0.
// An unknown keyword (a lone "-" included) or a value-taking keyword with no
// value after it is named on standard error ("vandrel: unknown option '-q'",
// "vandrel: option '-o' needs a value"), then the usage text follows and the
// process ends with status 1. The first of these the scan meets decides.
// Values are taken whole, whatever their length; numbers convert like
// atoi/atof but never overflow (out-of-range integers saturate).
std::string parse_options(int argc, const char* const* argv, run_options& options,
                          origin_size& origin);

// Ends the run with the input-open message when no input was named (no
// "-i", or an empty one): the line on standard error points `stray`, a file
// name given without "-i", to it, or says that no input was given.
void require_input(const std::string& input_path, const std::string& stray);

// Writes the usage text to standard error.
void print_usage();

// Decimal text to a signed 32-bit integer the way atoi reads it (leading
// space, optional sign, digits up to the first non-digit, 0 when none),
// saturating instead of overflowing.
int32_t text_to_int32(const char* text);
