# EFI stub: the firmware's answers, each driven through the fake firmware
# (tests/fakes/fake_firmware.cpp) with answers taken from the input.
set(EFI_FIRMWARE_FUZZ_FAKES ../fakes/fake_image.cpp ../fakes/fake_firmware.cpp)
# The GCD walk and the memory attribute protocol of protect_kernel_text.
stub_fuzz_target(efi_protect_text fuzz_efi_protect_text.cpp ${EFI_FIRMWARE_FUZZ_FAKES})
# SecureBoot, SetupMode and MokSBStateRT answers.
stub_fuzz_target(efi_secure_boot fuzz_efi_secure_boot.cpp ${EFI_FIRMWARE_FUZZ_FAKES})
# RNG answers and the previous seed table.
stub_fuzz_target(efi_boot_seed fuzz_efi_boot_seed.cpp ${EFI_FIRMWARE_FUZZ_FAKES})
# TCG2 answers: the event log, the final-events table, the measurement. The
# log's copy may be as large as the firmware grants; the byte loops of the
# string routines would spend most of the time in comparison tracing.
stub_fuzz_target(efi_tpm_log fuzz_efi_tpm_log.cpp ${EFI_FIRMWARE_FUZZ_FAKES}
                 UNTRACED_COMPARISONS runtime/string_routines.cpp)
# GOP mode lists and the mode choice of video=efifb:, and the UGA fallback.
stub_fuzz_target(efi_graphics fuzz_efi_graphics.cpp ${EFI_FIRMWARE_FUZZ_FAKES})
# PCI I/O handles and option ROMs with a loader's setup_data chain, and the
# bus-master shutdown.
stub_fuzz_target(efi_pci fuzz_efi_pci.cpp ${EFI_FIRMWARE_FUZZ_FAKES})
# Memory maps through the slot search of the randomised aligned allocation.
stub_fuzz_target(efi_alloc_random fuzz_efi_alloc_random.cpp ${EFI_FIRMWARE_FUZZ_FAKES})
# Memory maps through exit_boot's e820 conversion and the extension node.
stub_fuzz_target(efi_exit_boot fuzz_efi_exit_boot.cpp ${EFI_FIRMWARE_FUZZ_FAKES})
# Load File 2 answers for the initial RAM disk.
stub_fuzz_target(efi_initrd fuzz_efi_initrd.cpp ${EFI_FIRMWARE_FUZZ_FAKES})
