# The binary package's C header, Include/NvmeSmm.h, generated from the
# driver's own interchange headers (firmware/tools/consumer_header.py): one
# definition of every record, request and routine type, prefixed for C
# consumers. Written into the package directory whether or not the images are
# built, since the package tests compile it in every host tree.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(NVMESMM_CONSUMER_INCLUDE ${CMAKE_BINARY_DIR}/package/NvmeSmm/Include CACHE INTERNAL "")
set(NVMESMM_CONSUMER_HEADER ${NVMESMM_CONSUMER_INCLUDE}/NvmeSmm.h CACHE INTERNAL "")
set(_layouts ${CMAKE_SOURCE_DIR}/include/Nvme/Command.h ${CMAKE_SOURCE_DIR}/include/Nvme/Records.h
    ${CMAKE_SOURCE_DIR}/include/Legacy/Int13Request.h)
set(_layout_arguments)
foreach(layout IN LISTS _layouts)
  list(APPEND _layout_arguments --layout ${layout})
endforeach()
set(_template ${CMAKE_SOURCE_DIR}/firmware/package/Include/NvmeSmm.h.in)
set(_generator ${CMAKE_SOURCE_DIR}/firmware/tools/consumer_header.py)
add_custom_command(OUTPUT ${NVMESMM_CONSUMER_HEADER}
  COMMAND ${Python3_EXECUTABLE} ${_generator} --template ${_template} --guids ${CMAKE_SOURCE_DIR}/include/Pi/Protocols.h
          ${_layout_arguments} -o ${NVMESMM_CONSUMER_HEADER}
  DEPENDS ${_generator} ${_template} ${CMAKE_SOURCE_DIR}/include/Pi/Protocols.h ${_layouts}
          ${CMAKE_SOURCE_DIR}/include/Uefi/BaseTypes.h
  COMMENT "package/NvmeSmm/Include/NvmeSmm.h")
add_custom_target(nvmesmm_consumer_header ALL DEPENDS ${NVMESMM_CONSUMER_HEADER})
