# The shipped Python runtime and the uv program.
#
# The runtime is a gzip tar archive in <build>/resources, named as platform/programs.hpp says,
# holding a python/ tree whose interpreter entry (python/bin/python3) is a small script that runs
# the machine's CPython 3.11. <build>/resources/resources is the find-links folder of the
# studio's own wheels (python/CMakeLists.txt builds them).
#
# uv is the pinned release that scripts/install-uv.sh puts into .tools/; KESTRIN_UV names it.

find_program(KESTRIN_SYSTEM_PYTHON NAMES python3.11 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT KESTRIN_SYSTEM_PYTHON)
  find_program(KESTRIN_SYSTEM_PYTHON NAMES python3.11 python3 REQUIRED)
endif()
file(REAL_PATH ${KESTRIN_SYSTEM_PYTHON} KESTRIN_SYSTEM_PYTHON)

file(STRINGS ${CMAKE_SOURCE_DIR}/scripts/install-uv.sh uv_version_line REGEX "^UV_VERSION=")
string(REGEX REPLACE "^UV_VERSION=" "" KESTRIN_UV_VERSION "${uv_version_line}")
set(KESTRIN_UV ${CMAKE_SOURCE_DIR}/.tools/uv-${KESTRIN_UV_VERSION}/bin/uv)
if(NOT EXISTS ${KESTRIN_UV})
  message(WARNING "uv ${KESTRIN_UV_VERSION} is not installed: run scripts/install-uv.sh")
endif()

set(KESTRIN_RESOURCES_DIR ${CMAKE_BINARY_DIR}/resources)
set(KESTRIN_RUNTIME_ARCHIVE ${KESTRIN_RESOURCES_DIR}/python-x86_64-unknown-linux-gnu.tar.gz)
set(runtime_tree ${CMAKE_BINARY_DIR}/python-runtime-tree)
configure_file(${CMAKE_SOURCE_DIR}/cmake/python_runtime/python3.in
  ${runtime_tree}/python/bin/python3 @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
  WORLD_EXECUTE)
file(MAKE_DIRECTORY ${KESTRIN_RESOURCES_DIR}/resources)
add_custom_command(
  OUTPUT ${KESTRIN_RUNTIME_ARCHIVE}
  COMMAND ${CMAKE_COMMAND} -E tar czf ${KESTRIN_RUNTIME_ARCHIVE} python
  WORKING_DIRECTORY ${runtime_tree}
  DEPENDS ${runtime_tree}/python/bin/python3
  COMMENT "Packing the Python runtime")
add_custom_target(kestrin_python_runtime ALL DEPENDS ${KESTRIN_RUNTIME_ARCHIVE})

# kestrin_python_test(target): a test executable that runs uv or the runtime: it learns where the
# build put them and is built after them.
function(kestrin_python_test target)
  target_compile_definitions(${target} PRIVATE KESTRIN_BUILD_DIR="${CMAKE_BINARY_DIR}"
    KESTRIN_UV_PROGRAM="${KESTRIN_UV}")
  add_dependencies(${target} kestrin_python_runtime kestrin_fake_wheels)
endfunction()
