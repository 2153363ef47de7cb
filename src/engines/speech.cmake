# Model downloads, dictation and spoken replies.
add_library(tolvane_speech STATIC
  ${CMAKE_CURRENT_LIST_DIR}/model_store.h ${CMAKE_CURRENT_LIST_DIR}/model_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/speech_engine.h ${CMAKE_CURRENT_LIST_DIR}/speech_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wav_writer.h ${CMAKE_CURRENT_LIST_DIR}/wav_writer.cpp
)
target_include_directories(tolvane_speech PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tolvane_speech PUBLIC tolvane_storage tolvane_support
  Qt6::Core Qt6::Network Qt6::Multimedia Qt6::TextToSpeech OpenSSL::Crypto)
list(APPEND TOLVANE_ENGINE_LIBS tolvane_speech)

# Speaks one text per run; the engine ends it to cut speech off.
add_executable(TolvaneSpeaker ${CMAKE_CURRENT_LIST_DIR}/speaker_main.cpp)
target_link_libraries(TolvaneSpeaker PRIVATE tolvane_speech)
set_target_properties(TolvaneSpeaker PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TOLVANE_HELPER_DIR})
install(TARGETS TolvaneSpeaker RUNTIME DESTINATION libexec/tolvane)
