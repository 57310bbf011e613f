# Configuring again must leave a generated linker script alone when its content is the same:
# a rewritten one is newer than the library linked with it, which then links again on every
# run of scripts/run.sh.
#
#   cmake -DVELMO_SOURCE_DIR=<source> -DWORK_DIR=<empty folder> -P write_if_changed_test.cmake
include(${VELMO_SOURCE_DIR}/cmake/Velmo.cmake)

set(script ${WORK_DIR}/module.map)
set(content "{\n  global:\n    SKF_EnumDev;\n  local: *;\n};\n")
file(REMOVE ${script})
velmo_write_if_changed(${script} "${content}")
# An old time stands for "written by an earlier configure".
execute_process(COMMAND touch -d @1000000000 ${script} RESULT_VARIABLE touched)
if(NOT touched EQUAL 0)
  message(FATAL_ERROR "touch failed")
endif()

velmo_write_if_changed(${script} "${content}")
file(TIMESTAMP ${script} seconds "%s" UTC)
if(NOT seconds STREQUAL "1000000000")
  message(FATAL_ERROR "the same content was written again (time ${seconds})")
endif()

velmo_write_if_changed(${script} "{\n  global:\n    SKF_Digest;\n  local: *;\n};\n")
file(READ ${script} now)
file(TIMESTAMP ${script} seconds "%s" UTC)
if(NOT now MATCHES "SKF_Digest" OR seconds STREQUAL "1000000000")
  message(FATAL_ERROR "a changed content was not written")
endif()
message(STATUS "a linker script is written only when its content changes")
