/* A plain C host whose large allocations fail: a shim preloaded under it
 * (alloc_fault_shim.c) refuses every block of at least the given size. Each
 * upload must come back from UploadFile ended FAILED, the host must be able
 * to cancel and upload the same path again, the library must hold no more
 * memory after many such rounds than after the first, and with the shim off
 * the same path uploads. Prints the final URL; exit 0 when every check held,
 * 77 when no shim is loaded.
 *   usage: alloc_fault_host PATH FAIL_FROM_BYTES ROUNDS */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chunkup.h"

static int failures = 0;
#define CHECK(cond)                                                                     \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);        \
      ++failures;                                                                       \
    }                                                                                   \
  } while (0)

static chunkup_char16* widen(const char* text) {
  const size_t length = strlen(text);
  chunkup_char16* wide = calloc(length + 1, sizeof *wide);
  for (size_t i = 0; wide && i < length; ++i) wide[i] = (unsigned char)text[i]; /* ASCII test paths */
  return wide;
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  void (*fail_from)(size_t) = (void (*)(size_t))dlsym(RTLD_DEFAULT, "chunkup_test_fail_allocations_from");
  long long (*bytes_held)(void) = (long long (*)(void))dlsym(RTLD_DEFAULT, "chunkup_test_bytes_held");
  if (!fail_from || !bytes_held) return 77;
  chunkup_char16* path = widen(argv[1]);
  const size_t threshold = (size_t)strtoull(argv[2], NULL, 10);
  const int rounds = atoi(argv[3]);
  if (!path || rounds < 2) return 2;

  long long heldAfterFirst = 0;
  uint32_t previous = 0;
  fail_from(threshold);
  for (int round = 0; round < rounds; ++round) {
    uint32_t id = 0;
    UploadInfo info;
    CHECK(UploadFile(path, &id, 0) == 0);
    CHECK(id != 0 && id != previous);
    CHECK(GetUploadInfo(id, &info) == 0);
    CHECK(info.state == UPLOAD_STATE_FAILED);
    CHECK(info.url[0] == 0 && info.urlText.length == 0);
    if (previous != 0) {
      /* The cancelled task made way: its identifier names nothing now. */
      CHECK(GetUploadInfo(previous, &info) == 0);
      CHECK(info.state == UPLOAD_STATE_NONE && info.fileSize == 0);
    }
    CHECK(CancelUpload(id) == 0);
    previous = id;
    if (round == 0) heldAfterFirst = bytes_held();
  }
  const long long growth = bytes_held() - heldAfterFirst;
  fail_from(0);
  fprintf(stderr, "bytes held: %lld more after %d rounds than after the first\n", growth, rounds);
  /* A task, its manifest or a request left behind per round would add up to
   * kilobytes; what stays is libcurl's bounded caches. */
  CHECK(growth < 16 * 1024);

  uint32_t id = 0;
  UploadInfo info;
  CHECK(UploadFile(path, &id, 0) == 0);
  CHECK(GetUploadInfo(id, &info) == 0);
  CHECK(info.state == UPLOAD_STATE_OK);
  CHECK(info.percent == 100);
  const char* url = chunkup_slot_text(&info.urlText);
  printf("%s\n", url ? url : "");
  free(path);
  return failures == 0 ? 0 : 1;
}
