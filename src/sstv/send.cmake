# Sending in the SSTV and CW areas: the send jobs, send pictures, the sound
# export, saving to the user's folders and playback.
if(NOT TARGET corvane_modem)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/../modem ${CMAKE_CURRENT_BINARY_DIR}/modem)
endif()
pkg_check_modules(SEND_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(SEND_SPNG REQUIRED IMPORTED_TARGET spng)
# Unicode letters and numbers of every script in saved file names.
pkg_check_modules(SEND_ICU REQUIRED IMPORTED_TARGET icu-uc)

add_library(corvane_sstv_send STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sending.cpp
  ${CMAKE_CURRENT_LIST_DIR}/save_copy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/send_picture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/send_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sstv_send.cpp
  ${CMAKE_CURRENT_LIST_DIR}/playing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../cw/cw_send.cpp
)
corvane_target(corvane_sstv_send)
target_link_libraries(corvane_sstv_send PUBLIC corvane_router corvane_sound corvane_modem
                                               sstv_modem afsk_modem
                                        PRIVATE PkgConfig::SEND_GLIB PkgConfig::SEND_SPNG PkgConfig::SEND_ICU)

# The SSTV and CW areas register these commands from their install functions.
target_sources(corvane_sstv PRIVATE ${CMAKE_CURRENT_LIST_DIR}/send_commands.cpp)
target_link_libraries(corvane_sstv PUBLIC corvane_sstv_send)
