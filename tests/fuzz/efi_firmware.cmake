# EFI stub: the firmware's answers, each driven through the fake firmware
# (tests/fakes/fake_firmware.cpp) with answers taken from the input.
set(EFI_FIRMWARE_FUZZ_FAKES ../fakes/fake_image.cpp ../fakes/fake_firmware.cpp)
# The GCD walk and the memory attribute protocol of protect_kernel_text.
stub_fuzz_target(efi_protect_text fuzz_efi_protect_text.cpp ${EFI_FIRMWARE_FUZZ_FAKES})
