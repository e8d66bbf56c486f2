/* upload_one FILE: uploads FILE with chunkup.dll, printing progress while it
 * runs, then the result URL. Exit status 0 with a URL, 1 without one, 2 for
 * a usage error.
 *
 *   MSVC:      cl /W4 /I..\include upload_one.c ..\lib\chunkup.lib
 *   mingw-w64: i686-w64-mingw32-gcc -municode -I../include upload_one.c -L../lib -lchunkup -o upload_one.exe
 *
 * Put chunkup.dll next to upload_one.exe (or on PATH) to run it. */
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

#include <chunkup.h>

typedef struct Upload {
  const wchar_t* path;
  uint32_t taskId;
} Upload;

static DWORD WINAPI RunUpload(LPVOID arg) {
  Upload* upload = (Upload*)arg;
  /* Blocks until the upload and its report are done. */
  return UploadFile(upload->path, &upload->taskId, 0) == 0 ? 0 : 1;
}

int wmain(int argc, wchar_t** argv) {
  Upload upload = {0};
  UploadInfo info;
  HANDLE thread;
  DWORD status = 1;
  if (argc != 2) {
    fwprintf(stderr, L"usage: upload_one FILE\n");
    return 2;
  }
  upload.path = argv[1];
  thread = CreateThread(NULL, 0, RunUpload, &upload, 0, NULL);
  if (thread == NULL) return 1;
  /* The identifier is written as soon as the task is registered; another
   * thread may follow (and pause, resume or cancel) the upload meanwhile. */
  while (WaitForSingleObject(thread, 500) == WAIT_TIMEOUT) {
    if (upload.taskId != 0 && GetUploadInfo(upload.taskId, &info) == 0)
      fwprintf(stderr, L"%d%% at %d KiB/s\n", (int)info.percent, (int)info.speed);
  }
  GetExitCodeThread(thread, &status);
  CloseHandle(thread);
  if (status != 0 || GetUploadInfo(upload.taskId, &info) != 0) return 1;
  if (info.state != UPLOAD_STATE_OK || info.urlText.length == 0) {
    fwprintf(stderr, L"upload_one: state %d, no result URL\n", (int)info.state);
    return 1;
  }
  printf("%s\n", chunkup_slot_text(&info.urlText));
  return 0;
}
