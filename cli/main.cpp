// vandrel: frames a 24-bit BMP picture, centred and unchanged, on a square
// mid-grey canvas sized from the picture's diagonal, and writes it as
// "<side>x<side>_<name>.bmp".
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "bmp/bmp_reader.h"
#include "bmp/bmp_writer.h"
#include "canvas/canvas.h"
#include "cli/options.h"
#include "cli/run_end.h"
#include "os/arguments.h"
#include "os/interruptions.h"

namespace {

// The picture of `path` on its grey canvas, row 0 at the top. A small
// allocation refused on the way (a message's text) ends the run with the
// memory message naming `path` and `no_memory`, made before it was needed.
planar_image framed_picture(const std::string& path, const std::string& no_memory) {
  try {
    // The reader gives its planes room for the canvas; the flip and the
    // composition then work in them, so the picture's memory is obtained
    // once and each phase hands it on to the next.
    planar_image upright = flip_rows(read_bmp24(path));  // row 0 at the top
    // The reader refuses any picture whose canvas would not fit a BMP file,
    // so the side fits comfortably in 32 bits.
    const auto side = static_cast<int32_t>(canvas_side(upright.width, upright.height));
    return compose_on_grey(std::move(upright), side);
  } catch (const std::bad_alloc&) {
    end_run(run_failure::memory_alloc, path, no_memory);
  }
}

// Writes `canvas` under the output name made from `name` (the "-o" text),
// which `name` then holds. A small allocation refused on the way (a name,
// an access rule) ends the run with the memory message naming the output
// (or, before its name is made, the "-o" text) and `no_memory`.
void write_framed(const planar_image& canvas, std::string& name, const std::string& no_memory) {
  try {
    name = make_output_name(canvas.width, canvas.height, name);
    write_bmp24(canvas, name);
  } catch (const std::bad_alloc&) {
    end_run(run_failure::memory_alloc, name, no_memory);
  }
}

}  // namespace

int main(int argc, char** argv) {
  report_write_failures_as_errors();  // a closed pipe or a size limit must not end the run
  // The arguments as text: on Windows, whatever the console's code page.
  const std::vector<std::string> arguments = program_arguments(argc, argv);
  std::vector<const char*> text_argv;
  for (const std::string& argument : arguments) text_argv.push_back(argument.c_str());
  origin_size origin;
  if (text_argv.size() < 2) {
    print_usage();
    return 0;
  }
  run_options options;
  const std::string stray =
      parse_options(static_cast<int>(text_argv.size()), text_argv.data(), options, origin);
  require_input(options.input_path, stray);

  // Each phase ends the run itself, with its message, when it cannot go on.
  const std::string no_memory = "cannot obtain memory (a small allocation was refused)";
  const planar_image canvas = framed_picture(options.input_path, no_memory);
  write_framed(canvas, options.output_name, no_memory);
  return 0;
}
