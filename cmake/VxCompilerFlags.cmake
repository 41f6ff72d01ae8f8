# Warnings and sanitizers apply to the project's own targets only (set as directory
# options before any target is declared), never to generated third-party code paths.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
                    -Woverloaded-virtual -Wnull-dereference)
if(VX_WARNINGS_AS_ERRORS)
    add_compile_options(-Werror)
endif()
if(VX_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
# ThreadSanitizer replaces the other sanitizers: the two runtimes cannot share a process.
if(VX_TSAN)
    if(VX_SANITIZE)
        message(FATAL_ERROR "VX_TSAN and VX_SANITIZE exclude each other")
    endif()
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
    # Qt's reference count checks as acquire loads (see tools/tsan/include/QtCore/qrefcount.h).
    include_directories(BEFORE ${PROJECT_SOURCE_DIR}/tools/tsan/include)
endif()
# Coverage for libFuzzer on every project target; tools/fuzz links the fuzzer's main.
if(VX_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
    add_link_options(-fsanitize=fuzzer-no-link)
endif()
# Qt 5 code must not rely on API removed in Qt 6 or deprecated in 5.15.
add_compile_definitions(QT_DISABLE_DEPRECATED_BEFORE=0x050F00)
