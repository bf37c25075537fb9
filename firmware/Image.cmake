# The firmware product: NvmeSmm.efi, a relocatable PE32+ image for the EFI
# subsystem, from the same driver sources as the host library. Configure it
# with firmware/Toolchain-clang16-pe.cmake and NVMESMM_PRODUCT=firmware.
#
# Subsystem 12 (EFI runtime driver): an image linked so has been dispatched
# by the SMM core of the target machine, and it is the subsystem for code that
# stays resident after boot services end, as this driver does in SMRAM. The
# boot-service-driver subsystem would claim the opposite lifetime.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC")
  message(FATAL_ERROR "The firmware product needs -DCMAKE_TOOLCHAIN_FILE=firmware/Toolchain-clang16-pe.cmake")
endif()

set(NVMESMM_IMAGE_NAME "NvmeSmm" CACHE STRING "Base name of the image file (.efi is added)")
set(NVMESMM_IMAGE_OUTPUT_DIR "${CMAKE_BINARY_DIR}" CACHE PATH "Where the image, its map and the probe go")

# Compiler support the image carries itself (memcpy/memset for aggregate copies).
file(GLOB NVMESMM_FIRMWARE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/firmware/*.cpp)

# One section per routine and per object: /opt:ref can only leave out a
# section, so without them a routine nothing calls (the memory routines of
# Runtime.cpp when the compiler emits no copy) stays in with its object.
set(NVMESMM_IMAGE_COMPILE_OPTIONS ${NVMESMM_WARNINGS} ${NVMESMM_DRIVER_FLAGS} -O2 -ffunction-sections -fdata-sections)
set(NVMESMM_IMAGE_DEFINITIONS VOR_FIRMWARE_BUILD=1 VOR_PM_TIMER_PORT=${NVMESMM_PM_TIMER_PORT})

add_executable(nvmesmm_image ${NVMESMM_DRIVER_SOURCES} ${NVMESMM_FIRMWARE_SOURCES})
set_target_properties(nvmesmm_image PROPERTIES
  OUTPUT_NAME ${NVMESMM_IMAGE_NAME}
  RUNTIME_OUTPUT_DIRECTORY ${NVMESMM_IMAGE_OUTPUT_DIR})
target_include_directories(nvmesmm_image PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
target_compile_definitions(nvmesmm_image PRIVATE ${NVMESMM_IMAGE_DEFINITIONS})
target_compile_options(nvmesmm_image PRIVATE ${NVMESMM_IMAGE_COMPILE_OPTIONS})
# SMRAM is shared by every SMM driver of the platform: code that runs once per
# boot (start-up, hand-off and the span of the shared buffers it records, boot
# phases, queue bring-up, debug text and the checkpoint trace) is built for
# size. The per-request path (command engine, block transfer, PRPs, INT13,
# buffer checks, byte moves) keeps -O2.
set(NVMESMM_IMAGE_COLD_SOURCES
  ${CMAKE_SOURCE_DIR}/core/DriverState.cpp ${CMAKE_SOURCE_DIR}/core/ModuleEntry.cpp
  ${CMAKE_SOURCE_DIR}/core/SmmMemory.cpp ${CMAKE_SOURCE_DIR}/core/PrintFormat.cpp ${CMAKE_SOURCE_DIR}/core/Debug.cpp
  ${CMAKE_SOURCE_DIR}/core/SharedBufferSpan.cpp
  ${CMAKE_SOURCE_DIR}/handoff/HandOff.cpp ${CMAKE_SOURCE_DIR}/bootphase/BootPhase.cpp
  ${CMAKE_SOURCE_DIR}/engine/AdminQueue.cpp ${CMAKE_SOURCE_DIR}/diag/Checkpoint.cpp)
set_source_files_properties(${NVMESMM_IMAGE_COLD_SOURCES} PROPERTIES COMPILE_OPTIONS -Os)
# Per-routine frame sizes (<object>.su) for the stack-budget test; code is unchanged.
target_compile_options(nvmesmm_image PRIVATE -fstack-usage)
# Debug information: CodeView for the PDB (crash logs: tools/symbolize,
# lldb) and DWARF for gdb. The linked image, with its DWARF sections, is
# <name>.debug, the symbol file a debugger loads at the image's load base;
# <name>.efi is the same file with the DWARF sections and the COFF symbol
# table stripped (llvm-objcopy --strip-all): every loaded section, the
# headers' layout and the debug directory stay byte for byte (the image test
# compares them). Debug information does not change the generated code; the
# image gains only its debug directory, whose record names the PDB by file
# name (/pdbaltpath), and source files are named from the top of the tree, so
# no build-machine path is written into the products.
# DWARF subprograms carry their plain names only (no Microsoft-decorated
# linkage name, which gdb cannot demangle and would show instead), so a
# debugger stops at a routine by the name the source gives it.
target_compile_options(nvmesmm_image PRIVATE -g -gcodeview -gdwarf-4 "SHELL:-mllvm -dwarf-linkage-names=Abstract" -fdebug-prefix-map=${CMAKE_SOURCE_DIR}/=)
# /WX: a linker warning (an unresolved weak symbol, a dropped section) fails
# the build like a compiler warning. /opt:ref drops unreferenced routines
# (/debug alone would keep them). /version sets the PE header's image version.
# /debug writes the PDB and keeps the objects' DWARF sections in <name>.debug
# (their names are longer than a PE section name: /ignore:longsections).
# /filealign:4096, as the section alignment: the file is laid out as the
# image in memory (file offset = RVA), as the stock firmware's SMM drivers
# are, so a patchable value's offset is the same whether a tool reads it as a
# file offset or as an RVA.
set_target_properties(nvmesmm_image PROPERTIES SUFFIX .debug)
set(NVMESMM_IMAGE_LINK_OPTIONS /entry:ModuleEntry /subsystem:efi_runtime_driver /opt:ref /opt:icf /WX /filealign:4096
  /version:${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR} /debug /ignore:longsections
  /pdbaltpath:${NVMESMM_IMAGE_NAME}.pdb)
target_link_options(nvmesmm_image PRIVATE ${NVMESMM_IMAGE_LINK_OPTIONS}
  /pdb:${NVMESMM_IMAGE_OUTPUT_DIR}/${NVMESMM_IMAGE_NAME}.pdb /map:${NVMESMM_IMAGE_OUTPUT_DIR}/${NVMESMM_IMAGE_NAME}.map)
# The same objects linked once more at another base (<name>-rebased.debug,
# never shipped): the bytes in which the two links differ are the image's
# absolute addresses, which the image test holds to its relocations
# (tests/image/check_relocations.py).
separate_arguments(_toolchain_link_flags NATIVE_COMMAND "${CMAKE_EXE_LINKER_FLAGS}")
add_custom_command(TARGET nvmesmm_image POST_BUILD
  COMMAND ${CMAKE_LINKER} /nologo ${_toolchain_link_flags} ${NVMESMM_IMAGE_LINK_OPTIONS} /base:0x180000000
          /pdb:${NVMESMM_IMAGE_OUTPUT_DIR}/${NVMESMM_IMAGE_NAME}-rebased.pdb "$<TARGET_OBJECTS:nvmesmm_image>"
          /out:${NVMESMM_IMAGE_OUTPUT_DIR}/${NVMESMM_IMAGE_NAME}-rebased.debug
  BYPRODUCTS ${NVMESMM_IMAGE_OUTPUT_DIR}/${NVMESMM_IMAGE_NAME}-rebased.debug
             ${NVMESMM_IMAGE_OUTPUT_DIR}/${NVMESMM_IMAGE_NAME}-rebased.pdb
  COMMAND_EXPAND_LISTS
  COMMENT "${NVMESMM_IMAGE_NAME}-rebased.debug: the same objects at another base, for the relocation check")
find_program(NVMESMM_LLVM_OBJCOPY NAMES llvm-objcopy-16 llvm-objcopy REQUIRED)
add_custom_command(TARGET nvmesmm_image POST_BUILD
  COMMAND ${NVMESMM_LLVM_OBJCOPY} --strip-all ${NVMESMM_IMAGE_OUTPUT_DIR}/${NVMESMM_IMAGE_NAME}.debug
          ${NVMESMM_IMAGE_OUTPUT_DIR}/${NVMESMM_IMAGE_NAME}.efi
  COMMENT "${NVMESMM_IMAGE_NAME}.efi: the image without its DWARF sections")
set_property(TARGET nvmesmm_image APPEND PROPERTY ADDITIONAL_CLEAN_FILES
  ${NVMESMM_IMAGE_OUTPUT_DIR}/${NVMESMM_IMAGE_NAME}.map ${NVMESMM_IMAGE_OUTPUT_DIR}/${NVMESMM_IMAGE_NAME}.pdb
  ${NVMESMM_IMAGE_OUTPUT_DIR}/${NVMESMM_IMAGE_NAME}.efi)

# The register-access probe: the accessors compiled alone with the image's
# flags, so the image test can show that one access is one instruction.
# It is a test artefact and never linked into the image.
add_library(nvmesmm_register_probe STATIC ${CMAKE_SOURCE_DIR}/tests/image/RegisterProbe.cpp)
set_target_properties(nvmesmm_register_probe PROPERTIES
  OUTPUT_NAME ${NVMESMM_IMAGE_NAME}-probe
  ARCHIVE_OUTPUT_DIRECTORY ${NVMESMM_IMAGE_OUTPUT_DIR})
target_include_directories(nvmesmm_register_probe PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
target_compile_definitions(nvmesmm_register_probe PRIVATE ${NVMESMM_IMAGE_DEFINITIONS})
target_compile_options(nvmesmm_register_probe PRIVATE ${NVMESMM_IMAGE_COMPILE_OPTIONS})

# The least a command needs (bench/MinimalCommand.cpp) with the image's
# compiler and flags, as an image of its own: bench_image_cost runs it in the
# same emulator as the driver's image, so the two are counted alike. Never
# loaded by firmware.
add_executable(nvmesmm_minimal_reference ${CMAKE_SOURCE_DIR}/bench/MinimalCommand.cpp)
set_target_properties(nvmesmm_minimal_reference PROPERTIES
  OUTPUT_NAME ${NVMESMM_IMAGE_NAME}-minimal
  RUNTIME_OUTPUT_DIRECTORY ${NVMESMM_IMAGE_OUTPUT_DIR})
target_include_directories(nvmesmm_minimal_reference PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
target_compile_definitions(nvmesmm_minimal_reference PRIVATE ${NVMESMM_IMAGE_DEFINITIONS})
target_compile_options(nvmesmm_minimal_reference PRIVATE ${NVMESMM_IMAGE_COMPILE_OPTIONS})
target_link_options(nvmesmm_minimal_reference PRIVATE
  "/entry:?MinimalCommand@@YAXPEBUMINIMAL_QUEUE@@PEB_KPEA_K@Z" /subsystem:efi_application /opt:ref /WX
  /map:${NVMESMM_IMAGE_OUTPUT_DIR}/${NVMESMM_IMAGE_NAME}-minimal.map)
