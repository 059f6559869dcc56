# Prints the size of FILE against LIMIT (bytes, unsigned), with what a signature of the usual
# shape adds (ALLOWANCE beyond the test key's) against SIGNED_LIMIT. Over the limit it warns,
# and with FAIL set (the build's warnings-as-errors) the build fails.
file(SIZE "${FILE}" size)
get_filename_component(name "${FILE}" NAME)
math(EXPR left "${LIMIT} - ${size}")
set(text "${name}: ${size} bytes, limit ${LIMIT} unsigned (${left} left); signed with a real chain and time stamp at most ${SIGNED_LIMIT}")
if(size GREATER LIMIT)
  if(FAIL)
    message(FATAL_ERROR "${text}: OVER THE LIMIT")
  endif()
  message(WARNING "${text}: OVER THE LIMIT")
else()
  message(STATUS "${text}")
endif()
