# EFI stub: the bounded formatter over fuzzed formats and arguments, the
# LoadOptions conversion with its EFI_LOAD_OPTION fix-up, and the stub's
# option parser. Every stub source is linked in, so the decompressor's image
# stand-ins are too.
set(EFI_FUZZ_FAKES ../fakes/fake_image.cpp)
stub_fuzz_target(efi_format fuzz_efi_format.cpp ${EFI_FUZZ_FAKES})
stub_fuzz_target(efi_loadoptions fuzz_efi_loadoptions.cpp ${EFI_FUZZ_FAKES})
stub_fuzz_target(efi_stub_options fuzz_efi_stub_options.cpp ${EFI_FUZZ_FAKES})
