# Firmware allocations on the host.
#
# Firmware code must allocate from the system heap (core/memmgr), while the
# host's own machinery (test framework, the kernel port's host threads,
# peripheral models, host tools) keeps the C library's allocator. Both live
# in one process, so the split is made per library: after a firmware static
# library is archived, every reference to and definition of the C
# allocation entry points, strdup/strndup, abort, the assertion routine, the
# C++ allocation operators and sprintf/snprintf/vsnprintf in its objects is
# renamed (firmware_symbols.txt). The firmware then calls core/memmgr's
# definitions (prefixed "vantree_fw_") and the compact formatter's wrappers,
# in the sanitizer build and the release build alike; nothing changes in
# the sources.
#
# Which libraries are routed: every firmware library (vantree_firmware_target)
# that is the runtime or links it, directly or through other libraries. A
# standalone library that does not link core keeps the C library's
# allocator on the host until it does (it could not reach the heap
# otherwise). Host machinery is never routed: the kernel (its host port runs
# host threads) and the host hardware layer (peripheral models). Code
# compiled straight into an executable is host code as well; firmware code
# must live in a static library to be routed.

set(VANTREE_HOST_ALLOCATOR_TARGETS kernel tarn_hal)
set(VANTREE_FIRMWARE_SYMBOLS ${CMAKE_CURRENT_LIST_DIR}/firmware_symbols.txt)
set(VANTREE_FIRMWARE_SYMBOLS_APPLY ${CMAKE_CURRENT_LIST_DIR}/firmware_symbols_apply.cmake)

if(NOT CMAKE_OBJCOPY)
  find_program(CMAKE_OBJCOPY objcopy REQUIRED)
endif()

# Called for every firmware target. The rename runs after archiving when the
# target's VANTREE_ROUTE_HEAP property is set; that is decided once every
# target and its links are known (below).
function(vantree_target_firmware_library tgt)
  if(tgt IN_LIST VANTREE_HOST_ALLOCATOR_TARGETS)
    return()
  endif()
  get_target_property(type ${tgt} TYPE)
  if(NOT type STREQUAL "STATIC_LIBRARY")
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY VANTREE_FIRMWARE_LIBRARIES ${tgt})
  add_custom_command(TARGET ${tgt} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -DOBJCOPY=${CMAKE_OBJCOPY}
      -DSYMBOLS=${VANTREE_FIRMWARE_SYMBOLS}
      -DARCHIVE=$<TARGET_FILE:${tgt}>
      -DROUTE=$<BOOL:$<TARGET_PROPERTY:${tgt},VANTREE_ROUTE_HEAP>>
      -P ${VANTREE_FIRMWARE_SYMBOLS_APPLY}
    VERBATIM)
endfunction()

# True in `out` when `tgt` is core or reaches it through its link libraries.
function(_vantree_reaches_core tgt out)
  set(queue ${tgt})
  set(seen "")
  while(queue)
    list(POP_FRONT queue t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    if(t STREQUAL "core")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      list(APPEND queue ${aliased})
    endif()
    get_target_property(type ${t} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${t} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(l IN LISTS links)
      if(NOT l MATCHES "^\\$<" AND NOT l MATCHES "^::")
        list(APPEND queue ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

function(vantree_route_firmware_libraries)
  get_property(libraries GLOBAL PROPERTY VANTREE_FIRMWARE_LIBRARIES)
  foreach(lib IN LISTS libraries)
    _vantree_reaches_core(${lib} routed)
    if(routed)
      set_property(TARGET ${lib} PROPERTY VANTREE_ROUTE_HEAP ON)
    endif()
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vantree_route_firmware_libraries)
