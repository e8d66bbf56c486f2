# The Windows SDK archive, build-win/chunkup-VERSION-win32.zip, made with every
# Windows build (cmake/make-windows-sdk.sh lists what it holds). The MSVC
# import library is linked by lld-link (Debian's lld) from api/chunkup.def and
# an object with the header's five prototypes.
find_program(CHUNKUP_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
find_program(CHUNKUP_MINGW_OBJCOPY NAMES ${CHUNKUP_MINGW_TRIPLE}-objcopy REQUIRED)

add_library(chunkup_import_stub OBJECT api/import_stub.c)
target_include_directories(chunkup_import_stub PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(chunkup_import_stub PRIVATE chunkup_warnings)

set(CHUNKUP_SDK_ARCHIVE ${CMAKE_BINARY_DIR}/chunkup-${PROJECT_VERSION}-win32.zip)
add_custom_command(OUTPUT ${CHUNKUP_SDK_ARCHIVE}
  COMMAND ${PROJECT_SOURCE_DIR}/cmake/make-windows-sdk.sh ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION}
          $<TARGET_FILE:chunkup> $<TARGET_LINKER_FILE:chunkup> $<TARGET_OBJECTS:chunkup_import_stub>
          ${CHUNKUP_MINGW_OBJCOPY} ${CHUNKUP_LLD_LINK} ${CHUNKUP_SDK_ARCHIVE}
  DEPENDS chunkup chunkup_import_stub $<TARGET_OBJECTS:chunkup_import_stub>
          ${PROJECT_SOURCE_DIR}/cmake/make-windows-sdk.sh ${PROJECT_SOURCE_DIR}/api/chunkup.def
          ${PROJECT_SOURCE_DIR}/include/chunkup.h ${PROJECT_SOURCE_DIR}/docs/windows-sdk/README.txt
          ${PROJECT_SOURCE_DIR}/docs/windows-sdk/upload_one.c
  VERBATIM)
add_custom_target(chunkup_sdk ALL DEPENDS ${CHUNKUP_SDK_ARCHIVE})
