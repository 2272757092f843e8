# The firmware console and levelled log, the bounded formatter, and the
# command line and options of the EFI stub.
stub_sources(
  firmware_console.cpp
  format.cpp
  options.cpp)
