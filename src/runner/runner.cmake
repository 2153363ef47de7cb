# The script runner: JavaScriptCore and the C++ library only, never Qt.
add_executable(TolvaneCartridgeRunner ${CMAKE_CURRENT_LIST_DIR}/runner.cpp)
target_link_libraries(TolvaneCartridgeRunner PRIVATE PkgConfig::JSC)
set_target_properties(TolvaneCartridgeRunner PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${TOLVANE_HELPER_DIR}
  AUTOMOC OFF AUTORCC OFF AUTOUIC OFF)
install(TARGETS TolvaneCartridgeRunner RUNTIME DESTINATION libexec/tolvane)
