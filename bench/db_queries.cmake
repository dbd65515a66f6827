kestrin_bench(NAME db_queries SOURCES ${CMAKE_CURRENT_LIST_DIR}/db_queries_bench.cpp
              DEPS kestrin_db kestrin_migrations)
