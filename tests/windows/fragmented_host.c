/* A 32-bit Windows host whose address space is too fragmented for a 4 MiB
 * block, as a long-running host's often is. It uploads a file once to load
 * everything the upload needs, then reserves every free region and gives
 * back only 3 MiB holes with reserved space between them: the upload of a
 * second file must end UPLOAD_STATE_FAILED with UploadFile returning (the
 * 4 MiB chunk buffer cannot be had), and once the space is given back the
 * same path, after a cancel, uploads. Exit 0 when every check held. Talks to
 * the service at the build's address (the wine suite's fixture). */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chunkup.h"

static int failures = 0;
#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                                \
    }                                                                            \
  } while (0)

#define MAX_BLOCKS 65536
static void* blocks[MAX_BLOCKS];
static SIZE_T sizes[MAX_BLOCKS];
static int blockCount = 0;

static void reserve_all(SIZE_T size) {
  while (blockCount < MAX_BLOCKS) {
    void* block = VirtualAlloc(NULL, size, MEM_RESERVE, PAGE_NOACCESS);
    if (!block) return;
    blocks[blockCount] = block;
    sizes[blockCount++] = size;
  }
}

static int by_address(const void* a, const void* b) {
  const char* x = *(char* const*)a;
  const char* y = *(char* const*)b;
  return x < y ? -1 : x > y;
}

/* Every free region reserved, then every other 3 MiB reservation (in address
 * order) released: the largest hole left is 3 MiB. */
static void fragment(void) {
  void* big[MAX_BLOCKS];
  int bigCount = 0;
  reserve_all(3u << 20);
  for (int i = 0; i < blockCount; ++i) big[bigCount++] = blocks[i];
  reserve_all(1u << 20);
  reserve_all(64u << 10);
  qsort(big, (size_t)bigCount, sizeof big[0], by_address);
  for (int i = 0; i < bigCount; i += 2) {
    VirtualFree(big[i], 0, MEM_RELEASE);
    for (int j = 0; j < blockCount; ++j)
      if (blocks[j] == big[i]) blocks[j] = NULL;
  }
}

static void unfragment(void) {
  for (int i = 0; i < blockCount; ++i)
    if (blocks[i]) VirtualFree(blocks[i], 0, MEM_RELEASE);
  blockCount = 0;
}

static int write_file(const wchar_t* path, unsigned seed) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return 0;
  static unsigned char chunk[1 << 16];
  unsigned state = seed ^ GetTickCount() ^ GetCurrentProcessId();
  int ok = 1;
  for (int piece = 0; ok && piece < 80; ++piece) { /* 5 MiB: one whole chunk and a part */
    for (size_t i = 0; i < sizeof chunk; ++i) chunk[i] = (unsigned char)((state = state * 1664525u + 1013904223u) >> 24);
    DWORD written = 0;
    ok = WriteFile(file, chunk, sizeof chunk, &written, NULL) && written == sizeof chunk;
  }
  CloseHandle(file);
  return ok;
}

static SIZE_T largest_free_block(void) {
  SIZE_T largest = 0;
  MEMORY_BASIC_INFORMATION region;
  for (char* at = NULL; VirtualQuery(at, &region, sizeof region) == sizeof region;
       at = (char*)region.BaseAddress + region.RegionSize) {
    if (region.State == MEM_FREE && region.RegionSize > largest) largest = region.RegionSize;
    if ((char*)region.BaseAddress + region.RegionSize < at) break;
  }
  return largest;
}

int main(void) {
  wchar_t dir[MAX_PATH], warm[MAX_PATH], path[MAX_PATH];
  if (!GetTempPathW(MAX_PATH, dir)) return 2;
  _snwprintf(warm, MAX_PATH, L"%lschunkup-fragmented-warm-%lu.bin", dir, GetCurrentProcessId());
  _snwprintf(path, MAX_PATH, L"%lschunkup-fragmented-%lu.bin", dir, GetCurrentProcessId());
  if (!write_file(warm, 1) || !write_file(path, 2)) return 2;

  uint32_t id = 0;
  UploadInfo info;
  CHECK(UploadFile(warm, &id, 0) == 0);
  CHECK(GetUploadInfo(id, &info) == 0 && info.state == UPLOAD_STATE_OK && info.percent == 100);

  fragment();
  fprintf(stderr, "largest free block: %lu KiB\n", (unsigned long)(largest_free_block() >> 10));
  CHECK(largest_free_block() < (4u << 20));
  uint32_t failed = 0;
  CHECK(UploadFile(path, &failed, 0) == 0);
  CHECK(GetUploadInfo(failed, &info) == 0);
  CHECK(info.state == UPLOAD_STATE_FAILED);
  CHECK(info.url[0] == 0);
  unfragment();

  CHECK(CancelUpload(failed) == 0);
  uint32_t again = 0;
  CHECK(UploadFile(path, &again, 0) == 0);
  CHECK(again != failed);
  CHECK(GetUploadInfo(again, &info) == 0);
  CHECK(info.state == UPLOAD_STATE_OK && info.percent == 100 && info.url[0] != 0);
  DeleteFileW(warm);
  DeleteFileW(path);
  if (failures == 0) puts("fragmented host: every check held");
  return failures == 0 ? 0 : 1;
}
