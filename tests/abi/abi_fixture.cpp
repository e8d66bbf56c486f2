// A stand-in for libchunkup.so with the five functions of whatever chunkup.h
// is first on the include path: built against altered copies of the header,
// it shows that the ABI check notices each alteration.
#include "chunkup.h"

extern "C" {
CHUNKUP_EXPORT int32_t CHUNKUP_CALL UploadFile(const chunkup_char16* path, uint32_t* taskId, int32_t option) {
  return path != nullptr && taskId != nullptr && option == 0 ? 0 : -1;
}
CHUNKUP_EXPORT int32_t CHUNKUP_CALL GetUploadInfo(uint32_t taskId, UploadInfo* info) {
  return taskId != 0 && info != nullptr ? 0 : -1;
}
CHUNKUP_EXPORT int32_t CHUNKUP_CALL CancelUpload(uint32_t taskId) { return taskId != 0 ? 0 : -1; }
CHUNKUP_EXPORT int32_t CHUNKUP_CALL PauseUpload(uint32_t taskId) { return taskId != 0 ? 0 : -1; }
CHUNKUP_EXPORT int32_t CHUNKUP_CALL RestartUpload(uint32_t taskId) { return taskId != 0 ? 0 : -1; }
}
