# The initial RAM disk under UEFI: the Load File 2 provider, else the
# "initrd=" files read from the image's volume.
stub_sources(
  initrd.cpp
  option_files.cpp)
