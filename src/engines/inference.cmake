# The local inference server and the transcriber are outside programs. When the system has them
# on PATH the application uses those; otherwise scripts/fetch-runtime has put them into
# TOLVANE_RUNTIME_DIR, and small wrappers in the build's helper folder start them from there.
set(TOLVANE_RUNTIME_DIR "" CACHE PATH "Folder that scripts/fetch-runtime filled (bin/llama-server, bin/whisper-cli)")

if(TOLVANE_RUNTIME_DIR MATCHES "'")
  message(FATAL_ERROR "TOLVANE_RUNTIME_DIR must not contain a single quote: ${TOLVANE_RUNTIME_DIR}")
endif()
foreach(_tool llama-server whisper-cli)
  set(_wrapper ${TOLVANE_HELPER_DIR}/${_tool})
  find_program(_on_path ${_tool} NO_CACHE)
  if(TOLVANE_RUNTIME_DIR AND EXISTS ${TOLVANE_RUNTIME_DIR}/bin/${_tool} AND NOT _on_path)
    # A wrapper rather than a symbolic link: the fetched program finds its libraries relative to
    # its own location.
    file(WRITE ${_wrapper}.new "#!/bin/sh\nexec '${TOLVANE_RUNTIME_DIR}/bin/${_tool}' \"$@\"\n")
    file(CHMOD ${_wrapper}.new PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    file(RENAME ${_wrapper}.new ${_wrapper})
  else()
    # A wrapper left from an earlier fetch would start nothing.
    file(REMOVE ${_wrapper})
    if(NOT _on_path)
      message(STATUS "${_tool}: not on PATH and not in TOLVANE_RUNTIME_DIR (run scripts/setup to fetch it)")
    endif()
  endif()
  unset(_on_path)
endforeach()
# A fetch writes the stamp file last; configure again then so the wrappers follow.
if(TOLVANE_RUNTIME_DIR AND EXISTS ${TOLVANE_RUNTIME_DIR}/complete)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TOLVANE_RUNTIME_DIR}/complete)
elseif(TOLVANE_RUNTIME_DIR AND IS_DIRECTORY ${TOLVANE_RUNTIME_DIR})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TOLVANE_RUNTIME_DIR})
endif()

# Runs llama-server and talks to it.
add_library(tolvane_inference STATIC
  ${CMAKE_CURRENT_LIST_DIR}/inference_engine.h ${CMAKE_CURRENT_LIST_DIR}/inference_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inference_chat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chat_stream_parser.h ${CMAKE_CURRENT_LIST_DIR}/chat_stream_parser.cpp
)
target_include_directories(tolvane_inference PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tolvane_inference PUBLIC tolvane_support Qt6::Core Qt6::Network)
list(APPEND TOLVANE_ENGINE_LIBS tolvane_inference)
