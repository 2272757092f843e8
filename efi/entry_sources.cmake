# The UEFI entry points, efi_stub_entry and the kernel placement under UEFI,
# with the firmware RNG read the placement uses, and what a failed boot gives
# back to the firmware.
stub_sources(
  entry.cpp
  stub_entry.cpp
  placement.cpp
  rng_bytes.cpp
  holdings.cpp)
