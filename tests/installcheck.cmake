# SPDX-License-Identifier: BSD-3-Clause
# Installs the build into a scratch prefix and checks it as a user would
# meet it: the module folder with a stripped plugin that loads, and the two
# programs, stripped, in bin/.
#   cmake -DBUILD_DIR=<build> -DPREFIX=<scratch> -DNM=<nm> -DQML=<file> -P installcheck.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "install into ${PREFIX} failed: ${result}")
endif()
foreach(file qmldir plugins.qmltypes)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files
                            "${BUILD_DIR}/qml/Morvane/${file}" "${PREFIX}/qml/Morvane/${file}"
                    RESULT_VARIABLE differs)
    if(NOT differs EQUAL 0)
        message(FATAL_ERROR "${PREFIX}/qml/Morvane/${file} is missing or differs from the build's")
    endif()
endforeach()

# Stripped: nm finds no symbol table (the dynamic symbols stay).
foreach(file qml/Morvane/libmorvaneqmlplugin.so bin/morvane-qml-host bin/morvane-peer)
    if(NOT EXISTS "${PREFIX}/${file}")
        message(FATAL_ERROR "${PREFIX}/${file} was not installed")
    endif()
    execute_process(COMMAND "${NM}" "${PREFIX}/${file}" OUTPUT_VARIABLE symbols ERROR_VARIABLE complaint)
    if(NOT complaint MATCHES "no symbols")
        message(FATAL_ERROR "${PREFIX}/${file} is not stripped")
    endif()
    file(SIZE "${PREFIX}/${file}" size)
    message(STATUS "${file}: ${size} bytes")
endforeach()

execute_process(COMMAND "${PREFIX}/bin/morvane-peer" --help RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the installed morvane-peer --help failed: ${result}")
endif()

# The installed host finds the installed module first, and the stripped plugin works.
set(ENV{QML_IMPORT_TRACE} 1)
execute_process(COMMAND "${PREFIX}/bin/morvane-qml-host" "${QML}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output MATCHES "loads: listening true")
    message(FATAL_ERROR "the installed host did not run ${QML}: ${result}\n${output}")
endif()
string(REGEX MATCH "registerPluginTypes: \"Morvane\" from [^\n]*" loaded "${output}")
if(NOT loaded MATCHES "${PREFIX}/qml/Morvane")
    message(FATAL_ERROR "the installed host did not load the installed plugin: ${loaded}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
