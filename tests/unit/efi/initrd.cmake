# The initial RAM disk: the Load File 2 provider and the "initrd=" files of
# the image's volume, against the fake firmware.
stub_unit_test(efi_option_files_test option_files_test.cpp)
target_link_libraries(efi_option_files_test PRIVATE fake_firmware)
stub_unit_test(efi_initrd_test initrd_test.cpp)
target_link_libraries(efi_initrd_test PRIVATE fake_firmware)
