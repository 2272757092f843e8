# The firmware console and levelled log, the bounded formatter, and the
# command line and stub options. Their small firmware is console_firmware.h.
stub_unit_test(efi_format_test format_test.cpp)
stub_unit_test(efi_firmware_console_test firmware_console_test.cpp)
stub_unit_test(efi_options_test options_test.cpp)
