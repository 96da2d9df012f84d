# The shipped libraries export exactly what a host or the filter needs, by
# name, and nothing else: libfltiff.so its 20 routines, libflplat.so the
# memory and string services (no test controls, no standard-library code).
#
# Included by tests/CMakeLists.txt, this file adds the checks to CTest; run
# with cmake -P (as the checks do), it lists a library's defined dynamic
# symbols with nm and compares them with the names of its KIND.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  if(NOT CMAKE_NM)
    find_program(CMAKE_NM nm REQUIRED)
  endif()
  add_test(NAME exports
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIB=$<TARGET_FILE:fltiff> -DKIND=filter -P ${CMAKE_CURRENT_LIST_FILE})
  add_test(NAME exports_platform
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIB=$<TARGET_FILE:flplat> -DKIND=platform -P ${CMAKE_CURRENT_LIST_FILE})
  return()
endif()

if(KIND STREQUAL "platform")
  set(expected
    GlobalAlloc GlobalFree GlobalHandle GlobalLock GlobalSize GlobalUnlock
    LocalAlloc LocalFree LocalHandle LocalLock LocalUnlock lstrcpynA)
else()
  set(expected
    VwAllocProc VwDoSpecial VwFreeProc VwGetData VwGetInfo VwGetRtns
    VwGetSectionData VwLocalDown VwLocalUp VwSetData VwSetSectionData
    VwSetSoRtn VwSetUser VwStreamClose VwStreamOpen VwStreamRead
    VwStreamReadRecord VwStreamSection VwStreamSeek VwStreamTell)
endif()

execute_process(COMMAND ${NM} -D --defined-only ${LIB}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}: ${err}")
endif()

string(REPLACE "\n" ";" lines "${out}")
set(found)
foreach(line IN LISTS lines)
  if(line MATCHES "[ \t]([^ \t]+)$")
    list(APPEND found "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  set(extra ${found})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  if(found)
    list(REMOVE_ITEM missing ${found})
  endif()
  message(FATAL_ERROR "exported symbols differ\n  not exported: ${missing}\n  exported besides: ${extra}")
endif()
list(LENGTH found n)
message(STATUS "${LIB} exports exactly its ${n} names")
