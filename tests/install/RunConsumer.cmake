# ctest script: install, then build a consumer against the installed tree and run it.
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
set(public_headers OrvIPCBlockRunner.h OrvIPCData.h OrvIPCGlobal.h OrvIPCLocalClient.h OrvIPCLocalServer.h)
file(GLOB installed RELATIVE ${prefix}/include/OrvIPC ${prefix}/include/OrvIPC/*)
list(SORT installed)
if(NOT installed STREQUAL public_headers)
    message(FATAL_ERROR "installed headers: ${installed}\nexpected: ${public_headers}")
endif()

set(sanitize_flags "")
if(SANITIZE)
    string(REPLACE ";" "," list "${SANITIZE}")
    set(sanitize_flags "-fsanitize=${list}")
endif()

# CMake consumer
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_EXE_LINKER_FLAGS=${sanitize_flags}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
find_program(consumer NAMES consumer PATHS ${WORK_DIR}/cmake-build NO_DEFAULT_PATH)
run(${consumer})
message(STATUS "cmake consumer: ${last_output}")

# pkg-config consumer
find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(PKG_CONFIG AND NOT WIN32)
    file(GLOB_RECURSE pcfile ${prefix}/*/orvipc.pc)
    get_filename_component(pcdir "${pcfile}" DIRECTORY)
    set(ENV{PKG_CONFIG_PATH} "${pcdir}")
    execute_process(COMMAND ${PKG_CONFIG} --cflags --libs orvipc
                    OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "pkg-config cannot resolve orvipc")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    run(${CXX} -std=c++17 -fPIC ${sanitize_flags} ${SOURCE_DIR}/main.cpp -o ${WORK_DIR}/pc-consumer
        ${flags} -Wl,-rpath,${pcdir}/..)
    run(${WORK_DIR}/pc-consumer)
    message(STATUS "pkg-config consumer: ${last_output}")
endif()
