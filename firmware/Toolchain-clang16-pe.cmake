# Cross toolchain for x86-64 UEFI/PI PE32+ images: Debian's clang-16 for the
# windows target (Microsoft x64 ABI, COFF objects) and lld-link-16.
#
# Reusable for any freestanding UEFI module: it sets only what every such
# module needs. Each executable chooses its own entry point and subsystem:
#
#   add_executable(MyApp Main.cpp)
#   target_link_options(MyApp PRIVATE /entry:EfiMain /subsystem:efi_application)
#
# Executables get the suffix .efi. Archives are made with llvm-ar-16, so a
# module may link static libraries built with this file. Tool names can be
# overridden with -DNVMESMM_CLANG=..., -DNVMESMM_LLD_LINK=..., -DNVMESMM_LLVM_AR=...
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NVMESMM_CLANG "clang-16" CACHE STRING "clang C compiler for the PE target")
set(NVMESMM_CLANGXX "clang++-16" CACHE STRING "clang C++ compiler for the PE target")
set(NVMESMM_LLD_LINK "lld-link-16" CACHE STRING "PE/COFF linker")
set(NVMESMM_LLVM_AR "llvm-ar-16" CACHE STRING "COFF archiver")

find_program(NVMESMM_CLANG_PATH NAMES ${NVMESMM_CLANG} REQUIRED)
find_program(NVMESMM_CLANGXX_PATH NAMES ${NVMESMM_CLANGXX} REQUIRED)
find_program(NVMESMM_LLD_LINK_PATH NAMES ${NVMESMM_LLD_LINK} REQUIRED)
find_program(NVMESMM_LLVM_AR_PATH NAMES ${NVMESMM_LLVM_AR} REQUIRED)

set(CMAKE_C_COMPILER ${NVMESMM_CLANG_PATH})
set(CMAKE_CXX_COMPILER ${NVMESMM_CLANGXX_PATH})
set(CMAKE_C_COMPILER_TARGET x86_64-unknown-windows)
set(CMAKE_CXX_COMPILER_TARGET x86_64-unknown-windows)
set(CMAKE_LINKER ${NVMESMM_LLD_LINK_PATH})
set(CMAKE_AR ${NVMESMM_LLVM_AR_PATH} CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "" CACHE FILEPATH "" FORCE)

# There is no C library or start-up code for this target: compiler checks
# build a static library instead of linking a program.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Code that runs in firmware:
#  -ffreestanding -fno-builtin     no hosted library is assumed or called
#  -mno-red-zone                   interrupts and SMIs may push onto the stack below rsp
#  -fno-stack-protector            there is no cookie or failure routine to call
#  -mno-stack-arg-probe            no __chkstk: firmware stacks are committed memory
#  -mgeneral-regs-only             SSE/x87 state belongs to the interrupted code
#  -fno-exceptions -fno-rtti       no unwinder, no type information
#  -fno-threadsafe-statics         no guard routines for local statics
#  -fno-(asynchronous-)unwind-tables  no .pdata/.xdata: nothing walks these frames
# The target is given explicitly: CMake's generic platform does not pass
# CMAKE_<LANG>_COMPILER_TARGET on to clang's GNU-style driver.
set(_nvmesmm_pe_flags
  "--target=x86_64-unknown-windows -ffreestanding -fno-builtin -mno-red-zone -fno-stack-protector -mno-stack-arg-probe -mgeneral-regs-only"
  "-fno-unwind-tables -fno-asynchronous-unwind-tables")
string(JOIN " " _nvmesmm_pe_flags ${_nvmesmm_pe_flags})
set(CMAKE_C_FLAGS_INIT "${_nvmesmm_pe_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_nvmesmm_pe_flags} -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_C_FLAGS_RELEASE_INIT "-O2")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-O2")

# Every image: no default libraries, relocatable (a .reloc section with
# DIR64 fixups, so the loader may place it anywhere), reproducible, and linked
# at base 0 as the stock firmware's modules are: no image is ever loaded at
# address 0, so every load applies the fixups (an absolute address without
# one cannot go unnoticed), and a debugger's offset for the image's symbols
# is its load base.
set(CMAKE_EXE_LINKER_FLAGS_INIT "/nodefaultlib /machine:x64 /dynamicbase /Brepro /base:0")

set(CMAKE_EXECUTABLE_SUFFIX .efi)
set(CMAKE_EXECUTABLE_SUFFIX_C .efi)
set(CMAKE_EXECUTABLE_SUFFIX_CXX .efi)
set(CMAKE_C_OUTPUT_EXTENSION .obj)
set(CMAKE_CXX_OUTPUT_EXTENSION .obj)

# lld-link is run directly, not through the compiler driver.
set(CMAKE_C_LINK_EXECUTABLE "<CMAKE_LINKER> /nologo <LINK_FLAGS> <CMAKE_C_LINK_FLAGS> <OBJECTS> /out:<TARGET> <LINK_LIBRARIES>")
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_LINKER> /nologo <LINK_FLAGS> <CMAKE_CXX_LINK_FLAGS> <OBJECTS> /out:<TARGET> <LINK_LIBRARIES>")
set(CMAKE_C_CREATE_STATIC_LIBRARY "<CMAKE_AR> rcs <TARGET> <OBJECTS>")
set(CMAKE_CXX_CREATE_STATIC_LIBRARY "<CMAKE_AR> rcs <TARGET> <OBJECTS>")

# CMake's generic platform sets no dependency-file flags for this compiler,
# while the Ninja rules still name a depfile: without these, an edited header
# rebuilds nothing and the image silently keeps the old code.
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/PeDependencyRules.cmake)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
