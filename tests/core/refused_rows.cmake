# Builds the refused rows and passes when the compiler names each mistake:
# two reads of undeclared keys and one key listed twice.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE code)
if(code EQUAL 0)
  message(FATAL_ERROR "the refused rows compiled")
endif()
# The compiler may also quote the source line; only its error lines count.
string(REGEX MATCHALL "assertion failed[^\n]*the body reads a key its row does not declare" reads
       "${out}")
string(REGEX MATCHALL "assertion failed[^\n]*a row lists each key once" twice "${out}")
list(LENGTH reads n_reads)
list(LENGTH twice n_twice)
if(NOT n_reads EQUAL 2 OR NOT n_twice EQUAL 1)
  message(FATAL_ERROR "expected 2 undeclared reads and 1 repeated key, found ${n_reads} and "
                      "${n_twice}:\n${out}")
endif()
message(STATUS "each refused row was named")
