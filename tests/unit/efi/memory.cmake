# The fake firmware, a library of its own so that every EFI test can link it.
if(NOT TARGET fake_firmware)
  add_library(fake_firmware STATIC ${CMAKE_SOURCE_DIR}/tests/fakes/fake_firmware.cpp)
  target_compile_options(fake_firmware PRIVATE -g -Wall -Wextra)
endif()

# Memory services, the exit from boot services and the randomised allocation.
stub_unit_test(efi_memory_test memory_test.cpp)
target_link_libraries(efi_memory_test PRIVATE fake_firmware)
stub_unit_test(efi_alloc_random_test alloc_random_test.cpp)
target_link_libraries(efi_alloc_random_test PRIVATE fake_firmware)
stub_unit_test(efi_exit_boot_test exit_boot_test.cpp)
target_link_libraries(efi_exit_boot_test PRIVATE fake_firmware)
stub_unit_test(efi_fake_firmware_test fake_firmware_test.cpp)
target_link_libraries(efi_fake_firmware_test PRIVATE fake_firmware)
