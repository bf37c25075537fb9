# The host build also produces the firmware image, by configuring this same
# source tree a second time with the PE toolchain: NvmeSmm.efi, with the
# default platform values (the PM-timer port NVMESMM_PM_TIMER_PORT, 0x1808 by
# default; software SMI 0x42), which a platform patches (core/PlatformValues.h,
# firmware/tools/patchpcd.py). It lands in ${NVMESMM_IMAGE_DIR} with its .map,
# .pdb and .debug (DWARF, for gdb) files and register probe (and the
# benchmark's reference routine built alike, NvmeSmm-minimal.efi).
# Other parts of the build use NVMESMM_IMAGE and the target nvmesmm_image.
include(ExternalProject)

find_program(NVMESMM_HOST_CLANGXX clang++-16)
find_program(NVMESMM_HOST_LLD_LINK lld-link-16)
find_program(NVMESMM_HOST_LLVM_AR llvm-ar-16)
if(NVMESMM_HOST_CLANGXX AND NVMESMM_HOST_LLD_LINK AND NVMESMM_HOST_LLVM_AR)
  set(_nvmesmm_image_default ON)
else()
  set(_nvmesmm_image_default OFF)
  message(WARNING "clang-16, lld-16 or llvm-16 missing: the firmware images and their tests are not built. "
                  "Install them with: apt-get install clang-16 lld-16 llvm-16")
endif()
option(NVMESMM_BUILD_IMAGE "Build NvmeSmm.efi alongside the host products" ${_nvmesmm_image_default})

set(NVMESMM_IMAGE_DIR ${CMAKE_BINARY_DIR}/image)
if(NVMESMM_BUILD_IMAGE)
  function(nvmesmm_add_image target name port)
    ExternalProject_Add(${target}
      SOURCE_DIR ${CMAKE_SOURCE_DIR}
      BINARY_DIR ${NVMESMM_IMAGE_DIR}/${name}-build
      PREFIX ${NVMESMM_IMAGE_DIR}/${name}-prefix
      CMAKE_ARGS
        -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/firmware/Toolchain-clang16-pe.cmake
        -DCMAKE_BUILD_TYPE=Release
        -DNVMESMM_PRODUCT=firmware
        -DNVMESMM_PM_TIMER_PORT=${port}
        -DNVMESMM_IMAGE_NAME=${name}
        -DNVMESMM_IMAGE_OUTPUT_DIR=${NVMESMM_IMAGE_DIR}
      # The inner build is incremental; always asking it keeps the image in
      # step with every edit of a driver file.
      BUILD_ALWAYS ON
      INSTALL_COMMAND ""
      BUILD_BYPRODUCTS ${NVMESMM_IMAGE_DIR}/${name}.efi ${NVMESMM_IMAGE_DIR}/${name}.map ${NVMESMM_IMAGE_DIR}/${name}.pdb
                       ${NVMESMM_IMAGE_DIR}/${name}.debug
                       ${NVMESMM_IMAGE_DIR}/${name}-minimal.efi ${NVMESMM_IMAGE_DIR}/${name}-minimal.map)
  endfunction()
  nvmesmm_add_image(nvmesmm_image NvmeSmm ${NVMESMM_PM_TIMER_PORT})
  set(NVMESMM_IMAGE ${NVMESMM_IMAGE_DIR}/NvmeSmm.efi)
  set(NVMESMM_IMAGE_PDB ${NVMESMM_IMAGE_DIR}/NvmeSmm.pdb)
endif()
