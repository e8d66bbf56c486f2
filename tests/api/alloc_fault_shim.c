/* LD_PRELOAD shim for tests: every allocation of at least a chosen size
 * fails, as in a host whose memory is exhausted or whose address space is
 * too fragmented for a large block, and the bytes held are counted so a test
 * can tell whether anything leaks. Off until the host switches it on. */
#define _GNU_SOURCE
#include <errno.h>
#include <malloc.h>
#include <stdatomic.h>
#include <stddef.h>
#include <string.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* block);

static atomic_size_t g_fail_from; /* 0: nothing fails */
static atomic_llong g_held;

void chunkup_test_fail_allocations_from(size_t bytes) { atomic_store(&g_fail_from, bytes); }
long long chunkup_test_bytes_held(void) { return atomic_load(&g_held); }

static int refused(size_t size) {
  const size_t from = atomic_load(&g_fail_from);
  if (from == 0 || size < from) return 0;
  errno = ENOMEM;
  return 1;
}

static void* counted(void* block) {
  if (block) atomic_fetch_add(&g_held, (long long)malloc_usable_size(block));
  return block;
}

void* malloc(size_t size) { return refused(size) ? NULL : counted(__libc_malloc(size)); }

void* calloc(size_t count, size_t size) {
  if (size != 0 && count > (size_t)-1 / size) {
    errno = ENOMEM;
    return NULL;
  }
  return refused(count * size) ? NULL : counted(__libc_calloc(count, size));
}

void free(void* block) {
  if (!block) return;
  atomic_fetch_sub(&g_held, (long long)malloc_usable_size(block));
  __libc_free(block);
}

void* realloc(void* block, size_t size) {
  if (!block) return malloc(size);
  if (size == 0) {
    free(block);
    return NULL;
  }
  if (refused(size)) return NULL; /* the old block stays the caller's */
  const long long before = (long long)malloc_usable_size(block);
  void* grown = __libc_realloc(block, size);
  if (grown) atomic_fetch_add(&g_held, (long long)malloc_usable_size(grown) - before);
  return grown;
}

void* memalign(size_t alignment, size_t size) {
  return refused(size) ? NULL : counted(__libc_memalign(alignment, size));
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  void* block = memalign(alignment, size);
  if (!block) return ENOMEM;
  *out = block;
  return 0;
}

void* valloc(size_t size) { return memalign(4096, size); }
void* pvalloc(size_t size) { return memalign(4096, (size + 4095) & ~(size_t)4095); }
