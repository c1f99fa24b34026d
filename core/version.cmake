# The version record's values come from the build: the commit, branch and
# dirty state of the source tree and the build date. A small script rewrites
# version_build.h on every build, but only touches it when a value changed,
# so an unchanged tree recompiles nothing.

set(VANTREE_HW_TARGET 7 CACHE STRING "Hardware target number the image is built for")
set(VANTREE_RELEASE "${PROJECT_VERSION}" CACHE STRING "Release text of the image (\" (RAM)\" is appended)")

set(version_dir ${CMAKE_BINARY_DIR}/generated/version)
set(version_header ${version_dir}/version_build.h)
add_custom_target(core_version_header
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOUTPUT=${version_header}
    -DRELEASE=${VANTREE_RELEASE}
    -DHW_TARGET=${VANTREE_HW_TARGET}
    -P ${CMAKE_CURRENT_LIST_DIR}/version_gen.cmake
  BYPRODUCTS ${version_header}
  COMMENT "Version record"
  VERBATIM)
add_dependencies(core core_version_header)
target_include_directories(core PRIVATE ${version_dir})
