# The image store, and the text folding that search in sealed chats relies on.
target_sources(tolvane_storage PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/image_store.h ${CMAKE_CURRENT_LIST_DIR}/image_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_folding.h ${CMAKE_CURRENT_LIST_DIR}/text_folding.cpp)
