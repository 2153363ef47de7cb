add_executable(bench_vault ${CMAKE_CURRENT_LIST_DIR}/bench_vault.cpp)
target_link_libraries(bench_vault PRIVATE tolvane_storage benchmark::benchmark)
