add_executable(bench_inference ${CMAKE_CURRENT_LIST_DIR}/bench_inference.cpp
  ${CMAKE_SOURCE_DIR}/tests/fixtures/tiny_chat_model.h ${CMAKE_SOURCE_DIR}/tests/fixtures/tiny_chat_model.cpp)
target_include_directories(bench_inference PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(bench_inference PRIVATE tolvane_inference Qt6::Network Qt6::Test benchmark::benchmark)
