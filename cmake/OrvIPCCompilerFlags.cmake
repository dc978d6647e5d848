# SPDX-License-Identifier: MIT
# Warnings and sanitizers for everything built in this tree (not propagated to consumers).

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                        -Wcast-align -Woverloaded-virtual -Wnull-dereference)
    if(ORVIPC_WERROR)
        add_compile_options(-Werror)
    endif()
elseif(MSVC)
    add_compile_options(/W4)
    if(ORVIPC_WERROR)
        add_compile_options(/WX)
    endif()
endif()

if(ORVIPC_SANITIZE)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        message(FATAL_ERROR "ORVIPC_SANITIZE needs GCC or Clang")
    endif()
    string(REPLACE ";" "," _orvipc_sanitizers "${ORVIPC_SANITIZE}")
    add_compile_options(-fsanitize=${_orvipc_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${_orvipc_sanitizers})
    if("thread" IN_LIST ORVIPC_SANITIZE)
        # lets our own code annotate hand-overs that TSan cannot see inside uninstrumented Qt
        add_compile_definitions(ORVIPC_TSAN=1)
    endif()
endif()

# libFuzzer builds of tests/fuzz: everything is instrumented for coverage, the fuzz
# targets link libFuzzer's main. Combine with ORVIPC_SANITIZE="address;undefined".
option(ORVIPC_FUZZ "Build the fuzz targets as libFuzzer binaries (clang)" OFF)
if(ORVIPC_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "ORVIPC_FUZZ needs clang (libFuzzer)")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
