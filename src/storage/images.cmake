# The image store, and search with the text folding it relies on for sealed chats.
target_sources(tolvane_storage PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/image_store.h ${CMAKE_CURRENT_LIST_DIR}/image_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_folding.h ${CMAKE_CURRENT_LIST_DIR}/text_folding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/database_search.cpp)
