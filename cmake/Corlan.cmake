# Build helpers shared by every program, plug-in and test of the project.

function(corlan_add_subdirectories_if_present)
    foreach(dir ${ARGN})
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
            add_subdirectory(${dir})
        endif()
    endforeach()
endfunction()

# Adds every direct sub-folder (and their sub-folders, one level further) that holds a
# CMakeLists.txt, so new plug-ins and test folders need no edit of a shared list.
function(corlan_add_all_subdirectories)
    file(GLOB children CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
    foreach(child ${children})
        if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child})
            if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
                add_subdirectory(${child})
            else()
                file(GLOB grandchildren CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${child}/*)
                list(SORT grandchildren)
                foreach(grandchild ${grandchildren})
                    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${grandchild}/CMakeLists.txt)
                        add_subdirectory(${grandchild})
                    endif()
                endforeach()
            endif()
        endif()
    endforeach()
endfunction()

# Install components: "runtime" is what every computer runs, a student's or the teacher's (libraries,
# plug-ins, service, server, worker, command-line programs, configurator); "master" adds the teacher's
# program. cmake --install <build> --component runtime (or master) installs one of them.
#
# corlan_add_program(<name> SOURCES ... [LIBS ...] [COMPONENT runtime|master])
function(corlan_add_program name)
    cmake_parse_arguments(ARG "" "COMPONENT" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_COMPONENT)
        set(ARG_COMPONENT runtime)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE corlan-core ${ARG_LIBS})
    install(TARGETS ${name} RUNTIME DESTINATION bin COMPONENT ${ARG_COMPONENT})
    add_dependencies(corlan-programs ${name})
endfunction()

# corlan_add_plugin(<name> SOURCES ... [LIBS ...] [OUTPUT_DIRECTORY dir])
# A plug-in is a module library without the "lib" prefix: the plug-in manager skips files named lib*.
# A plug-in built into another folder (the test plug-ins) is not installed: an installed test
# platform would compete with the real one.
function(corlan_add_plugin name)
    cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY" "SOURCES;LIBS" ${ARGN})
    add_library(${name} MODULE ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE corlan-core ${ARG_LIBS})
    if(ARG_OUTPUT_DIRECTORY)
        set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY})
    else()
        set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CORLAN_PLUGIN_OUTPUT_DIRECTORY})
        install(TARGETS ${name} LIBRARY DESTINATION lib/corlan/plugins COMPONENT runtime)
        add_dependencies(corlan-programs ${name})
    endif()
endfunction()

# corlan_add_tests([LIBS ...] [LABELS ...] [TIMEOUT s]): one QtTest executable per test_*.cpp in
# the calling folder, each registered with CTest under <folder>-<file name without test_>.
function(corlan_add_tests)
    cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;LABELS;SOURCES" ${ARGN})
    if(NOT ARG_TIMEOUT)
        # Bounds a hung test, not a slow one: a test of 60 s on a quiet machine takes over 120 s
        # beside a full parallel run on two cores.
        set(ARG_TIMEOUT 300)
    endif()
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
    file(RELATIVE_PATH prefix ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "-" prefix "${prefix}")
    string(MD5 tree_tag "${CMAKE_BINARY_DIR}")
    string(SUBSTRING "${tree_tag}" 0 8 tree_tag)
    foreach(test ${tests})
        get_filename_component(base ${test} NAME_WE)
        string(REGEX REPLACE "^test_" "" short ${base})
        set(target "test-${prefix}-${short}")
        add_executable(${target} ${test} ${ARG_SOURCES})
        target_link_libraries(${target} PRIVATE corlan-core corlan-testsupport Qt6::Test ${ARG_LIBS})
        # Each run gets a fresh home, XDG and machine configuration folder of its own below the
        # build tree: no test, nor a program it starts, touches the machine's or the user's settings.
        add_test(NAME ${prefix}-${short}
            COMMAND ${PROJECT_SOURCE_DIR}/tests/support/isolated-test.sh
                ${CMAKE_BINARY_DIR}/test-folders/${prefix}-${short} $<TARGET_FILE:${target}>)
        # Tests run in parallel in one session: each keeps its named events and mappings to itself,
        # also from the same test of another build tree running at the same time.
        set_tests_properties(${prefix}-${short} PROPERTIES
            TIMEOUT ${ARG_TIMEOUT}
            LABELS "${ARG_LABELS}"
            ENVIRONMENT "QT_QPA_PLATFORM=offscreen;CORLAN_BUILD_DIR=${CMAKE_BINARY_DIR};CORLAN_STANDIN_EVENT_NAMESPACE=${prefix}-${short}-${tree_tag}")
    endforeach()
endfunction()

# Files found by a CONFIGURE_DEPENDS glob reach the target on the next build, but AUTOMOC only
# rescans when its own time stamp says so: a new Q_OBJECT header would then lack its meta-object code
# until a clean build. When the globbed list changes, the time stamp goes, and AUTOMOC rescans.
function(corlan_track_globbed_files target)
    set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}-globbed-files.txt)
    string(REPLACE ";" "\n" content "${ARGN}")
    set(previous "")
    if(EXISTS ${list_file})
        file(READ ${list_file} previous)
    endif()
    if(NOT previous STREQUAL content)
        file(WRITE ${list_file} "${content}")
        file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp)
    endif()
endfunction()
