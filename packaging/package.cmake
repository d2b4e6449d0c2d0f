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

if(NOT CORVANE_INSTALLER_KIND STREQUAL "deb")
  message(STATUS "A Debian package of this build tells the update feed the installer kind "
                 "\"${CORVANE_INSTALLER_KIND}\"; configure with -DCORVANE_INSTALLER_KIND=deb for one")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR "Halvorn")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Native Linux host of the Corvane amateur-radio APRS client")
set(CPACK_PACKAGE_DESCRIPTION "Shows the Corvane web app in one window and gives it encrypted \
storage, TCP, serial ports, Bluetooth LE, a Garmin USB GPS, a sound-card AFSK packet modem \
acting as a KISS TNC with FX.25, SSTV and Morse, signed updates and offline map regions.")
set(CPACK_PACKAGE_CONTACT "Corvane Desktop maintainers <desktop@corvane.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The keyring keeps the database key's wrapping key; without one it is a user-only file.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg}/debian/postinst ${pkg}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
