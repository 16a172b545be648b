# Copies the generated stub with one type id changed and runs the type-id check
# on the copy; the check must fail and must name the moved type.
cmake_minimum_required(VERSION 3.25)
string(RANDOM LENGTH 8 _tag)
set(_dir "$ENV{TMPDIR}")
if(NOT _dir)
  set(_dir /tmp)
endif()
set(_copy "${_dir}/ovik-stub-${_tag}.h")
file(READ "${STUB}" _text)
string(REPLACE "#define SOAP_TYPE_ns1__Request (37)" "#define SOAP_TYPE_ns1__Request (38)" _moved "${_text}")
if(_moved STREQUAL _text)
  message(FATAL_ERROR "the stub has no line for ns1__Request (37)")
endif()
file(WRITE "${_copy}" "${_moved}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -DSTUB=${_copy} -DTABLE=${TABLE}
          -P ${CMAKE_CURRENT_LIST_DIR}/../../soap/schema/CheckTypeIds.cmake
  RESULT_VARIABLE _rc ERROR_VARIABLE _err OUTPUT_QUIET)
file(REMOVE "${_copy}")
if(_rc EQUAL 0)
  message(FATAL_ERROR "the type-id check accepted a stub with a moved id")
endif()
if(NOT _err MATCHES "ns1__Request: generated 38, table 37")
  message(FATAL_ERROR "the type-id check failed without naming the moved type:\n${_err}")
endif()
message(STATUS "moved id refused as expected")
