# vx_add_test(<name> SOURCES <files...> LIBRARIES <targets...>)
# One Qt Test executable per unit of behaviour, registered with CTest. Tests run with the
# offscreen platform so they need no display.

# ThreadSanitizer runs the tests several times slower: their waits for what should happen
# (tests/timescale) and CTest's limit on each program stretch by this factor. Everything passes
# at 1 there too; the rest is room for a loaded machine.
if(VX_TSAN)
    set(VX_TEST_TIME_SCALE 4)
else()
    set(VX_TEST_TIME_SCALE 1)
endif()

if(VX_TSAN)
    # Qt's synchronisation annotated for ThreadSanitizer; any report fails the test. Reports go
    # to files in VX_TSAN_REPORTS, so that one from a program a test started (vx-virtual-pen,
    # whose exit status few tests look at) is not lost with its output: ./test --tsan fails when
    # that folder is not empty. The planted race check reads its program's output itself.
    set(VX_TSAN_REPORTS "${CMAKE_BINARY_DIR}/tsan-reports")
    file(MAKE_DIRECTORY "${VX_TSAN_REPORTS}")
    set(VX_TSAN_OPTIONS
        "suppressions=${PROJECT_SOURCE_DIR}/tools/tsan/qt.supp:second_deadlock_stack=1:history_size=4")
    set(VX_TSAN_PLANTED_RACE_ENVIRONMENT
        "LD_PRELOAD=${CMAKE_BINARY_DIR}/tools/tsan/libvxtsanqt.so"
        "TSAN_OPTIONS=${VX_TSAN_OPTIONS}")
    set(VX_SANITIZER_ENVIRONMENT
        "LD_PRELOAD=${CMAKE_BINARY_DIR}/tools/tsan/libvxtsanqt.so"
        "TSAN_OPTIONS=${VX_TSAN_OPTIONS}:log_path=${VX_TSAN_REPORTS}/report"
        "VX_TEST_TIME_SCALE=${VX_TEST_TIME_SCALE}")
else()
    set(VX_SANITIZER_ENVIRONMENT
        "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
        "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp"
        "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endif()

function(vx_add_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBRARIES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE Qt5::Test ${ARG_LIBRARIES})
    add_test(NAME ${name} COMMAND ${name})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${VX_TEST_TIME_SCALE}")
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${VX_SANITIZER_ENVIRONMENT}")
endfunction()
