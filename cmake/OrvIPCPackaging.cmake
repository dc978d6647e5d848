# Installation: headers under include/OrvIPC/, the library, a CMake package
# (find_package(OrvIPC CONFIG)) and a pkg-config file.

include(CMakePackageConfigHelpers)

set(ORVIPC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/OrvIPC)

install(TARGETS OrvIPC
    EXPORT OrvIPCTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/OrvIPC
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT OrvIPCTargets
    NAMESPACE OrvIPC::
    FILE OrvIPCTargets.cmake
    DESTINATION ${ORVIPC_CMAKE_DIR})

configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/OrvIPCConfig.cmake.in
    ${PROJECT_BINARY_DIR}/OrvIPCConfig.cmake
    INSTALL_DESTINATION ${ORVIPC_CMAKE_DIR})
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/OrvIPCConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/OrvIPCConfig.cmake
    ${PROJECT_BINARY_DIR}/OrvIPCConfigVersion.cmake
    DESTINATION ${ORVIPC_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so that an install with
# `cmake --install --prefix` elsewhere stays usable.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(ORVIPC_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH _rel "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
    string(REGEX REPLACE "/$" "" _rel "${_rel}")
    set(ORVIPC_PC_PREFIX "\${pcfiledir}/${_rel}")
endif()
foreach(_dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
        set(ORVIPC_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
    else()
        set(ORVIPC_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
    endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/orvipc.pc.in ${PROJECT_BINARY_DIR}/orvipc.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orvipc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
