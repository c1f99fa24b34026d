# zlib and cJSON for the device: the same Debian source packages as the
# host's libraries (the versions of the installed zlib1g-dev and
# libcjson-dev), fetched with apt-get source into the build tree on the
# first configure and cross-compiled here. Never kept in the repository.
#
# Modules use them as on the host: find_package(ZLIB) / ZLIB::ZLIB and
# find_package(cJSON) / cjson. The redirect files below answer those
# find_package calls with the targets made here.

set(VANTREE_DEVICE_SOURCES ${CMAKE_BINARY_DIR}/_deps CACHE PATH
  "Where the device build unpacks the Debian sources of zlib and cJSON")

function(_vantree_fetch_debian_source package dev_package)
  execute_process(
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/fetch_debian_source.sh ${package} ${dev_package}
      ${VANTREE_DEVICE_SOURCES}/${package}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "could not fetch the Debian source package ${package}")
  endif()
endfunction()

_vantree_fetch_debian_source(zlib zlib1g-dev)
_vantree_fetch_debian_source(cjson libcjson-dev)

# zlib without its gz* file functions (the firmware reads through its own
# streams).
set(zlib_dir ${VANTREE_DEVICE_SOURCES}/zlib)
add_library(zlib STATIC
  ${zlib_dir}/adler32.c ${zlib_dir}/compress.c ${zlib_dir}/crc32.c ${zlib_dir}/deflate.c
  ${zlib_dir}/infback.c ${zlib_dir}/inffast.c ${zlib_dir}/inflate.c ${zlib_dir}/inftrees.c
  ${zlib_dir}/trees.c ${zlib_dir}/uncompr.c ${zlib_dir}/zutil.c)
target_include_directories(zlib SYSTEM PUBLIC ${zlib_dir})
set_target_properties(zlib PROPERTIES OUTPUT_NAME z)
add_library(ZLIB::ZLIB ALIAS zlib)

set(cjson_dir ${VANTREE_DEVICE_SOURCES}/cjson)
add_library(cjson STATIC ${cjson_dir}/cJSON.c)
target_include_directories(cjson SYSTEM PUBLIC ${cjson_dir})
target_include_directories(cjson SYSTEM INTERFACE ${VANTREE_DEVICE_SOURCES}/include)
# Modules include <cjson/cJSON.h> as on the host.
file(MAKE_DIRECTORY ${VANTREE_DEVICE_SOURCES}/include/cjson)
file(COPY ${cjson_dir}/cJSON.h DESTINATION ${VANTREE_DEVICE_SOURCES}/include/cjson)

set_property(GLOBAL APPEND PROPERTY VANTREE_DEVICE_MODULES zlib cjson)

file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/zlib-config.cmake
  "# Answered by the device build (targets/device/dependencies.cmake).\n"
  "set(ZLIB_FOUND TRUE)\nset(ZLIB_LIBRARIES ZLIB::ZLIB)\n"
  "set(ZLIB_INCLUDE_DIRS ${zlib_dir})\n")
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/cjson-config.cmake
  "# Answered by the device build (targets/device/dependencies.cmake).\n"
  "set(cJSON_FOUND TRUE)\nset(CJSON_LIBRARIES cjson)\nset(CJSON_LIBRARY cjson)\n"
  "set(CJSON_INCLUDE_DIRS ${cjson_dir} ${VANTREE_DEVICE_SOURCES}/include)\n")
