# SPDX-License-Identifier: MIT
# Debian packages: `cpack -G DEB` in a build tree. Configure with
# -DCMAKE_INSTALL_PREFIX=/usr so that the library lands in Debian's multiarch folder.
#
#   Qt 5 build: liborvipc1, liborvipc-dev, orvipc-tools
#   Qt 6 build: liborvipc-qt6-1, liborvipc-qt6-dev, orvipc-qt6-tools
# The Qt 5 and Qt 6 packages share no file, so all of them install side by side.

# Debian names a library package after its soname, with a hyphen before the version
# when the name ends in a digit (libOrvIPC-qt6.so.1 -> liborvipc-qt6-1)
string(TOLOWER "lib${ORVIPC_PACKAGE_NAME}" _orvipc_deb_lib)
if(_orvipc_deb_lib MATCHES "[0-9]$")
    set(ORVIPC_DEB_RUNTIME "${_orvipc_deb_lib}-${PROJECT_VERSION_MAJOR}")
else()
    set(ORVIPC_DEB_RUNTIME "${_orvipc_deb_lib}${PROJECT_VERSION_MAJOR}")
endif()
set(ORVIPC_DEB_DEV "${_orvipc_deb_lib}-dev")
set(ORVIPC_DEB_TOOLS "orvipc${ORVIPC_NAME_SUFFIX}-tools")
if(ORVIPC_QT_MAJOR STREQUAL "5")
    set(_orvipc_deb_qt_dev qtbase5-dev)
else()
    set(_orvipc_deb_qt_dev qt6-base-dev)
endif()

# Each package carries the licence as its Debian copyright file (machine-readable form).
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _orvipc_license)
string(REGEX MATCH "Copyright \\(c\\) [^\n]*" _orvipc_copyright "${_orvipc_license}")
string(REGEX REPLACE "^Copyright \\(c\\) " "" _orvipc_copyright "${_orvipc_copyright}")
string(REGEX REPLACE "^MIT License\n\n[^\n]*\n\n" "" _orvipc_license_body "${_orvipc_license}")
string(REGEX REPLACE "\n+$" "" _orvipc_license_body "${_orvipc_license_body}")
string(REPLACE "\n\n" "\n.\n" _orvipc_license_body "${_orvipc_license_body}")
string(REPLACE "\n" "\n " _orvipc_license_body "${_orvipc_license_body}")
file(WRITE ${PROJECT_BINARY_DIR}/debian-copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: OrvIPC

Files: *
Copyright: ${_orvipc_copyright}
License: MIT

License: MIT
 ${_orvipc_license_body}
")
# only installed when a component is installed on its own, as cpack does; no tools
# package without the tool
set(_orvipc_deb_components "runtime=${ORVIPC_DEB_RUNTIME}" "dev=${ORVIPC_DEB_DEV}")
if(TARGET orvipc)
    list(APPEND _orvipc_deb_components "tools=${ORVIPC_DEB_TOOLS}")
endif()
foreach(_pair IN LISTS _orvipc_deb_components)
    string(REGEX REPLACE "=.*" "" _component "${_pair}")
    string(REGEX REPLACE ".*=" "" _package "${_pair}")
    install(FILES ${PROJECT_BINARY_DIR}/debian-copyright
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package}
            RENAME copyright
            COMPONENT ${_component}
            EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_PACKAGE_NAME ${ORVIPC_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "The OrvIPC developers")
set(CPACK_PACKAGE_CONTACT "The OrvIPC developers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
find_program(ORVIPC_DPKG_DEB dpkg-deb)
if(ORVIPC_DPKG_DEB)
    set(CPACK_GENERATOR DEB)
else()
    set(CPACK_GENERATOR TGZ)
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# a shlibs file for the library package, so that what links to it gets its dependency
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_STRIP_FILES ON)
# lets dpkg-shlibdeps find the library the tool needs in this build tree
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/OrvIPC)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ORVIPC_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "OrvIPC, local IPC for Qt ${ORVIPC_QT_MAJOR} applications: the shared library
Two processes exchange messages over a named local socket. MIT licence.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${ORVIPC_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# headers only: nothing for dpkg-shlibdeps to look at
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "${ORVIPC_DEB_RUNTIME} (= ${PROJECT_VERSION}), ${_orvipc_deb_qt_dev}")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "OrvIPC, local IPC for Qt ${ORVIPC_QT_MAJOR} applications: development files
Headers, CMake package (find_package(${ORVIPC_PACKAGE_NAME})) and pkg-config file
(${ORVIPC_PC_NAME}). MIT licence.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${ORVIPC_DEB_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${ORVIPC_DEB_RUNTIME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "OrvIPC, local IPC for Qt ${ORVIPC_QT_MAJOR} applications: the orvipc${ORVIPC_NAME_SUFFIX} tool
Sends, posts, listens to and echoes OrvIPC messages from the command line. MIT licence.")

include(CPack)
