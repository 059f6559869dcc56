# Prints the size of FILE against LIMIT (bytes); warns when it is over.
file(SIZE "${FILE}" size)
get_filename_component(name "${FILE}" NAME)
if(size GREATER LIMIT)
  message(WARNING "${name}: ${size} bytes, over the limit of ${LIMIT}")
else()
  message(STATUS "${name}: ${size} bytes (limit ${LIMIT})")
endif()
