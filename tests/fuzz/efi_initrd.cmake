# EFI stub: the "initrd=" search, name parsing and file loading over fuzzed
# LoadOptions with a small file system of its own.
stub_fuzz_target(efi_option_files fuzz_efi_option_files.cpp ../fakes/fake_image.cpp)
