# What `cmake --install` puts where. Every path is relative to the prefix,
# so --prefix and DESTDIR both hold. The Debian package (debian/, built by
# dpkg-buildpackage) installs through these same rules: it sets
# KUTAVRIN_INSTALL_DOCS=OFF, since debhelper installs the manual page and the
# docs itself, and puts the units where Debian 12's systemd and debhelper
# look for them (/lib/systemd/system).
include(GNUInstallDirs)

set(KUTAVRIN_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Where the systemd units go: relative to the prefix, or a full path")
set(KUTAVRIN_SYSUSERS_DIR lib/sysusers.d CACHE STRING
    "Where the service's user is declared, relative to the prefix")
option(KUTAVRIN_INSTALL_DOCS "Install the manual page and the docs" ON)

# Hardened as Debian builds its programs (the sanitizers bring their own);
# a package build adds what dpkg-buildflags gives.
if(NOT KUTAVRIN_SANITIZE)
  target_compile_definitions(kutavrin PRIVATE _FORTIFY_SOURCE=2)
  target_compile_definitions(kutavrin_posix PRIVATE _FORTIFY_SOURCE=2)
  target_link_options(kutavrin PRIVATE -Wl,-z,relro -Wl,-z,now)
endif()

install(TARGETS kutavrin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES systemd/kutavrin@.timer DESTINATION ${KUTAVRIN_SYSTEMD_UNIT_DIR})
install(FILES systemd/kutavrin.sysusers DESTINATION ${KUTAVRIN_SYSUSERS_DIR} RENAME kutavrin.conf)
if(KUTAVRIN_DOS_COM)
  install(FILES ${KUTAVRIN_DOS_COM} DESTINATION ${CMAKE_INSTALL_DATADIR}/kutavrin)
endif()
# The DOS manual, the same as in the DOS package, beside the program.
if(KUTAVRIN_DOS_TXT)
  install(FILES ${KUTAVRIN_DOS_TXT} DESTINATION ${CMAKE_INSTALL_DATADIR}/kutavrin)
endif()

# The manual page goes out compressed, and the docs keep the tree's layout,
# so that the links between them hold.
set(_gz_dir ${CMAKE_CURRENT_BINARY_DIR}/install)
file(MAKE_DIRECTORY ${_gz_dir})
if(KUTAVRIN_INSTALL_DOCS)
  add_custom_command(
    OUTPUT ${_gz_dir}/kutavrin.1.gz
    COMMAND gzip -9 -n -c ${KUTAVRIN_MAN_PAGE} > ${_gz_dir}/kutavrin.1.gz
    DEPENDS ${KUTAVRIN_MAN_PAGE}
    COMMENT "Compressing kutavrin.1 (made by cmake/manuals.cmake)")
  add_custom_target(kutavrin_install_files ALL DEPENDS ${_gz_dir}/kutavrin.1.gz)
  # The page is made by kutavrin_man alone: a second target that reached its
  # rule by the file would make it too, at the same time in a parallel build.
  add_dependencies(kutavrin_install_files kutavrin_man)
  install(FILES ${_gz_dir}/kutavrin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md NEWS.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES docs/design.md docs/dos.md docs/failures.md docs/operation.md
                docs/performance.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
endif()

# The service names the program by its full path, which is known only when
# installing (`cmake --install --prefix`).
if(IS_ABSOLUTE "${KUTAVRIN_SYSTEMD_UNIT_DIR}")
  set(_unit_dir "${KUTAVRIN_SYSTEMD_UNIT_DIR}")
else()
  set(_unit_dir "\${CMAKE_INSTALL_PREFIX}/${KUTAVRIN_SYSTEMD_UNIT_DIR}")
endif()
install(CODE "
  set(KUTAVRIN_FULL_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kutavrin\")
  configure_file(\"${CMAKE_SOURCE_DIR}/systemd/kutavrin@.service.in\"
                 \"${_gz_dir}/kutavrin@.service\" @ONLY)
  file(INSTALL DESTINATION \"${_unit_dir}\"
       TYPE FILE FILES \"${_gz_dir}/kutavrin@.service\")
")
