# Checks that the shared library defines exactly the interface symbols (nm -D), none of
# libdmtx among them, and that it takes libdmtx as a shared dependency.
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm -D failed on ${LIB}")
endif()
set(expected Blksu Ccode Clvl Csize Cver Jmode QRmain Selmsk bitpos cdata cell iCcode icell
             input_mode joint_data mcell modelNo parity qdata
             IDM_enc_complete IDM_initialize IDM_self_test get_dm_cell set_default_input_dm)
string(REPLACE "\n" ";" lines "${out}")
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.+)$")
    set(kind ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    # ignore the symbols every shared object carries and those of the sanitizers
    if(name MATCHES "^(_init|_fini|__bss_start|_edata|_end)$" OR name MATCHES "^__(odr_)?asan|^__ubsan|^__sanitizer")
      continue()
    endif()
    list(APPEND found ${name})
  endif()
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ\n  expected: ${expected}\n  found:    ${found}")
endif()
message(STATUS "exports: ${found}")

execute_process(COMMAND readelf -d ${LIB} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT dyn MATCHES "NEEDED[^\n]*\\[libdmtx\\.so")
  message(FATAL_ERROR "libdmtx is not a shared dependency of ${LIB}")
endif()
