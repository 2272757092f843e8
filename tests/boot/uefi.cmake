# UEFI boot tests: the image as a PE32 EFI application (objdump, sbsign) and
# booted by the 32-bit OVMF firmware from the UEFI shell, on both UEFI roads
# (the PE entry, and the handover entry through the UEFI test loader of
# tests/efi_loader), and from removable media without the shell. The runner is uefi_boot.py (Python 3, standard library,
# reusing bootlib.py).
add_subdirectory(${CMAKE_SOURCE_DIR}/tests/efi_loader ${CMAKE_BINARY_DIR}/tests/efi_loader)
if(TARGET efi_app_image_test)
  add_dependencies(efi_app_image_test efi_test_loader)
endif()

set(UEFI_BOOT_RUNNER ${CMAKE_CURRENT_SOURCE_DIR}/uefi_boot.py)
set(OVMF32_CODE /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd CACHE FILEPATH "32-bit OVMF code (ovmf-ia32)")
set(OVMF32_VARS /usr/share/OVMF/OVMF32_VARS_4M.fd CACHE FILEPATH "32-bit OVMF variable store template")
find_program(OBJDUMP_PROGRAM objdump)
find_program(SBSIGN_PROGRAM sbsign)
find_program(SBVERIFY_PROGRAM sbverify)
find_program(OPENSSL_PROGRAM openssl)
find_program(MKFS_FAT_PROGRAM mkfs.fat PATHS /sbin /usr/sbin)
find_program(MCOPY_PROGRAM mcopy)
find_program(SWTPM_PROGRAM swtpm)
find_program(CERT_TO_EFI_SIG_LIST_PROGRAM cert-to-efi-sig-list)
find_program(SIGN_EFI_SIG_LIST_PROGRAM sign-efi-sig-list)

# uefi_test(<case> [TIMEOUT seconds]): one case of uefi_boot.py as a CTest test.
function(uefi_test case)
  cmake_parse_arguments(UT "" "TIMEOUT" "" ${ARGN})
  if(NOT UT_TIMEOUT)
    set(UT_TIMEOUT 240)
  endif()
  add_test(NAME uefi.${case}
           COMMAND ${Python3_EXECUTABLE} ${UEFI_BOOT_RUNNER} --build ${CMAKE_BINARY_DIR} test ${case})
  set_tests_properties(uefi.${case} PROPERTIES TIMEOUT ${UT_TIMEOUT} LABELS uefi
                       ENVIRONMENT "OVMF32_CODE=${OVMF32_CODE};OVMF32_VARS=${OVMF32_VARS}")
endfunction()

# The image and the test loader as PE32 EFI applications; signing.
if(OBJDUMP_PROGRAM AND SBSIGN_PROGRAM AND SBVERIFY_PROGRAM AND OPENSSL_PROGRAM)
  uefi_test(pe_format TIMEOUT 60)
else()
  message(WARNING "objdump, sbsign, sbverify or openssl not found: no PE format test")
endif()

if(NOT EXISTS ${OVMF32_CODE} OR NOT EXISTS ${OVMF32_VARS} OR NOT MKFS_FAT_PROGRAM OR NOT MCOPY_PROGRAM)
  message(WARNING "32-bit OVMF (ovmf-ia32), mkfs.fat or mcopy not found: no UEFI boot tests")
  return()
endif()

# The PE road: the EFI shell starts the image.
uefi_test(pe_default)
uefi_test(pe_nokaslr)
uefi_test(pe_memmap)
uefi_test(pe_mem_after_longer_word)
uefi_test(pe_quiet)
uefi_test(pe_corrupt_payload)
uefi_test(pe_damaged_kernel)
uefi_test(pe_initrd)
uefi_test(pe_initrd_missing)
uefi_test(pe_noinitrd)
uefi_test(pe_boot_seed)
if(SBSIGN_PROGRAM AND OPENSSL_PROGRAM)
  uefi_test(pe_signed)
endif()
# Secure Boot on (test keys enrolled; the firmware's boot manager starts the image).
if(SBSIGN_PROGRAM AND OPENSSL_PROGRAM AND CERT_TO_EFI_SIG_LIST_PROGRAM AND SIGN_EFI_SIG_LIST_PROGRAM)
  uefi_test(secure_boot_on)
else()
  message(WARNING "sbsign, openssl or efitools not found: no Secure Boot boot test")
endif()
# The handover road: the UEFI test loader starts the image.
uefi_test(handover)
uefi_test(handover_ami_debug)
uefi_test(handover_ami_default_level)
uefi_test(handover_bad_systab)
uefi_test(handover_looping_setup_data)
uefi_test(handover_setup_data_above_4g)
# The firmware's boot manager starts the image from a USB stick.
uefi_test(removable_media)
# The initial RAM disk from a Load File 2 provider (tests/efi_loader's
# initrd_provider.efi, loaded by the shell before the image), on both roads.
uefi_test(pe_initrd_provider)
uefi_test(handover_initrd_provider)
uefi_test(pe_noinitrd_provider)
# With a software TPM (swtpm): the event log and the measurements, on both roads.
if(SWTPM_PROGRAM)
  uefi_test(pe_tpm)
  uefi_test(handover_tpm_initrd_provider)
  # With tests/efi_loader's tpm_get_log.efi run first, the stub's
  # measurements land in the firmware's final events too.
  uefi_test(pe_tpm_final_events)
else()
  message(WARNING "swtpm not found: no TPM boot tests")
endif()
