# Fails when a file of src/ includes from a folder on a floor above its own.
# The floors, lowest first; a folder may include from its own floor and the
# floors below it:
#   platform            every file call, lookups, lock, signals
#   common squish jam   the Options record and the log; Squish and JAM records
#   config msgbase      the configuration; the message-base library
#   packer linker       the commands
#   driver              the entry point, which starts them
# Run as: cmake -DSRC=<path of src/> -P layers.cmake
set(floor_platform 0)
set(floor_common 1)
set(floor_squish 1)
set(floor_jam 1)
set(floor_config 2)
set(floor_msgbase 2)
set(floor_packer 3)
set(floor_linker 3)
set(floor_driver 4)

file(GLOB_RECURSE sources RELATIVE "${SRC}" "${SRC}/*.h" "${SRC}/*.cpp")
set(faults "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[a-z_]+" folder "${source}")
  if(NOT DEFINED floor_${folder})
    string(APPEND faults "  ${source}: folder ${folder} is on no floor\n")
    continue()
  endif()
  file(STRINGS "${SRC}/${source}" includes REGEX "^#include \"[a-z_]+/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" target "${line}")
    if(NOT DEFINED floor_${target})
      string(APPEND faults "  ${source}: ${line} names a folder on no floor\n")
    elseif(floor_${target} GREATER floor_${folder})
      string(APPEND faults "  ${source}: ${line} points up, from ${folder} to ${target}\n")
    elseif(floor_${target} EQUAL floor_${folder} AND NOT target STREQUAL folder)
      string(APPEND faults "  ${source}: ${line} points sideways, from ${folder} to ${target}\n")
    endif()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "Includes against the floors of src/:\n${faults}")
endif()
