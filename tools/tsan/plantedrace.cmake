# cmake -DPROGRAM=<plantedrace> -P plantedrace.cmake: one run reports the planted race, and
# nothing else. Nothing in the program orders the two accesses in any interleaving (see its
# header), so a run without the report means the annotations hid a race.
execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "WARNING: ThreadSanitizer:" reports "${err}")
list(LENGTH reports count)
if(count GREATER 1 OR (count EQUAL 1 AND NOT err MATCHES "plantedUnguarded"))
    message(FATAL_ERROR "a report of something else than the planted race:\n${err}")
endif()
if(NOT count EQUAL 1)
    message(FATAL_ERROR "the planted race was not reported:\n${err}")
endif()
message(STATUS "the planted race was reported, and nothing else")
