# Memory services, the exit from boot services with the e820 map, the
# randomised aligned allocation, and the stub's firmware pointers.
stub_sources(
  efi_globals.cpp
  memory.cpp
  exit_boot.cpp
  alloc_random.cpp)
