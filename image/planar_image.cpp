// Allocation of picture buffers.
#include "image/planar_image.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/run_end.h"
#include "os/memory.h"

namespace {

// Ends the run for want of `size` bytes for `what` of the picture of `file`.
[[noreturn]] void end_for_memory(uint64_t size, const std::string& file, const char* what,
                                 const char* why) {
  end_run(run_failure::memory_alloc, file,
          "cannot obtain " + std::to_string(size) + " bytes of memory for " + what + why);
}

}  // namespace

byte_buffer alloc_picture_buffer(uint64_t size, const std::string& file, const char* what) {
  // Larger objects do not fit the address space, or (above PTRDIFF_MAX, on
  // 32-bit systems) could not be indexed or read in one request.
  if (size > static_cast<uint64_t>(PTRDIFF_MAX)) {
    end_for_memory(size, file, what, ": more than this program can address");
  }
  byte_buffer buffer(obtain_memory(size == 0 ? 1 : static_cast<size_t>(size)));
  if (!buffer) end_for_memory(size, file, what, "");
  return buffer;
}

byte_buffer alloc_picture_buffer(uint64_t size) {
  return alloc_picture_buffer(size, std::string(), "a picture buffer");
}

planar_image make_planar_image(int32_t width, int32_t height, uint64_t room,
                               const std::string& file) {
  planar_image image;
  image.width = width;
  image.height = height;
  image.room = std::max(room, static_cast<uint64_t>(width) * static_cast<uint64_t>(height));
  for (byte_buffer& plane : image.planes) {
    plane = alloc_picture_buffer(image.room, file, "one of the picture's three planes");
  }
  return image;
}
