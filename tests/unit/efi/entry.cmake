# The UEFI entry points, efi_stub_entry and the kernel placement, against the
# fake firmware; the fault injection over whole runs, also under the address
# and undefined-behaviour sanitizers; the PE32 wrapping of the UEFI test loader.
if(NOT TARGET fake_firmware)
  add_library(fake_firmware STATIC ${CMAKE_SOURCE_DIR}/tests/fakes/fake_firmware.cpp)
  target_compile_options(fake_firmware PRIVATE -g -Wall -Wextra)
endif()

foreach(t entry placement fault_injection)
  stub_unit_test(efi_${t}_test ${t}_test.cpp)
  target_link_libraries(efi_${t}_test PRIVATE fake_firmware imagebuilder_lib test_support)
endforeach()

# The same fault injection with the stub's host build, the fakes and the test
# under -fsanitize=address,undefined: a read or write outside any buffer of
# the runs stops the test.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-m32 -fsanitize=address,undefined")
set(CMAKE_REQUIRED_LINK_OPTIONS "-m32;-fsanitize=address,undefined")
check_cxx_source_compiles("int main() { return 0; }" EFI_ENTRY_HAVE_ASAN32)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(EFI_ENTRY_HAVE_ASAN32)
  get_property(stub_sources_for_asan GLOBAL PROPERTY STUB_SOURCES)
  set(efi_sanitize -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_executable(efi_fault_injection_asan_test
    fault_injection_test.cpp entry_test.cpp placement_test.cpp
    ${stub_sources_for_asan}
    ${CMAKE_SOURCE_DIR}/tests/fakes/fake_platform.cpp ${CMAKE_SOURCE_DIR}/tests/fakes/fake_image.cpp
    ${CMAKE_SOURCE_DIR}/tests/fakes/fake_firmware.cpp
    ${CMAKE_SOURCE_DIR}/imagebuilder/elf_file.cpp ${CMAKE_SOURCE_DIR}/imagebuilder/payload.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/synthetic_kernel.cpp)
  target_compile_options(efi_fault_injection_asan_test PRIVATE -O1 -g ${efi_sanitize})
  target_link_options(efi_fault_injection_asan_test PRIVATE ${efi_sanitize})
  target_link_libraries(efi_fault_injection_asan_test PRIVATE ${LIBDEFLATE_I386_ARCHIVE} ${ZLIB_I386_ARCHIVE} gtest gmock gtest_main)
  add_test(NAME efi_fault_injection_asan_test COMMAND efi_fault_injection_asan_test --gtest_brief=1)
  set_tests_properties(efi_fault_injection_asan_test PROPERTIES
                       ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1")
else()
  message(STATUS "no 32-bit address sanitizer: efi_fault_injection_asan_test is not built")
endif()

# mkimage --efi-app, on the linked UEFI test loader (tests/efi_loader, built
# with the UEFI boot tests; tests/boot/uefi.cmake adds the dependency). The
# test skips itself when the loader is not built.
stub_unit_test(efi_app_image_test efi_app_image_test.cpp)
target_link_libraries(efi_app_image_test PRIVATE imagebuilder_lib)
target_compile_definitions(efi_app_image_test PRIVATE
                           EFI_LOADER_ELF="${CMAKE_BINARY_DIR}/tests/efi_loader/efi_loader.elf")
