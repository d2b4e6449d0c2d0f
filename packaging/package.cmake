# Where `cmake --install` puts the program, and the Debian package CPack makes
# of it (`cpack -G DEB` in the build folder; scripts/package-check).
include(GNUInstallDirs)

# Installing builds only what is installed: the program, not every test.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(pkg ${CMAKE_CURRENT_LIST_DIR})
install(TARGETS corvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${pkg}/desktop/com.halvorn.corvane.desktop.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${pkg}/icons/com.halvorn.corvane.desktop.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${pkg}/udev/70-corvane-cm108.rules ${pkg}/udev/70-corvane-garmin.rules
        DESTINATION lib/udev/rules.d)

# The manual page and the changelog, compressed as Debian ships them (-n: no
# name or time stamp in the header, so that a rebuild gives the same bytes).
set(docs ${CMAKE_CURRENT_BINARY_DIR}/packaging)
configure_file(${pkg}/debian/changelog.in ${docs}/changelog @ONLY)
configure_file(${pkg}/debian/corvane.1 ${docs}/corvane.1 COPYONLY)
foreach(file changelog corvane.1)
  execute_process(COMMAND gzip -9nf ${docs}/${file} RESULT_VARIABLE gzipped)
  if(NOT gzipped EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${docs}/${file}")
  endif()
endforeach()
install(FILES ${docs}/corvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${pkg}/debian/copyright ${docs}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/corvane)

if(NOT CORVANE_INSTALLER_KIND STREQUAL "deb")
  message(STATUS "A Debian package of this build tells the update feed the installer kind "
                 "\"${CORVANE_INSTALLER_KIND}\"; configure with -DCORVANE_INSTALLER_KIND=deb for one")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR "Halvorn")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Native Linux host of the Corvane amateur-radio APRS client")
# Lines of at most 80 characters, as Debian's tools show them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Shows the Corvane web app in one window and gives it encrypted storage, TCP,"
  "serial ports, Bluetooth LE, a Garmin USB GPS, a sound-card AFSK packet modem"
  "acting as a KISS TNC with FX.25, SSTV and Morse, signed updates and offline"
  "map regions.")
set(CPACK_PACKAGE_CONTACT "Corvane Desktop maintainers <desktop@corvane.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The keyring keeps the database key's wrapping key; without one it is a user-only file.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager")
# No maintainer scripts: udev reads changed rules by itself, and without a
# postrm nothing stays behind ("rc") after apt-get remove.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
