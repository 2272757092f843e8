# The boot seed, the Secure Boot state and the TPM measurements and event
# log, against the fake firmware.
if(NOT TARGET fake_firmware)
  add_library(fake_firmware STATIC ${CMAKE_SOURCE_DIR}/tests/fakes/fake_firmware.cpp)
  target_compile_options(fake_firmware PRIVATE -g -Wall -Wextra)
endif()

foreach(t boot_seed secure_boot tpm)
  stub_unit_test(efi_${t}_test ${t}_test.cpp)
  target_link_libraries(efi_${t}_test PRIVATE fake_firmware)
endforeach()
