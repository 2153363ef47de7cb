# User scripts: running one hook in the script runner, and the library of script files.
add_library(tolvane_cartridges STATIC
  ${CMAKE_CURRENT_LIST_DIR}/cartridge_engine.h ${CMAKE_CURRENT_LIST_DIR}/cartridge_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cartridge_library.h ${CMAKE_CURRENT_LIST_DIR}/cartridge_library.cpp
  ${CMAKE_SOURCE_DIR}/resources/cartridges.qrc
)
target_include_directories(tolvane_cartridges PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tolvane_cartridges PUBLIC tolvane_storage tolvane_support Qt6::Core Qt6::Concurrent)
# The application starts the runner; build it whenever the engine is built.
add_dependencies(tolvane_cartridges TolvaneCartridgeRunner)
list(APPEND TOLVANE_ENGINE_LIBS tolvane_cartridges)
