target_sources(tolvane_storage PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/image_store.h ${CMAKE_CURRENT_LIST_DIR}/image_store.cpp)
