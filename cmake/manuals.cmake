# The two manuals and the DOS package, made at build time.
#
# man/common.mdoc holds what the Linux program and the DOS program have in
# common (what it does, the line rules, the report and its messages);
# tools/mkmanual splices it into the manual page (man/kutavrin.1.in, the
# Linux-only part) and into the DOS manual (man/kutavrin-dos.mdoc, the
# DOS-only part), which mandoc renders as plain ASCII text with CR LF.
# tools/mkdospkg packs that text, KUTAVRIN.COM, the licence, the LSM and
# the sample batch files (packaging/dos) into the FreeDOS zip and the
# SvarDOS .svp, dated with the release date from NEWS.md.
#
# Defines KUTAVRIN_MAN_PAGE (always), KUTAVRIN_DOS_TXT, KUTAVRIN_DOS_ZIP and
# KUTAVRIN_DOS_SVP (empty without the DOS program or without mandoc), and
# the targets kutavrin_man and dos-package.

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_mkmanual ${CMAKE_SOURCE_DIR}/tools/mkmanual)
set(_common ${CMAKE_SOURCE_DIR}/man/common.mdoc)

# The release date: the heading "## VERSION (YYYY-MM-DD)" of NEWS.md.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/NEWS.md)
file(STRINGS ${CMAKE_SOURCE_DIR}/NEWS.md _release REGEX "^## ${PROJECT_VERSION} ")
string(REGEX MATCH "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]" KUTAVRIN_RELEASE_DATE "${_release}")
if(NOT KUTAVRIN_RELEASE_DATE)
  message(FATAL_ERROR "NEWS.md: no heading \"## ${PROJECT_VERSION} (YYYY-MM-DD)\"")
endif()

set(KUTAVRIN_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/man/kutavrin.1)
add_custom_command(
  OUTPUT ${KUTAVRIN_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
  COMMAND ${Python3_EXECUTABLE} ${_mkmanual} man ${CMAKE_SOURCE_DIR}/man/kutavrin.1.in
          ${_common} ${KUTAVRIN_MAN_PAGE}
  DEPENDS ${_mkmanual} ${_common} ${CMAKE_SOURCE_DIR}/man/kutavrin.1.in
  COMMENT "Making the manual page kutavrin.1"
  VERBATIM)
add_custom_target(kutavrin_man ALL DEPENDS ${KUTAVRIN_MAN_PAGE})

set(KUTAVRIN_DOS_TXT "")
set(KUTAVRIN_DOS_ZIP "")
set(KUTAVRIN_DOS_SVP "")
if(NOT KUTAVRIN_DOS_COM)
  return()
endif()
find_program(MANDOC mandoc)
if(NOT MANDOC)
  message(STATUS "DOS package: not made (install mandoc, which renders KUTAVRIN.TXT)")
  return()
endif()

set(_dos ${CMAKE_CURRENT_BINARY_DIR}/dos)
set(_dos_sources ${CMAKE_SOURCE_DIR}/man/kutavrin-dos.mdoc)
set(_bats ${CMAKE_SOURCE_DIR}/packaging/dos/SLOTS.BAT ${CMAKE_SOURCE_DIR}/packaging/dos/EVERYHR.BAT)
set(KUTAVRIN_DOS_TXT ${_dos}/KUTAVRIN.TXT)
add_custom_command(
  OUTPUT ${KUTAVRIN_DOS_TXT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_dos}
  COMMAND ${Python3_EXECUTABLE} ${_mkmanual} text ${_dos_sources} ${_common} ${KUTAVRIN_DOS_TXT}
          --version ${PROJECT_VERSION} --date ${KUTAVRIN_RELEASE_DATE}
          "--title=KUTAVRIN @VERSION@ (@DATE@): install the hour's prepared slot files, for DOS"
  DEPENDS ${_mkmanual} ${_common} ${_dos_sources} ${_bats}
  COMMENT "Making the DOS manual KUTAVRIN.TXT"
  VERBATIM)

set(_mkdospkg ${CMAKE_SOURCE_DIR}/tools/mkdospkg)
set(_lsm ${CMAKE_SOURCE_DIR}/packaging/dos/KUTAVRIN.LSM)
set(KUTAVRIN_DOS_ZIP ${CMAKE_CURRENT_BINARY_DIR}/kutavrin-${PROJECT_VERSION}-dos.zip)
set(KUTAVRIN_DOS_SVP ${CMAKE_CURRENT_BINARY_DIR}/kutavrin-${PROJECT_VERSION}.svp)
set(_bat_args)
foreach(bat ${_bats})
  list(APPEND _bat_args --bat ${bat})
endforeach()
set(KUTAVRIN_DOS_PACKAGE_COMMAND
  ${Python3_EXECUTABLE} ${_mkdospkg} --version ${PROJECT_VERSION} --date ${KUTAVRIN_RELEASE_DATE}
  --com ${KUTAVRIN_DOS_COM} --manual ${KUTAVRIN_DOS_TXT} --lsm ${_lsm}
  --license ${CMAKE_SOURCE_DIR}/LICENSE ${_bat_args})
add_custom_command(
  OUTPUT ${KUTAVRIN_DOS_ZIP} ${KUTAVRIN_DOS_SVP}
  COMMAND ${KUTAVRIN_DOS_PACKAGE_COMMAND} --zip ${KUTAVRIN_DOS_ZIP} --svp ${KUTAVRIN_DOS_SVP}
  DEPENDS ${_mkdospkg} ${KUTAVRIN_DOS_COM} ${KUTAVRIN_DOS_TXT} ${_lsm} ${_bats}
          ${CMAKE_SOURCE_DIR}/LICENSE kutavrin_dos
  COMMENT "Making the DOS package kutavrin-${PROJECT_VERSION}-dos.zip"
  VERBATIM)
add_custom_target(dos-package ALL DEPENDS ${KUTAVRIN_DOS_ZIP} ${KUTAVRIN_DOS_SVP})
