# KASLR: the memory options of the command line, and the slot carving over
# arbitrary memory maps, avoided ranges and setup_data chains. Every stub
# source is linked in, so the decompressor's image stand-ins are too.
set(KASLR_FUZZ_FAKES ../fakes/fake_image.cpp)
stub_fuzz_target(kaslr_memmap fuzz_kaslr_memmap.cpp ${KASLR_FUZZ_FAKES})
stub_fuzz_target(kaslr_slots fuzz_kaslr_slots.cpp ${KASLR_FUZZ_FAKES})
