target_sources(tolvane_storage PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/secret_key.h ${CMAKE_CURRENT_LIST_DIR}/secret_key.cpp)
target_sources(tolvane_storage PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/crypto.h ${CMAKE_CURRENT_LIST_DIR}/crypto.cpp)
