target_sources(tolvane_storage PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/vault.h ${CMAKE_CURRENT_LIST_DIR}/vault.cpp)
# The sealed columns, locked folders and the row operations of Database.
target_sources(tolvane_storage PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/database_sealing.cpp ${CMAKE_CURRENT_LIST_DIR}/database_rows.cpp)
