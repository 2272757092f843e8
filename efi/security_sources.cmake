# The boot seed from the firmware's RNG protocol, the Secure Boot state, and
# the TPM measurements and event log.
stub_sources(
  boot_seed.cpp
  secure_boot.cpp
  tpm.cpp)
