/* The five functions with the prototypes of chunkup.h and empty bodies: the
 * Windows SDK's MSVC import library (chunkup.lib) is linked from this object
 * and api/chunkup.def, so the decorated names it binds (_UploadFile@12, ...)
 * come from the header itself. */
#include "chunkup.h"

int32_t CHUNKUP_CALL UploadFile(const chunkup_char16* path, uint32_t* taskId, int32_t option) {
  return path && taskId && option == 0 ? 0 : -1;
}
int32_t CHUNKUP_CALL GetUploadInfo(uint32_t taskId, UploadInfo* info) { return taskId && info ? 0 : -1; }
int32_t CHUNKUP_CALL CancelUpload(uint32_t taskId) { return taskId ? 0 : -1; }
int32_t CHUNKUP_CALL PauseUpload(uint32_t taskId) { return taskId ? 0 : -1; }
int32_t CHUNKUP_CALL RestartUpload(uint32_t taskId) { return taskId ? 0 : -1; }
