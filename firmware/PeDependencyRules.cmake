# Loaded by firmware/Toolchain-clang16-pe.cmake once the compilers are known:
# clang writes a make-style dependency file beside each object, which Ninja
# reads (deps = gcc) so that a header edit rebuilds every object using it.
set(CMAKE_DEPFILE_FLAGS_C "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
