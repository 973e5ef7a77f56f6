# KUTAVRIN.COM: the program's own code (CORE_SOURCES and main.cpp) with the
# DOS backend, compiled by the host's g++ for 16-bit real mode (-m16, which
# needs Debian's g++-multilib for the 32-bit headers) and linked by binutils
# into a .COM file. No library is linked: the backend brings the few
# primitives the compiler may call, and the link fails on anything else.
#
# The target exists only where the compiler can build 16-bit code, so the
# Linux build never depends on it. Defines KUTAVRIN_DOS_COM (the .COM),
# KUTAVRIN_DOS_ELF (the same program with symbols) and the targets
# kutavrin_dos. KUTAVRIN_DOS_OBJECTS (all but main), KUTAVRIN_DOS_LD_SCRIPT,
# DOS_DIR, DOS_LD, DOS_OBJCOPY and DOS_CXX_FLAGS serve the DOS tests' programs.

set(KUTAVRIN_DOS_COM "")
find_program(DOS_LD NAMES ld.bfd ld)
find_program(DOS_OBJCOPY NAMES objcopy)
find_program(DOS_NM NAMES nm)

set(_dos_probe ${CMAKE_CURRENT_BINARY_DIR}/dos-probe.cpp)
file(WRITE ${_dos_probe} "#include <stdint.h>\nuint32_t probe(uint16_t a) { return a; }\n")
execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} -m16 -march=i386 -ffreestanding -c ${_dos_probe} -o ${_dos_probe}.o
  RESULT_VARIABLE _dos_probe_result OUTPUT_QUIET ERROR_QUIET)
if(NOT _dos_probe_result EQUAL 0 OR NOT DOS_LD OR NOT DOS_OBJCOPY OR NOT DOS_NM)
  message(STATUS "KUTAVRIN.COM: not built (no 16-bit g++ or no binutils; install g++-multilib)")
  return()
endif()

set(DOS_CXX_FLAGS
  -std=c++20 -m16 -march=i386 -msoft-float -ffreestanding -fno-pic -fno-pie -fno-exceptions -fno-rtti
  -fno-asynchronous-unwind-tables -fno-stack-protector -fno-optimize-sibling-calls -Os
  -Wall -Wextra -Werror -I${CMAKE_SOURCE_DIR}/src)
set(DOS_DIR ${CMAKE_CURRENT_BINARY_DIR}/dos)
file(MAKE_DIRECTORY ${DOS_DIR})

# Compiles one source for DOS; the object's path goes to OUT.
function(dos_object source out)
  get_filename_component(name ${source} NAME)
  set(obj ${DOS_DIR}/${name}.o)
  add_custom_command(
    OUTPUT ${obj}
    COMMAND ${CMAKE_CXX_COMPILER} ${DOS_CXX_FLAGS} -MD -MF ${obj}.d -c ${CMAKE_SOURCE_DIR}/${source} -o ${obj}
    DEPENDS ${CMAKE_SOURCE_DIR}/${source}
    DEPFILE ${obj}.d
    COMMENT "Compiling ${source} for DOS"
    VERBATIM)
  set(${out} ${obj} PARENT_SCOPE)
endfunction()

# Everything but the entry point, so that test programs can bring their own.
set(KUTAVRIN_DOS_OBJECTS)
foreach(src src/platform/dos_start.S ${CORE_SOURCES} src/platform/dos.cpp src/platform/dos_float.cpp)
  dos_object(${src} obj)
  list(APPEND KUTAVRIN_DOS_OBJECTS ${obj})
endforeach()
dos_object(src/slots/main.cpp _dos_main)
set(_dos_objects ${KUTAVRIN_DOS_OBJECTS} ${_dos_main})
set(KUTAVRIN_DOS_LD_SCRIPT ${CMAKE_SOURCE_DIR}/src/platform/dos.ld)

set(KUTAVRIN_DOS_ELF ${CMAKE_CURRENT_BINARY_DIR}/KUTAVRIN.ELF)
set(KUTAVRIN_DOS_COM ${CMAKE_CURRENT_BINARY_DIR}/KUTAVRIN.COM)
set(_dos_ld_script ${KUTAVRIN_DOS_LD_SCRIPT})
add_custom_command(
  OUTPUT ${KUTAVRIN_DOS_COM} ${KUTAVRIN_DOS_ELF}
  COMMAND ${DOS_LD} -m elf_i386 -nostdlib --no-check-sections -T ${_dos_ld_script}
          -o ${KUTAVRIN_DOS_ELF} ${_dos_objects}
  COMMAND ${DOS_OBJCOPY} -O binary ${KUTAVRIN_DOS_ELF} ${KUTAVRIN_DOS_COM}
  COMMAND ${CMAKE_COMMAND} -DELF=${KUTAVRIN_DOS_ELF} -DCOM=${KUTAVRIN_DOS_COM} -DNM=${DOS_NM}
          -P ${CMAKE_SOURCE_DIR}/cmake/dos_report.cmake
  DEPENDS ${_dos_objects} ${_dos_ld_script} ${CMAKE_SOURCE_DIR}/cmake/dos_report.cmake
  COMMENT "Linking KUTAVRIN.COM"
  VERBATIM)
add_custom_target(kutavrin_dos ALL DEPENDS ${KUTAVRIN_DOS_COM})

