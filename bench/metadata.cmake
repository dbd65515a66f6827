kestrin_bench(NAME metadata SOURCES ${CMAKE_CURRENT_LIST_DIR}/metadata_bench.cpp
              DEPS kestrin_metadata)
