# SPDX-License-Identifier: MIT
# ctest script: install this build tree into a scratch prefix, then build projects that
# only know find_package(OrvIPC) (and one that only knows pkg-config) and run them.
#   -DPROJECTS="<dir>=<executable>;..." -DPKG_CONFIG_SOURCE=<main.cpp>
#   -DPACKAGE=<CMake package name> -DPC_NAME=<pkg-config name> -DINCLUDE_DIR=<below the prefix>
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        string(REPLACE ";" " " cmd "${ARGN}")
        message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}")
    endif()
    set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
# exactly the public headers, nothing internal
set(public_headers OrvIPCBlockRunner.h OrvIPCData.h OrvIPCGlobal.h OrvIPCLocalClient.h OrvIPCLocalServer.h OrvIPCReply.h)
file(GLOB installed RELATIVE ${prefix}/${INCLUDE_DIR}/OrvIPC ${prefix}/${INCLUDE_DIR}/OrvIPC/*)
list(SORT installed)
if(NOT installed STREQUAL public_headers)
    message(FATAL_ERROR "installed headers: ${installed}\nexpected: ${public_headers}")
endif()

set(sanitize_flags "")
if(SANITIZE)
    string(REPLACE ";" "," list "${SANITIZE}")
    set(sanitize_flags "-fsanitize=${list}")
endif()

# CMake consumers: each project dir is configured against the prefix, built, and its
# executable (named like the dir's main target) run
foreach(project IN LISTS PROJECTS)
    string(REPLACE "=" ";" pair "${project}")
    list(GET pair 0 dir)
    list(GET pair 1 executable)
    get_filename_component(tag "${dir}" NAME)
    run(${CMAKE_COMMAND} -S ${dir} -B ${WORK_DIR}/build-${tag} -G ${GENERATOR}
        -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DORVIPC_PACKAGE=${PACKAGE}
        "-DCMAKE_EXE_LINKER_FLAGS=${sanitize_flags}")
    run(${CMAKE_COMMAND} --build ${WORK_DIR}/build-${tag})
    find_program(binary_${tag} NAMES ${executable} PATHS ${WORK_DIR}/build-${tag} NO_DEFAULT_PATH REQUIRED)
    run(${binary_${tag}})
    message(STATUS "${tag}: ${last_output}")
endforeach()

# pkg-config consumer: the first project's main.cpp, compiled by hand with nothing but
# what pkg-config gives (and an rpath to find the library in the scratch prefix)
find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(PKG_CONFIG_SOURCE AND PKG_CONFIG AND NOT WIN32)
    file(GLOB_RECURSE pcfile ${prefix}/*/${PC_NAME}.pc)
    get_filename_component(pcdir "${pcfile}" DIRECTORY)
    set(ENV{PKG_CONFIG_PATH} "${pcdir}")
    execute_process(COMMAND ${PKG_CONFIG} --cflags --libs ${PC_NAME}
                    OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "pkg-config cannot resolve ${PC_NAME}")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    run(${CXX} -std=c++17 ${sanitize_flags} ${PKG_CONFIG_SOURCE} -o ${WORK_DIR}/pc-consumer
        ${flags} -Wl,-rpath,${pcdir}/..)
    run(${WORK_DIR}/pc-consumer)
    message(STATUS "pkg-config consumer: ${last_output}")
endif()
