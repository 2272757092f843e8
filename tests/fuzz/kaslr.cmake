# KASLR: the memory options of the command line, and the slot carving over
# arbitrary memory maps, avoided ranges and setup_data chains. Every stub
# source is linked in, so the decompressor's image stand-ins are too.
set(KASLR_FUZZ_FAKES ../fakes/fake_image.cpp)
stub_fuzz_target(kaslr_memmap fuzz_kaslr_memmap.cpp ${KASLR_FUZZ_FAKES})
stub_fuzz_target(kaslr_slots fuzz_kaslr_slots.cpp ${KASLR_FUZZ_FAKES})
# The RSDP search over arbitrary BIOS areas and EFI configuration tables. Its
# scan compares 8192 positions with the signature, reading each through the
# platform fake, which with comparison tracing costs most of the time; the
# target places the signatures itself.
stub_fuzz_target(kaslr_acpi_rsdp fuzz_acpi_rsdp.cpp ${KASLR_FUZZ_FAKES}
                 UNTRACED_COMPARISONS kaslr/acpi_rsdp.cpp runtime/string_routines.cpp
                                     tests/fakes/fake_platform.cpp)
