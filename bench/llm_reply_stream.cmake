kestrin_bench(NAME llm_reply_stream SOURCES ${CMAKE_CURRENT_LIST_DIR}/llm_reply_stream_bench.cpp
  DEPS kestrin_llm)
