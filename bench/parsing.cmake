kestrin_bench(NAME parsing SOURCES ${CMAKE_CURRENT_LIST_DIR}/parsing_bench.cpp
              DEPS kestrin_agent)
