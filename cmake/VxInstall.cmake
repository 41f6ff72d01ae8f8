# Install layout and the Debian package. Included at the end of the root CMakeLists.txt so that
# every program declared in the folders exists as a target by now.
include(GNUInstallDirs)
set(VX_PACKAGE_NAME vx-firmware-update)

install(TARGETS vx-firmware-update RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The virtual pen gets no desktop entry, not even a hidden one: it is a terminal program that
# reports there, and it is of use only on a bus the utility is pointed at. Started from a menu
# it would run unseen with nothing talking to it, and nothing opens it by an entry.
if(TARGET vx-virtual-pen)
    install(TARGETS vx-virtual-pen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(vx_desktop_dir ${PROJECT_SOURCE_DIR}/resources/desktop)
install(FILES ${vx_desktop_dir}/${VX_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${vx_desktop_dir}/${VX_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${vx_desktop_dir}/${VX_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size ${VX_ICON_SIZES})
    install(FILES ${VX_ICON_DIR}/${size}x${size}/${VX_APP_ID}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
# Where Debian looks for a package's licence: the doc folder named after the package.
install(FILES ${PROJECT_SOURCE_DIR}/resources/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${VX_PACKAGE_NAME})

# The Debian package: cpack -G DEB in a build folder. The default maintainer is a placeholder;
# a published build names its own with -DVX_PACKAGE_MAINTAINER="Name <address>".
set(VX_PACKAGE_MAINTAINER "VX Zaro Pen Firmware Update maintainers <maintainers@vxzaro.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VX_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "VX Zaro Pen Firmware Update Utility developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware update utility for the VX Zaro Pen stylus")
# One string with its own line breaks: Debian shows the long description as it is wrapped here.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Updates the firmware of a VX Zaro Pen, a Bluetooth Low Energy stylus, from\n"
    "one small window: it finds the paired pen, reads its firmware version,\n"
    "restarts it into its update bootloader and sends the firmware built into the\n"
    "program. It talks to the pen through BlueZ.")
if(TARGET vx-virtual-pen)
    string(APPEND CPACK_PACKAGE_DESCRIPTION "\n\n"
        "The package also holds vx-virtual-pen, an emulator of the pen that serves it\n"
        "on a D-Bus bus in place of BlueZ, for trying the utility without a radio.")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the libraries the programs link; bluetoothd is needed only for a real
# pen, so it is recommended rather than required.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bluez)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
