# Helpers shared by every area of the build.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)

set(KESTRIN_SRC_ROOT ${CMAKE_SOURCE_DIR}/src-kestrin)

# The libraries of the backend and the shell (KESTRIN_LIBRARY_TYPE) are static, so that the
# programs stand alone. A shared build links each of them once instead of into every test
# executable: the sanitized build takes it, whose instrumented executables would otherwise carry
# some 300 MB of the same code each. Every target then compiles position-independent code, so
# that all of them can share the precompiled headers.
option(KESTRIN_SHARED_LIBS "Build the backend's and the shell's libraries as shared libraries" OFF)
if(KESTRIN_SHARED_LIBS)
  set(KESTRIN_LIBRARY_TYPE SHARED)
  add_compile_options(-fPIC)
  # The executables are linked at a fixed address: the instrumented code's millions of pointers
  # to its check data then need no relocation entries, which would take a third of every test
  # executable on disk and be applied again at each start.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
else()
  set(KESTRIN_LIBRARY_TYPE STATIC)
endif()

option(KESTRIN_WERROR "Treat compiler warnings as errors (CI turns this on)" OFF)

# Build speed. Each library and executable compiles its sources in batches of one translation
# unit (so the sources of one folder must not define the same names at file scope), on top of
# one precompiled set of the headers nearly every source includes (kestrin_apply_pch). -pthread
# everywhere keeps the precompiled headers valid for every target, linked with Threads or not.
# The compiler collects its garbage less often, which the batches' size makes worth it.
option(KESTRIN_UNITY_BUILD "Compile each target's sources in batches" ON)
if(KESTRIN_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)
endif()
add_compile_options(-pthread --param=ggc-min-expand=100 --param=ggc-min-heapsize=524288)
add_link_options(-pthread)
# mold links the large test executables in a fraction of the default linker's time.
find_program(KESTRIN_MOLD mold)
if(KESTRIN_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# The headers of the precompiled sets: the standard library's most used, fmt and nlohmann json;
# the tests' set adds GoogleTest.
set(KESTRIN_PCH_HEADERS <algorithm> <array> <atomic> <chrono> <cstdint> <expected>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream>
  <stop_token> <string> <string_view> <system_error> <thread> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
# kestrin_pch_donor(NAME name [HEADERS header...] [DEPS target...]): a library that only
# compiles the precompiled headers, for the targets of kestrin_apply_pch to reuse. It must be
# defined in a folder whose compile options those targets share.
function(kestrin_pch_donor)
  cmake_parse_arguments(A "" "NAME" "HEADERS;DEPS" ${ARGN})
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// The precompiled headers' own translation unit.\n")
  add_library(${A_NAME} STATIC ${src})
  target_link_libraries(${A_NAME} PRIVATE fmt::fmt nlohmann_json::nlohmann_json ${A_DEPS})
  target_precompile_headers(${A_NAME} PRIVATE ${KESTRIN_PCH_HEADERS} ${A_HEADERS})
endfunction()
kestrin_pch_donor(NAME kestrin_pch)

# kestrin_apply_pch(dir): every compiled target defined in dir or below it reuses a precompiled
# set, those of tests/ the tests' one, all others kestrin_pch; generated code keeps none.
function(kestrin_apply_pch dir)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    kestrin_apply_pch(${sub})
  endforeach()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(generated ${t} KESTRIN_GENERATED)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$" OR generated OR t MATCHES "_pch$")
      continue()
    endif()
    if(dir MATCHES "^${CMAKE_SOURCE_DIR}/tests(/|$)")
      set_target_properties(${t} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM kestrin_test_pch)
    else()
      set_target_properties(${t} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM kestrin_pch)
    endif()
  endforeach()
endfunction()

# kestrin_warnings: the warning flags of the project. Every target of the build links it
# privately: the areas, kestrind, the tests, their support library, the fakes and the benches.
add_library(kestrin_warnings INTERFACE)
# g++ 12 reports false positives of the last two in fmt 9 and in std::string concatenation.
target_compile_options(kestrin_warnings INTERFACE -Wall -Wextra -Wno-stringop-overflow
  -Wno-restrict)
# In a batch a source is an included file, where a class with a member of a file-local type
# draws this warning; it says nothing about the code.
if(KESTRIN_UNITY_BUILD)
  target_compile_options(kestrin_warnings INTERFACE -Wno-subobject-linkage)
endif()
if(KESTRIN_WERROR)
  target_compile_options(kestrin_warnings INTERFACE -Werror)
endif()

# kestrin_area(NAME name [DEPS target...] [SOURCES file...] [EXCLUDE file...]): a static library
# kestrin_<name> built from every .cpp below the calling folder, but those of a folder below it
# that has a CMakeLists.txt of its own (an area of its own); or from SOURCES alone, named relative
# to the calling folder. EXCLUDE leaves out files of the calling folder itself.
function(kestrin_area)
  cmake_parse_arguments(A "" "NAME" "DEPS;SOURCES;EXCLUDE" ${ARGN})
  if(A_SOURCES)
    set(srcs ${A_SOURCES})
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    file(GLOB_RECURSE own_areas CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
    foreach(area ${own_areas})
      get_filename_component(area_dir ${area} DIRECTORY)
      list(FILTER srcs EXCLUDE REGEX "^${area_dir}/")
    endforeach()
    foreach(file ${A_EXCLUDE})
      list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    endforeach()
  endif()
  add_library(kestrin_${A_NAME} ${KESTRIN_LIBRARY_TYPE} ${srcs})
  target_include_directories(kestrin_${A_NAME} PUBLIC ${KESTRIN_SRC_ROOT})
  target_link_libraries(kestrin_${A_NAME} PUBLIC ${A_DEPS} fmt::fmt Threads::Threads
    PRIVATE kestrin_warnings)
endfunction()

# shell_area(NAME name [DEPS target...]): a static library shell_<name> of the desktop shell,
# built from every .cpp below the calling folder; it includes from src-shell and src-kestrin.
function(shell_area)
  cmake_parse_arguments(A "" "NAME" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(shell_${A_NAME} ${KESTRIN_LIBRARY_TYPE} ${srcs})
  target_include_directories(shell_${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src-shell
    ${KESTRIN_SRC_ROOT})
  target_link_libraries(shell_${A_NAME} PUBLIC ${A_DEPS} fmt::fmt Threads::Threads
    PRIVATE kestrin_warnings)
endfunction()

# kestrin_proto(NAME name PROTO file... [GRPC]): a static library kestrin_<name> of the C++
# code that protoc generates from the given files, named relative to proto/; a file
# proto/a/b.proto is included as "a/b.pb.h". GRPC adds the service stubs ("a/b.grpc.pb.h")
# from grpc_cpp_plugin and links the gRPC runtime.
function(kestrin_proto)
  cmake_parse_arguments(A "GRPC" "NAME" "PROTO" ${ARGN})
  find_package(Protobuf REQUIRED)
  if(A_GRPC)
    find_package(gRPC CONFIG REQUIRED)
  endif()
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_gen)
  set(srcs)
  foreach(proto ${A_PROTO})
    set(proto_file ${CMAKE_SOURCE_DIR}/proto/${proto})
    string(REGEX REPLACE "\\.proto$" "" stem ${proto})
    set(outputs ${gen}/${stem}.pb.cc ${gen}/${stem}.pb.h)
    set(grpc_args)
    set(grpc_deps)
    if(A_GRPC)
      list(APPEND outputs ${gen}/${stem}.grpc.pb.cc ${gen}/${stem}.grpc.pb.h)
      set(grpc_args --grpc_out=${gen} --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
      set(grpc_deps gRPC::grpc_cpp_plugin)
    endif()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
      COMMAND protobuf::protoc --cpp_out=${gen} ${grpc_args} -I ${CMAKE_SOURCE_DIR}/proto ${proto_file}
      DEPENDS ${proto_file} protobuf::protoc ${grpc_deps}
      COMMENT "Generating C++ code from ${proto}")
    list(APPEND srcs ${outputs})
  endforeach()
  add_library(kestrin_${A_NAME} ${KESTRIN_LIBRARY_TYPE} ${srcs})
  # protoc's files are compiled one by one and without the precompiled headers.
  set_target_properties(kestrin_${A_NAME} PROPERTIES UNITY_BUILD OFF KESTRIN_GENERATED ON)
  target_include_directories(kestrin_${A_NAME} PUBLIC ${gen})
  target_link_libraries(kestrin_${A_NAME} PUBLIC protobuf::libprotobuf PRIVATE kestrin_warnings)
  if(A_GRPC)
    target_link_libraries(kestrin_${A_NAME} PUBLIC gRPC::grpc++)
  endif()
endfunction()

# About how many seconds the longest test entries take in the build the test command runs them in
# (the sanitized one for the program's own tests). ctest starts the
# costliest first, so that on few cores no long test is left to begin last and run on alone.
set(KESTRIN_TEST_COSTS kestrind_index:180 python_index:100 readme_example:100 studio_packages:65
  python_flarn:40 research_sessions:135 code_steps:105 kestrind:95 soak:85 grpc:70 shell_startup:68
  classic_migration_run:47 shell_window:24 previews:23 code_execution:22 environments:19
  preview_routes:18 shell_updates:14 shell_desktop:14 preview_modules:14)

function(kestrin_test_cost name)
  foreach(entry ${KESTRIN_TEST_COSTS})
    string(REPLACE ":" ";" pair ${entry})
    list(GET pair 0 test)
    list(GET pair 1 seconds)
    if(test STREQUAL name)
      set_tests_properties(${name} PROPERTIES COST ${seconds})
    endif()
  endforeach()
endfunction()

# kestrin_test(NAME name [DEPS target...] [PER_TEST]): one test executable test_<name> from
# every .cpp in the calling folder, linked with the test support library. ctest runs it as one
# process, or, with PER_TEST, each of its tests in a process of its own: for folders whose tests
# touch process-wide state (start-up, once-per-process set-up, global settings). Either way its
# ctest tests carry the label <name>.
function(kestrin_test)
  cmake_parse_arguments(A "PER_TEST" "NAME" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${A_NAME} ${srcs})
  target_link_libraries(test_${A_NAME} PRIVATE ${A_DEPS} kestrin_test_support GTest::gtest
    GTest::gmock GTest::gtest_main kestrin_warnings)
  target_include_directories(test_${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(test_${A_NAME} PRIVATE KESTRIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(A_PER_TEST)
    gtest_discover_tests(test_${A_NAME} TEST_PREFIX "${A_NAME}." DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
      PROPERTIES TIMEOUT 600 LABELS ${A_NAME})
  else()
    add_test(NAME ${A_NAME} COMMAND test_${A_NAME})
    set_tests_properties(${A_NAME} PROPERTIES TIMEOUT 600 LABELS ${A_NAME})
    kestrin_test_cost(${A_NAME})
  endif()
endfunction()

# kestrin_bench(NAME name [DEPS target...]): one benchmark executable bench_<name> from every
# .cpp in the calling folder; bench/bench_size.hpp gives it the size of the test run's entry.
function(kestrin_bench)
  cmake_parse_arguments(A "" "NAME" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(bench_${A_NAME} ${srcs})
  target_link_libraries(bench_${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark kestrin_warnings)
  target_include_directories(bench_${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
endfunction()

# kestrin_embed_text(TARGET target NAMESPACE ns NAME fn FILE path): adds to `target` a source
# that defines `std::string_view ns::fn()`, the bytes of `path` as the build read them.
function(kestrin_embed_text)
  cmake_parse_arguments(A "" "TARGET;NAMESPACE;NAME;FILE" "" ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${A_FILE})
  file(READ ${A_FILE} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${A_NAME}.cpp)
  file(CONFIGURE OUTPUT ${out} CONTENT "// Generated from ${A_FILE}.
#include <string_view>
namespace ${A_NAMESPACE} {
namespace {
const char k${A_NAME}_bytes[] = {${bytes} '\\0'};
}  // namespace
std::string_view ${A_NAME}() { return std::string_view(k${A_NAME}_bytes, ${size}); }
}  // namespace ${A_NAMESPACE}
" @ONLY)
  target_sources(${A_TARGET} PRIVATE ${out})
endfunction()
