# SPDX-License-Identifier: BSD-3-Clause
# The manual and `morvane-peer --help` describe the same program: every
# command and option that --help names is in the manual, and both list the
# same exit codes.
#   cmake -DPEER=<morvane-peer> -DMANUAL=<README.md> -P manualcheck.cmake
execute_process(COMMAND "${PEER}" --help RESULT_VARIABLE result OUTPUT_VARIABLE help)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "morvane-peer --help failed: ${result}")
endif()
file(READ "${MANUAL}" manual)

# The block of --help that follows a heading line such as "Exit codes:".
function(help_block heading out)
    string(FIND "${help}" "\n${heading}:\n" at)
    if(at LESS 0)
        message(FATAL_ERROR "morvane-peer --help has no \"${heading}:\" block")
    endif()
    string(SUBSTRING "${help}" ${at} -1 rest)
    string(LENGTH "\n${heading}:\n" skip)
    string(SUBSTRING "${rest}" ${skip} -1 rest)
    string(REGEX REPLACE "\n\n.*" "" rest "${rest}")
    set(${out} "${rest}" PARENT_SCOPE)
endfunction()

help_block("Commands" commands)
string(REGEX MATCHALL "(^|\n)  [a-z]+" names "${commands}")
help_block("Options" options)
string(REGEX MATCHALL "--[a-z]+" flags "${options}")
foreach(name IN LISTS names flags)
    string(STRIP "${name}" name)
    string(FIND "${manual}" "${name}" at)
    if(at LESS 0)
        message(FATAL_ERROR "morvane-peer --help names ${name}, the manual does not")
    endif()
endforeach()

help_block("Exit codes" codes)
string(REGEX MATCHALL "(^|\n)  [0-9]+ " help_codes "${codes}")
string(REGEX REPLACE "[\n ]" "" help_codes "${help_codes}")
string(REGEX MATCHALL "\n\\| [0-9]+ \\|" manual_codes "${manual}")
string(REGEX REPLACE "[\n |]" "" manual_codes "${manual_codes}")
if(NOT help_codes STREQUAL manual_codes OR help_codes STREQUAL "")
    message(FATAL_ERROR "exit codes: --help lists ${help_codes}, the manual ${manual_codes}")
endif()
