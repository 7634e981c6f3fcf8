# Configures the source tree afresh where GoogleTest cannot be found: the
# configure must pass with one notice that the tests are off, register no
# test, and still build the tool and its manual page; the tool then writes
# the example's report.
#   -DSOURCE= -DBINARY= -DGENERATOR= -DMAKE_PROGRAM= -DCXX= -DCAPTURE= -DEXPECTED=
file(REMOVE_RECURSE ${BINARY})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR}
                        -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX}
                        -DCMAKE_BUILD_TYPE=Debug -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure without GoogleTest failed (status ${rc}):\n${out}${err}")
endif()
string(REGEX MATCHALL "[^\n]*GoogleTest[^\n]*" notices "${out}${err}")
if(NOT notices STREQUAL "-- GoogleTest not found: the tests are off (the tool builds without them)")
  message(FATAL_ERROR "configure without GoogleTest gave not the one notice expected but:\n${notices}\n"
                      "whole output:\n${out}${err}")
endif()
if(EXISTS ${BINARY}/CTestTestfile.cmake)
  message(FATAL_ERROR "configure without GoogleTest still registered tests")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} --target varnok --parallel 2
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the tool alone did not build (status ${rc}):\n${out}${err}")
endif()
if(NOT EXISTS ${BINARY}/doc/varnok.1)
  message(FATAL_ERROR "configure without GoogleTest wrote no manual page")
endif()

execute_process(COMMAND ${BINARY}/varnok ${CAPTURE}
                OUTPUT_FILE ${BINARY}/capture.report ERROR_VARIABLE err RESULT_VARIABLE rc)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${EXPECTED} ${BINARY}/capture.report
                RESULT_VARIABLE differ)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "" OR differ)
  message(FATAL_ERROR "the tool built without GoogleTest (status ${rc}) does not write ${EXPECTED}:\n${err}")
endif()
file(REMOVE_RECURSE ${BINARY})
