# KUTAVRIN.COM: the program's own code (CORE_SOURCES, DOS_SCAN_SOURCES and
# main.cpp) with the DOS backend, compiled by the host's g++ for 16-bit real
# mode (-m16, which needs Debian's g++-multilib for the 32-bit headers) and
# linked by binutils into a .COM file. No library is linked: the backend
# brings the few primitives the compiler may call, and the link fails on
# anything else.
#
# The target exists only where the compiler can build 16-bit code, so the
# Linux build never depends on it. Defines KUTAVRIN_DOS_COM (the .COM),
# KUTAVRIN_DOS_ELF (the same program with symbols) and the target
# kutavrin_dos; for the DOS tests' programs: the object library
# kutavrin_dos_objects (all but main), kutavrin_dos_object_library() for
# their own objects, KUTAVRIN_DOS_LD_SCRIPT, DOS_LD, DOS_OBJCOPY, and
# DOS_FLAGS_FILE, the compiler options one a line, for tools that compile
# the program's own code as this build does (tools/check-freestanding).

set(KUTAVRIN_DOS_COM "")
find_program(DOS_LD NAMES ld.bfd ld)
find_program(DOS_OBJCOPY NAMES objcopy)
find_program(DOS_NM NAMES nm)

# Can the compiler make 16-bit code? Only the probe's own options count:
# the host's (a distribution's hardening flags, say, in CMAKE_CXX_FLAGS) are
# for the Linux program, and nothing is linked.
include(CheckCXXSourceCompiles)
function(kutavrin_dos_probe result)
  foreach(config "" _DEBUG _RELEASE _RELWITHDEBINFO _MINSIZEREL)
    set(CMAKE_CXX_FLAGS${config} "")
  endforeach()
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  set(CMAKE_REQUIRED_FLAGS "-m16 -march=i386 -ffreestanding")
  set(CMAKE_REQUIRED_DEFINITIONS "")
  set(CMAKE_REQUIRED_INCLUDES "")
  set(CMAKE_REQUIRED_LIBRARIES "")
  set(CMAKE_REQUIRED_LINK_OPTIONS "")
  check_cxx_source_compiles("#include <stdint.h>\nuint32_t probe(uint16_t a) { return a; }" ${result})
endfunction()
kutavrin_dos_probe(KUTAVRIN_DOS_COMPILER_WORKS)
if(NOT KUTAVRIN_DOS_COMPILER_WORKS OR NOT DOS_LD OR NOT DOS_OBJCOPY OR NOT DOS_NM)
  message(STATUS "KUTAVRIN.COM: not built (no 16-bit g++ or no binutils; install g++-multilib)")
  return()
endif()
enable_language(ASM)

# The compiler's own headers (stdint.h) are the only ones: -nostdinc leaves
# out the C and C++ libraries' headers, so that a hosted header in the
# program's own code fails to compile.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE _dos_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)

# The one definition of how DOS code is compiled. CMAKE_CXX_FLAGS still
# comes first on every compile line, so the options that a hardened host
# build adds there (a stack protector, control-flow marks, the C library's
# fortified calls) are turned off again here, after it.
set(DOS_CXX_FLAGS
  -std=c++20 -m16 -march=i386 -msoft-float -ffreestanding -fno-pic -fno-pie -fno-exceptions -fno-rtti
  -fno-asynchronous-unwind-tables -fno-stack-protector -fno-stack-clash-protection
  -fcf-protection=none -U_FORTIFY_SOURCE -fno-optimize-sibling-calls -Os
  -nostdinc -isystem ${_dos_gcc_include} -Wall -Wextra -Werror -I${CMAKE_SOURCE_DIR}/src)
set(DOS_FLAGS_FILE ${CMAKE_CURRENT_BINARY_DIR}/dos-flags.txt)
string(REPLACE ";" "\n" _dos_flag_lines "${DOS_CXX_FLAGS}")
file(CONFIGURE OUTPUT ${DOS_FLAGS_FILE} CONTENT "${_dos_flag_lines}\n")

# An object library compiled for DOS. Its options replace the directory's
# (the sanitizers, -O3 -fPIE and the like are for the Linux program).
function(kutavrin_dos_object_library name)
  add_library(${name} OBJECT ${ARGN})
  set_property(TARGET ${name} PROPERTY COMPILE_OPTIONS
    $<$<COMPILE_LANGUAGE:CXX>:${DOS_CXX_FLAGS}> $<$<COMPILE_LANGUAGE:ASM>:-m16 -march=i386>)
  set_property(TARGET ${name} PROPERTY POSITION_INDEPENDENT_CODE OFF)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
endfunction()

# Everything but the entry point, so that test programs can bring their own.
set(DOS_BACKEND_SOURCES
  src/platform/dos_start.S
  src/platform/dos.cpp
  src/platform/dos_runtime.cpp
  src/platform/dos_float.cpp)
kutavrin_dos_object_library(kutavrin_dos_objects ${CORE_SOURCES} ${DOS_SCAN_SOURCES}
                            ${DOS_BACKEND_SOURCES})
kutavrin_dos_object_library(kutavrin_dos_main src/slots/main.cpp)
set(KUTAVRIN_DOS_LD_SCRIPT ${CMAKE_SOURCE_DIR}/src/platform/dos.ld)

# Links a .COM from object libraries: NAME.ELF with symbols, NAME.COM from it.
function(kutavrin_dos_link name dir)
  set(objects)
  foreach(lib ${ARGN})
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  add_custom_command(
    OUTPUT ${dir}/${name}.COM ${dir}/${name}.ELF
    COMMAND ${DOS_LD} -m elf_i386 -nostdlib --no-check-sections -T ${KUTAVRIN_DOS_LD_SCRIPT}
            -o ${dir}/${name}.ELF ${objects}
    COMMAND ${DOS_OBJCOPY} -O binary ${dir}/${name}.ELF ${dir}/${name}.COM
    DEPENDS ${ARGN} ${objects} ${KUTAVRIN_DOS_LD_SCRIPT}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${name}.COM"
    VERBATIM)
endfunction()

set(KUTAVRIN_DOS_ELF ${CMAKE_CURRENT_BINARY_DIR}/KUTAVRIN.ELF)
set(KUTAVRIN_DOS_COM ${CMAKE_CURRENT_BINARY_DIR}/KUTAVRIN.COM)
kutavrin_dos_link(KUTAVRIN ${CMAKE_CURRENT_BINARY_DIR} kutavrin_dos_objects kutavrin_dos_main)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/KUTAVRIN.SIZE
  COMMAND ${CMAKE_COMMAND} -DELF=${KUTAVRIN_DOS_ELF} -DCOM=${KUTAVRIN_DOS_COM} -DNM=${DOS_NM}
          -P ${CMAKE_SOURCE_DIR}/cmake/dos_report.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_CURRENT_BINARY_DIR}/KUTAVRIN.SIZE
  DEPENDS ${KUTAVRIN_DOS_COM} ${CMAKE_SOURCE_DIR}/cmake/dos_report.cmake
  VERBATIM)
add_custom_target(kutavrin_dos ALL DEPENDS ${KUTAVRIN_DOS_COM} ${CMAKE_CURRENT_BINARY_DIR}/KUTAVRIN.SIZE)
