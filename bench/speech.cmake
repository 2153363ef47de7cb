add_executable(bench_speech ${CMAKE_CURRENT_LIST_DIR}/bench_speech.cpp
  ${CMAKE_SOURCE_DIR}/tests/fixtures/file_server.h ${CMAKE_SOURCE_DIR}/tests/fixtures/file_server.cpp)
target_include_directories(bench_speech PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(bench_speech PRIVATE tolvane_speech benchmark::benchmark)
