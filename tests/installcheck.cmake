# SPDX-License-Identifier: BSD-3-Clause
# Installs the build into scratch prefixes, as a packager and a user without
# root would, and checks what they meet: every file written lies under the
# prefix, the files are stripped only when asked, and applications load the
# installed module.
#   cmake -DBUILD_DIR=<build> -DPREFIX=<scratch> -DQMLDIR=<QML directory, relative to the prefix>
#         -DNM=<nm> -DQML=<file> [-DQMLSCENE=<qmlscene>] -P installcheck.cmake
if(IS_ABSOLUTE "${QMLDIR}")
    message(FATAL_ERROR "QMLDIR must be relative to the prefix, not ${QMLDIR}")
endif()

# What the install rules wrote (the manifest) is what the prefix holds, and
# nothing lies outside it: a rule with an absolute destination would put its
# file into the system instead.
function(check_written_only_under prefix)
    file(STRINGS "${BUILD_DIR}/install_manifest.txt" written)
    foreach(file IN LISTS written)
        string(FIND "${file}" "${prefix}/" at)
        if(NOT at EQUAL 0)
            message(FATAL_ERROR "the install wrote ${file}, outside the prefix ${prefix}")
        endif()
    endforeach()
    file(GLOB_RECURSE found LIST_DIRECTORIES false "${prefix}/*")
    list(SORT written)
    list(SORT found)
    if(NOT written STREQUAL found)
        message(FATAL_ERROR "the prefix holds other files than the install wrote:\n${found}\nagainst\n${written}")
    endif()
endfunction()

# nm finds no symbol table in a stripped file (the dynamic symbols stay).
function(check_stripped file expected)
    execute_process(COMMAND "${NM}" "${file}" OUTPUT_QUIET ERROR_VARIABLE complaint)
    if(complaint MATCHES "no symbols")
        set(stripped yes)
    else()
        set(stripped no)
    endif()
    if(NOT stripped STREQUAL expected)
        message(FATAL_ERROR "${file}: stripped ${stripped}, expected ${expected}")
    endif()
endfunction()

# Runs a program on the QML file with the import trace and checks that the
# module came from <module>.
function(check_loads what module)
    set(ENV{QML_IMPORT_TRACE} 1)
    execute_process(COMMAND ${ARGN} "${QML}" RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    unset(ENV{QML_IMPORT_TRACE})
    if(NOT result EQUAL 0 OR NOT output MATCHES "loads: listening true")
        message(FATAL_ERROR "${what} did not run ${QML}: ${result}\n${output}")
    endif()
    string(REGEX MATCH "registerPluginTypes: \"Morvane\" from [^\n]*" loaded "${output}")
    if(NOT loaded MATCHES "from \"?${module}")
        message(FATAL_ERROR "${what} did not load the installed module from ${module}: ${loaded}")
    endif()
endfunction()

# mode   cmake --install option   stripped
set(modes plain -         no
          strip --strip   yes)
while(modes)
    list(POP_FRONT modes mode option stripped)
    if(option STREQUAL "-")
        set(option "")
    endif()
    set(prefix "${PREFIX}/${mode}")
    set(module "${prefix}/${QMLDIR}/Morvane")
    file(REMOVE_RECURSE "${prefix}")
    execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" ${option}
                    RESULT_VARIABLE result OUTPUT_QUIET)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "install into ${prefix} ${option} failed: ${result}")
    endif()
    check_written_only_under("${prefix}")

    foreach(file qmldir plugins.qmltypes)
        execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${BUILD_DIR}/qml/Morvane/${file}" "${module}/${file}"
                        RESULT_VARIABLE differs)
        if(NOT differs EQUAL 0)
            message(FATAL_ERROR "${module}/${file} is missing or differs from the build's")
        endif()
    endforeach()
    foreach(file "${module}/libmorvaneqmlplugin.so" "${prefix}/bin/morvane-qml-host" "${prefix}/bin/morvane-peer")
        if(NOT EXISTS "${file}")
            message(FATAL_ERROR "${file} was not installed")
        endif()
        check_stripped("${file}" ${stripped})
        file(SIZE "${file}" size)
        message(STATUS "${mode}: ${file}: ${size} bytes")
    endforeach()

    execute_process(COMMAND "${prefix}/bin/morvane-peer" --help RESULT_VARIABLE result OUTPUT_QUIET)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "the installed morvane-peer --help failed: ${result}")
    endif()
    # The installed host finds the installed module by itself; any other
    # application finds it through the import path.
    check_loads("the installed host" "${module}" "${prefix}/bin/morvane-qml-host")
    if(QMLSCENE)
        set(ENV{QML2_IMPORT_PATH} "${prefix}/${QMLDIR}")
        check_loads("qmlscene with QML2_IMPORT_PATH=${prefix}/${QMLDIR}" "${module}" "${QMLSCENE}" --quit)
        unset(ENV{QML2_IMPORT_PATH})
    endif()
    file(REMOVE_RECURSE "${prefix}")
endwhile()
