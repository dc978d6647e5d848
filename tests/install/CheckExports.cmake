# SPDX-License-Identifier: MIT
# ctest script: every symbol that the shared library exports must belong to one of the
# public classes; internal classes and helpers stay hidden.
#   cmake -DLIBRARY=<path> -DNM=<nm> -P CheckExports.cmake
execute_process(COMMAND ${NM} -D --defined-only -C ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(public "OrvIPC(Data|LocalClient|LocalServer|BlockRunner|Reply)(::|$| |<)")
set(bad "")
set(count 0)
foreach(line IN LISTS lines)
    if(line STREQUAL "")
        continue()
    endif()
    math(EXPR count "${count} + 1")
    # linker-made markers carry no code of ours
    if(line MATCHES " (_init|_fini|_edata|_end|__bss_start)$")
        continue()
    endif()
    # the endpoints' private classes (and any nested in a public one) stay inside
    if(NOT line MATCHES "${public}" OR line MATCHES "Private(::| |$)")
        string(APPEND bad "  ${line}\n")
    endif()
endforeach()
if(count EQUAL 0)
    message(FATAL_ERROR "no exported symbol found in ${LIBRARY}")
endif()
if(bad)
    message(FATAL_ERROR "symbols exported outside the public classes:\n${bad}")
endif()
message(STATUS "${count} exported symbols, all of public classes")
