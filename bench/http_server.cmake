kestrin_bench(NAME http_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_server_bench.cpp
  DEPS kestrin_api kestrin_test_http_client)
