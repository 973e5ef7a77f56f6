# What `cmake --install` puts where, and the Debian package that CPack makes
# from the same rules (`cpack -G DEB` in the build folder). Every path is
# relative to the prefix, so --prefix, DESTDIR and the package's /usr all
# hold.
include(GNUInstallDirs)

set(KUTAVRIN_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Where the systemd units go, relative to the prefix")
set(KUTAVRIN_SYSUSERS_DIR lib/sysusers.d CACHE STRING
    "Where the service's user is declared, relative to the prefix")

# The manual page and the package's change log go out compressed, as Debian
# keeps them.
set(_gz_dir ${CMAKE_CURRENT_BINARY_DIR}/install)
file(MAKE_DIRECTORY ${_gz_dir})
# The manual page is made at build time (cmake/manuals.cmake).
foreach(pair "${KUTAVRIN_MAN_PAGE}:kutavrin.1.gz" "${CMAKE_SOURCE_DIR}/packaging/changelog:changelog.gz")
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 _from)
  list(GET pair 1 _to)
  add_custom_command(
    OUTPUT ${_gz_dir}/${_to}
    COMMAND gzip -9 -n -c ${_from} > ${_gz_dir}/${_to}
    DEPENDS ${_from}
    COMMENT "Compressing ${_to}")
  list(APPEND _gz_files ${_gz_dir}/${_to})
endforeach()
add_custom_target(kutavrin_install_files ALL DEPENDS ${_gz_files})

# Hardened as Debian builds its programs (the sanitizers bring their own).
if(NOT KUTAVRIN_SANITIZE)
  target_compile_definitions(kutavrin PRIVATE _FORTIFY_SOURCE=2)
  target_compile_definitions(kutavrin_posix PRIVATE _FORTIFY_SOURCE=2)
  target_link_options(kutavrin PRIVATE -Wl,-z,relro -Wl,-z,now)
endif()

install(TARGETS kutavrin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_gz_dir}/kutavrin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md NEWS.md docs/failures.md docs/operation.md docs/dos.md
              docs/performance.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${_gz_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Debian looks for the licence under this name.
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
install(FILES systemd/kutavrin@.timer DESTINATION ${KUTAVRIN_SYSTEMD_UNIT_DIR})
install(FILES systemd/kutavrin.sysusers DESTINATION ${KUTAVRIN_SYSUSERS_DIR} RENAME kutavrin.conf)
if(KUTAVRIN_DOS_COM)
  install(FILES ${KUTAVRIN_DOS_COM} DESTINATION ${CMAKE_INSTALL_DATADIR}/kutavrin)
endif()
# The DOS manual, the same as in the DOS package, beside the program.
if(KUTAVRIN_DOS_TXT)
  install(FILES ${KUTAVRIN_DOS_TXT} DESTINATION ${CMAKE_INSTALL_DATADIR}/kutavrin)
endif()

# The service names the program by its full path, which is known only when
# installing: cpack installs under /usr, `cmake --install` under --prefix.
install(CODE "
  set(KUTAVRIN_FULL_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kutavrin\")
  configure_file(\"${CMAKE_SOURCE_DIR}/systemd/kutavrin@.service.in\"
                 \"${_gz_dir}/kutavrin@.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${KUTAVRIN_SYSTEMD_UNIT_DIR}\"
       TYPE FILE FILES \"${_gz_dir}/kutavrin@.service\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kutavrin)
set(CPACK_PACKAGE_VENDOR "The kutavrin authors")
set(CPACK_PACKAGE_CONTACT "The kutavrin authors <kutavrin@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "install each hour's prepared slot files")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kutavrin reads the hour from the clock and installs that hour's slot\n"
    "sources HH1.2SA to HH8.2SA into the slot files TAVRIN1.SYS to\n"
    "TAVRIN8.SYS by fixed text-line rules, and stops with a one-line report\n"
    "and exit status 255 at the first failure. Hourly runs come from the\n"
    "shipped systemd timer, one instance per slot folder. The package also\n"
    "holds the same program for DOS, KUTAVRIN.COM.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
