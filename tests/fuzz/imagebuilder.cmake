# mkimage's ELF reader and payload build on mutated kernels: a host target
# built from the image builder's own sources (not the stub's), reading the
# build's 32-bit entry and stub once at start. Its seeds: the test kernel
# with its debug sections stripped (objcopy --strip-debug) and two kernels
# of tests/support/synthetic_kernel (a small one; one without PT_NOTE or
# uninitialised data, with an entry offset and a PC-relative relocation);
# make_fuzz_seeds writes the reproducers of its findings beside them.
if(CLANGXX)
  get_target_property(IMAGEBUILDER_FUZZ_SOURCES imagebuilder_lib SOURCES)
  get_target_property(IMAGEBUILDER_DIR imagebuilder_lib SOURCE_DIR)
  list(TRANSFORM IMAGEBUILDER_FUZZ_SOURCES PREPEND ${IMAGEBUILDER_DIR}/)
  file(GLOB IMAGEBUILDER_FUZZ_HEADERS ${IMAGEBUILDER_DIR}/*.h)
  set(IMAGEBUILDER_FUZZ_TARGET ${FUZZ_DIR}/imagebuilder_kernel)
  add_custom_command(
    OUTPUT ${IMAGEBUILDER_FUZZ_TARGET}
    COMMAND ${CLANGXX} ${FUZZ_FLAGS} "-DHEAD_ELF=\"${CMAKE_BINARY_DIR}/head.elf\"" "-DSTUB_ELF=\"${STUB_ELF}\""
            ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_imagebuilder_kernel.cpp ${IMAGEBUILDER_FUZZ_SOURCES}
            ${LIBDEFLATE_I386_ARCHIVE} ${ZLIB_I386_ARCHIVE} -o ${IMAGEBUILDER_FUZZ_TARGET}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_imagebuilder_kernel.cpp ${IMAGEBUILDER_FUZZ_SOURCES}
            ${IMAGEBUILDER_FUZZ_HEADERS}
    COMMENT "Building fuzz target imagebuilder_kernel"
    VERBATIM)
  add_custom_target(fuzz_imagebuilder_kernel ALL DEPENDS ${IMAGEBUILDER_FUZZ_TARGET})
  add_dependencies(fuzz_imagebuilder_kernel stub head)
  fuzz_test(imagebuilder_kernel ${IMAGEBUILDER_FUZZ_TARGET})
else()
  message(WARNING "clang++ not found: fuzz target imagebuilder_kernel not built")
endif()
