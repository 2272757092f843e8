# The screen record from the graphics output and UGA Draw protocols with the
# video=efifb: option, and the PCI option ROMs and bus-master shutdown,
# against the fake firmware.
if(NOT TARGET fake_firmware)
  add_library(fake_firmware STATIC ${CMAKE_SOURCE_DIR}/tests/fakes/fake_firmware.cpp)
  target_compile_options(fake_firmware PRIVATE -g -Wall -Wextra)
endif()

stub_unit_test(efi_graphics_test graphics_test.cpp)
target_link_libraries(efi_graphics_test PRIVATE fake_firmware)
stub_unit_test(efi_pci_test pci_test.cpp)
target_link_libraries(efi_pci_test PRIVATE fake_firmware)
