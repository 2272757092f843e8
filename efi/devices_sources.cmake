# The screen record from the graphics output (or UGA Draw) protocol with the
# video=efifb: option, and the PCI option ROMs and bus-master shutdown.
stub_sources(
  graphics.cpp
  pci.cpp)
