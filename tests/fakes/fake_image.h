#pragma once

#include <cstdint>

namespace fake {
// What stub::kernel_payload_address() answers.
extern uint32_t payload_address;
// How often stub::clear_stub_bss() was called.
extern unsigned stub_bss_clears;
}  // namespace fake
