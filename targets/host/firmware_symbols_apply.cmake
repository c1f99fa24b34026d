# Renames the allocation symbols of one firmware archive (see
# firmware_symbols.cmake). Arguments: OBJCOPY, SYMBOLS, ARCHIVE, ROUTE.
if(NOT ROUTE)
  return()
endif()
execute_process(COMMAND ${OBJCOPY} --redefine-syms=${SYMBOLS} ${ARCHIVE} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${ARCHIVE})
  message(FATAL_ERROR "could not route the allocations of ${ARCHIVE}")
endif()
