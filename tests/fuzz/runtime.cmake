# Fuzz targets of the runtime library: the in-place lookup scanners (with
# the serial console decoder on top), the tokeniser and the number parsers.
# Every stub source is linked in, so the decompressor's image stand-ins
# (tests/fakes/fake_image.cpp) must be too.
set(RUNTIME_FUZZ_FAKES ../fakes/fake_image.cpp)
# The window road scans 64 KiB twice per input; with comparison tracing in
# the scanners that costs about 2.7 ms an input, without it about 0.35 ms.
# The names they compare with come from the input itself.
stub_fuzz_target(runtime_cmdline_lookup fuzz_cmdline_lookup.cpp ${RUNTIME_FUZZ_FAKES}
                 UNTRACED_COMPARISONS runtime/cmdline.cpp)
stub_fuzz_target(runtime_cmdline_tokens fuzz_cmdline_tokens.cpp ${RUNTIME_FUZZ_FAKES})
stub_fuzz_target(runtime_numbers fuzz_numbers.cpp ${RUNTIME_FUZZ_FAKES})
