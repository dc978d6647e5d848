# SPDX-License-Identifier: MIT
# Installation: headers under include/OrvIPC/, the library, a CMake package
# (find_package(OrvIPC CONFIG)) and a pkg-config file (orvipc). The Qt 6 build installs
# the same under names with a "-qt6" suffix (include/OrvIPC-qt6/OrvIPC/,
# find_package(OrvIPC-qt6), orvipc-qt6), so that both builds share one prefix.

include(CMakePackageConfigHelpers)

set(ORVIPC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${ORVIPC_PACKAGE_NAME})

# Components, one per Debian package: runtime (the shared library), dev (headers, the
# unversioned link, CMake and pkg-config files) and tools (orvipc, see tools/).
install(TARGETS OrvIPC
    EXPORT OrvIPCTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    PUBLIC_HEADER DESTINATION ${ORVIPC_INSTALL_INCLUDEDIR}/OrvIPC COMPONENT dev
    INCLUDES DESTINATION ${ORVIPC_INSTALL_INCLUDEDIR})

install(EXPORT OrvIPCTargets
    NAMESPACE OrvIPC::
    FILE ${ORVIPC_PACKAGE_NAME}Targets.cmake
    DESTINATION ${ORVIPC_CMAKE_DIR}
    COMPONENT dev)

# the Qt major that the other build of OrvIPC uses, named when a consumer mixes them up
if(ORVIPC_QT_MAJOR STREQUAL "5")
    set(ORVIPC_OTHER_QT_MAJOR 6)
    set(ORVIPC_OTHER_PACKAGE_NAME OrvIPC-qt6)
else()
    set(ORVIPC_OTHER_QT_MAJOR 5)
    set(ORVIPC_OTHER_PACKAGE_NAME OrvIPC)
endif()
configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/OrvIPCConfig.cmake.in
    ${PROJECT_BINARY_DIR}/${ORVIPC_PACKAGE_NAME}Config.cmake
    INSTALL_DESTINATION ${ORVIPC_CMAKE_DIR})
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/${ORVIPC_PACKAGE_NAME}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/${ORVIPC_PACKAGE_NAME}Config.cmake
    ${PROJECT_BINARY_DIR}/${ORVIPC_PACKAGE_NAME}ConfigVersion.cmake
    DESTINATION ${ORVIPC_CMAKE_DIR}
    COMPONENT dev)

# The .pc file finds its prefix from where it lies, so that an install with
# `cmake --install --prefix` elsewhere stays usable.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(ORVIPC_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH _rel "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
    string(REGEX REPLACE "/$" "" _rel "${_rel}")
    set(ORVIPC_PC_PREFIX "\${pcfiledir}/${_rel}")
endif()
foreach(_pair "LIBDIR;CMAKE_INSTALL_LIBDIR" "INCLUDEDIR;ORVIPC_INSTALL_INCLUDEDIR")
    list(GET _pair 0 _key)
    list(GET _pair 1 _var)
    if(IS_ABSOLUTE "${${_var}}")
        set(ORVIPC_PC_${_key} "${${_var}}")
    else()
        set(ORVIPC_PC_${_key} "\${prefix}/${${_var}}")
    endif()
endforeach()
if(ORVIPC_NAME_SUFFIX)
    set(ORVIPC_PC_DISPLAY_NAME "OrvIPC (Qt ${ORVIPC_QT_MAJOR})")
else()
    set(ORVIPC_PC_DISPLAY_NAME "OrvIPC")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/orvipc.pc.in ${PROJECT_BINARY_DIR}/${ORVIPC_PC_NAME}.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/${ORVIPC_PC_NAME}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)

# packages and the API reference belong to OrvIPC's own build, not to a project that
# pulls it in with add_subdirectory()
if(ORVIPC_TOP_LEVEL)
    include(${CMAKE_CURRENT_LIST_DIR}/OrvIPCDebian.cmake)
endif()

# The API reference from the public headers, into docs/api/ of the build folder
# (`--target docs`; warnings are errors); the source tree is left alone
find_package(Doxygen QUIET)
if(ORVIPC_TOP_LEVEL AND DOXYGEN_FOUND)
    get_target_property(_orvipc_doc_headers OrvIPC PUBLIC_HEADER)
    string(REPLACE ";" " " ORVIPC_DOC_INPUT "${_orvipc_doc_headers} ${PROJECT_SOURCE_DIR}/docs/mainpage.md")
    configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
    add_custom_target(docs
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/docs/api
        COMMAND ${DOXYGEN_EXECUTABLE} ${PROJECT_BINARY_DIR}/Doxyfile
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        COMMENT "API reference in ${PROJECT_BINARY_DIR}/docs/api/html/index.html"
        VERBATIM)
endif()
