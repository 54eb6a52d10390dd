# SPDX-License-Identifier: BSD-3-Clause
# Installs the build into a scratch prefix and checks that the module folder
# holds what an importing application needs.
#   cmake -DBUILD_DIR=<build> -DPREFIX=<scratch> -P installcheck.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "install into ${PREFIX} failed: ${result}")
endif()
foreach(file qmldir plugins.qmltypes libmorvaneqmlplugin.so)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files
                            "${BUILD_DIR}/qml/Morvane/${file}" "${PREFIX}/qml/Morvane/${file}"
                    RESULT_VARIABLE differs)
    if(NOT differs EQUAL 0)
        message(FATAL_ERROR "${PREFIX}/qml/Morvane/${file} is missing or differs from the build's")
    endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
