# Byte-reproducible Windows programs: the same commit gives the same bytes in any folder at any
# time. The linker stamps the PE header (and with it the checksum) with SOURCE_DATE_EPOCH, which
# defaults to the time of the last commit; compiled-in paths are made relative to the source
# and build folders. Used by the program's target (velmora_reproducible(TARGET)).
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(VELMORA_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE VELMORA_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_status ERROR_QUIET)
  if(NOT git_status EQUAL 0 OR VELMORA_SOURCE_DATE_EPOCH STREQUAL "")
    # No history (a source archive): a fixed stamp rather than the build's own time.
    set(VELMORA_SOURCE_DATE_EPOCH 0)
  endif()
endif()
if(NOT VELMORA_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be seconds since 1970: '${VELMORA_SOURCE_DATE_EPOCH}'")
endif()
message(STATUS "SOURCE_DATE_EPOCH for the program's time stamps: ${VELMORA_SOURCE_DATE_EPOCH}")
# The package build takes the same stamp from here.
file(WRITE ${CMAKE_BINARY_DIR}/source-date-epoch.txt "${VELMORA_SOURCE_DATE_EPOCH}\n")

function(velmora_reproducible target)
  # GNU ld stamps PE files with SOURCE_DATE_EPOCH when it is set in its environment.
  set_property(TARGET ${target} PROPERTY RULE_LAUNCH_LINK
               "${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${VELMORA_SOURCE_DATE_EPOCH}")
endfunction()

# No folder of this checkout in what the compiler writes (file names in diagnostics strings,
# debug information, LTO sections).
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=>"
                    "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}/=>")
