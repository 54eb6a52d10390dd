# SPDX-License-Identifier: BSD-3-Clause
# Fails when the checked-in type information no longer describes the element.
#   cmake -DDUMPER=<qmlplugindump> -DQML_DIR=<build>/qml -DEXPECTED=<plugins.qmltypes> -P qmltypescheck.cmake
execute_process(COMMAND "${DUMPER}" -nonrelocatable Morvane 2.0 "${QML_DIR}"
                OUTPUT_VARIABLE dumped ERROR_QUIET RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "qmlplugindump failed: ${result}")
endif()
file(READ "${EXPECTED}" expected)
# The comment lines name the command that made the file; only the types count.
string(REGEX REPLACE "//[^\n]*\n" "" dumped "${dumped}")
string(REGEX REPLACE "//[^\n]*\n" "" expected "${expected}")
if(NOT dumped STREQUAL expected)
    message(FATAL_ERROR "src/plugin/plugins.qmltypes is out of date; regenerate it with\n"
                        "  qmlplugindump -nonrelocatable Morvane 2.0 build/qml > src/plugin/plugins.qmltypes\n"
                        "qmlplugindump now says:\n${dumped}")
endif()
