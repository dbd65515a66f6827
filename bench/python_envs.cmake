find_package(GTest REQUIRED)
kestrin_bench(NAME python_envs SOURCES ${CMAKE_CURRENT_LIST_DIR}/python_envs_bench.cpp
              DEPS kestrin_environments kestrin_code_execution GTest::gtest)
kestrin_python_test(bench_python_envs)
target_include_directories(bench_python_envs PRIVATE ${CMAKE_SOURCE_DIR}/tests)
