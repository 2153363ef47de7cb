target_sources(tolvane_storage PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/vault.h ${CMAKE_CURRENT_LIST_DIR}/vault.cpp)
