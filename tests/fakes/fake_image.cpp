// Host stand-ins for what the stub knows of its own image: the payload's
// address is whatever a test says, and clearing stub_bss is only counted
// (on the host it would clear the test program's own data).
#include "tests/fakes/fake_image.h"

#include "decompressor/image_layout.h"

namespace fake {
uint32_t payload_address = 0;
unsigned stub_bss_clears = 0;
}  // namespace fake

namespace stub {
u32 kernel_payload_address() { return fake::payload_address; }
void clear_stub_bss() { ++fake::stub_bss_clears; }
}  // namespace stub
