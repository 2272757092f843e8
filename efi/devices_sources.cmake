# The screen record from the graphics output (or UGA Draw) protocol with the
# video=efifb: option, the PCI option ROMs and bus-master shutdown, and the
# point where the stub's setup_data nodes are appended.
stub_sources(
  graphics.cpp
  pci.cpp
  setup_data.cpp)
