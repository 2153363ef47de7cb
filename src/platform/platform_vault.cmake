target_sources(tolvane_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/device_key_store.h ${CMAKE_CURRENT_LIST_DIR}/device_key_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/presence_check.h ${CMAKE_CURRENT_LIST_DIR}/presence_check.cpp)
target_link_libraries(tolvane_platform PUBLIC tolvane_support)
