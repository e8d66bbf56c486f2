/* A plain C host that loads the library with dlopen, uploads one file, and
 * unloads the library while the browser opener it started is still running
 * (a stand-in that takes a while, first in PATH). The host must live on:
 * no library code may run once the exports have returned and the library
 * is gone. Exit 0 when the upload ended OK and the host outlived the opener.
 *   usage: unload_host LIBRARY PATH OPENER_DONE_MARKER */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "chunkup.h"

typedef int32_t (*UploadFileFn)(const chunkup_char16*, uint32_t*, int32_t);
typedef int32_t (*GetUploadInfoFn)(uint32_t, UploadInfo*);

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 3;
  }
  UploadFileFn upload = (UploadFileFn)dlsym(library, "UploadFile");
  GetUploadInfoFn info = (GetUploadInfoFn)dlsym(library, "GetUploadInfo");
  if (!upload || !info) return 3;
  const size_t length = strlen(argv[2]);
  chunkup_char16* path = calloc(length + 1, sizeof *path);
  if (!path) return 2;
  for (size_t i = 0; i < length; ++i) path[i] = (unsigned char)argv[2][i]; /* ASCII test paths */

  uint32_t id = 0;
  UploadInfo record;
  if (upload(path, &id, 0) != 0 || info(id, &record) != 0) return 4;
  if (record.state != UPLOAD_STATE_OK || record.percent != 100) return 5;
  if (dlclose(library) != 0) return 6;

  /* The opener is still running; wait (bounded) for it to end, then a little
   * more for anything that would have reaped it. */
  for (int i = 0; i < 300 && access(argv[3], F_OK) != 0; ++i) {
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  if (access(argv[3], F_OK) != 0) return 7;
  sleep(2);
  free(path);
  puts("alive");
  return 0;
}
