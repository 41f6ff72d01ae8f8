# cmake -DPROGRAM=<plantedrace> -P plantedrace.cmake: the planted race is reported, alone.
execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "WARNING: ThreadSanitizer:" reports "${err}")
list(LENGTH reports count)
if(NOT count EQUAL 1 OR NOT err MATCHES "data race" OR NOT err MATCHES "plantedUnguarded")
    message(FATAL_ERROR "expected one report, of the planted race; got ${count}:\n${err}")
endif()
message(STATUS "the planted race was reported, and nothing else")
