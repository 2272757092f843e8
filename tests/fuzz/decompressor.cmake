# Decompressor: unpack_kernel on damaged payloads with build-block values the
# image builder can produce, and extract_kernel on arbitrary pages (the
# clean-up of a dirty page, the console and the RSDP search that read it).
set(DECOMPRESSOR_FUZZ_FAKES ../fakes/fake_image.cpp)
stub_fuzz_target(decompressor_unpack_kernel fuzz_unpack_kernel.cpp ${DECOMPRESSOR_FUZZ_FAKES})
stub_fuzz_target(decompressor_page_cleanup fuzz_page_cleanup.cpp ${DECOMPRESSOR_FUZZ_FAKES})
