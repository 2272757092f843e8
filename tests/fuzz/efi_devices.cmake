# EFI stub: the video=efifb: item parser, against a plain model of the items.
stub_fuzz_target(efi_efifb_option fuzz_efi_efifb_option.cpp ../fakes/fake_image.cpp)
