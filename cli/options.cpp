// Turns the argument vector into a run_options record; owns the usage text.
#include "cli/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/run_end.h"
#include "os/arguments.h"
#include "os/messages.h"

#ifndef VANDREL_VERSION
#error "VANDREL_VERSION is CMake's project version, defined by CMakeLists.txt"
#endif

namespace {

// The usage text asked for ("-h", or "-help" as the text itself advertises)
// ends the run successfully; shown for a mistaken command line (an unknown
// keyword, a missing value), it ends the run as a failure, so that a script
// sees that nothing was framed.
constexpr int EXIT_STATUS_USAGE_ASKED = 0;
constexpr int EXIT_STATUS_USAGE_MISTAKE = 1;

[[noreturn]] void usage_and_exit(int status) {
  print_usage();
  std::exit(status);
}

// Names the mistake in `line` on standard error, then shows the usage text
// and ends the run as a failure.
[[noreturn]] void mistake(const std::string& line) {
  write_error_line(line);
  usage_and_exit(EXIT_STATUS_USAGE_MISTAKE);
}

[[noreturn]] void print_version() {
  std::fputs("vandrel " VANDREL_VERSION "\n", stdout);
  std::exit(EXIT_STATUS_USAGE_ASKED);
}

bool asks_for_help(const char* key) {
  return std::strcmp(key, "h") == 0 || std::strcmp(key, "help") == 0 ||
         std::strcmp(key, "-help") == 0;
}

// The integer field a keyword sets, or nullptr for keywords that are not
// plain integers.
int32_t* integer_field(const char* key, run_options& o, origin_size& origin) {
  struct named_field {
    const char* key;
    int32_t* field;
  };
  const named_field fields[] = {
      {"x", &o.x},
      {"y", &o.y},
      {"startx", &o.startx},
      {"starty", &o.starty},
      {"hv", &o.hv},
      {"bunshi", &o.bunshi},
      {"bunbo", &o.bunbo},
      {"norm", &o.norm},
      {"mado", &o.mado},
      {"tapnum_y", &o.tapnum_y},
      {"tapnum_c", &o.tapnum_c},
      {"sizexminus", &o.sizexminus},
      {"sizexminusy", &o.sizexminusy},
      {"orgx", &origin.orgx},
      {"orgy", &origin.orgy},
  };
  for (const named_field& f : fields) {
    if (std::strcmp(key, f.key) == 0) return f.field;
  }
  return nullptr;
}

// The text field a keyword sets, or nullptr.
std::string* text_field(const char* key, run_options& o) {
  if (std::strcmp(key, "o") == 0) return &o.output_name;
  if (std::strcmp(key, "i") == 0) return &o.input_path;
  if (std::strcmp(key, "i2") == 0) return &o.input2_path;
  return nullptr;
}

}  // namespace

int32_t text_to_int32(const char* text) {
  const long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

std::string parse_options(int argc, const char* const* argv, run_options& options,
                          origin_size& origin) {
  std::string stray;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') {
      if (is_system_help_request(argv[i])) usage_and_exit(EXIT_STATUS_USAGE_ASKED);
      if (stray.empty()) stray = argv[i];
      continue;
    }
    const char* key = argv[i] + 1;
    if (asks_for_help(key)) usage_and_exit(EXIT_STATUS_USAGE_ASKED);
    if (std::strcmp(key, "-version") == 0) print_version();

    std::string* text = text_field(key, options);
    int32_t* integer = integer_field(key, options, origin);
    const bool is_fsc = std::strcmp(key, "Fsc") == 0;
    const std::string option = argv[i];
    if (text == nullptr && integer == nullptr && !is_fsc) {
      mistake("vandrel: unknown option '" + option + "'");
    }
    if (i + 1 >= argc) mistake("vandrel: option '" + option + "' needs a value");

    const char* value = argv[++i];
    if (text != nullptr) {
      *text = value;
    } else if (integer != nullptr) {
      *integer = text_to_int32(value);
    } else {
      options.Fsc = std::strtod(value, nullptr);
    }
  }
  return stray;
}

void require_input(const std::string& input_path, const std::string& stray) {
  if (!input_path.empty()) return;
  if (!stray.empty()) {
    end_run(run_failure::input_open, stray,
            "input file given without -i (vandrel -i FILE -o NAME)");
  }
  end_run(run_failure::input_open, std::string(), "no input file: name it with -i FILE");
}

void print_usage() {
  std::fputs(
      "Usage: vandrel [options]\n"
      "\toptions: \n"
      "\t  -help          : help\n"
      "\t  -i             : input bitmap filename(BMP24bittruecolor)\n"
      "\t  -o             : output bitmap file name(BMP24bittruecolor .bmp extension auto add\n",
      stderr);
}
