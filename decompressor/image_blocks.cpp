#include "decompressor/image_layout.h"

namespace stub {

// Placeholders in initialised data; the image builder finds them by symbol
// and writes the values derived from the kernel it wraps.
__attribute__((used, section(".data.image_size_block"))) records::image_size_block image_size_block = {0, 0, 0, 0};
__attribute__((used, section(".data.payload_layout"))) records::payload_layout_block payload_layout = {0, 0, 0};

}  // namespace stub
