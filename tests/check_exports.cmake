# Fails unless the module's dynamic symbol table defines exactly the eight
# entry points.
execute_process(COMMAND nm -D --defined-only ${MODULE}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  list(APPEND names "${name}")
endforeach()
list(SORT names)
set(expected Close IOCTL Load Open Read Seek Unload Write)
if(NOT "${names}" STREQUAL "${expected}")
  message(FATAL_ERROR "exported symbols: ${names}\nexpected: ${expected}")
endif()
message(STATUS "exports: ${names}")
