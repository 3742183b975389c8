# The Debian package: `cpack -G DEB` in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr (packaging/build-deb.sh does all of it).
# It holds whatever `cmake --install` puts down: the two programs, the udev
# rule, the desktop entry, the metainfo, the icon and the manual pages.

set(VESK_PACKAGE_MAINTAINER "Vesk Updater Maintainers <vesk-updater@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vesk-updater)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VESK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for the Vesk USB device")
set(CPACK_PACKAGE_DESCRIPTION "vesk-updater flashes new firmware into a Vesk, a USB HID device with an
application and a bootloader personality. It comes as a Qt window that
watches the bus and shows the running firmware, and as the vesk-flash
command for scripts. A udev rule lets the user of the local session
reach the device without root.")
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is worked out from the linked libraries (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst
    ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
