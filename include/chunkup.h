/*
 * chunkup: upload one local file per call to a de-duplicating file service.
 *
 * Conventions
 *
 * 1. Five functions make the whole interface. Each returns 0 on success and -1
 *    when an argument is rejected (a null pointer, a task identifier of 0).
 *    An empty path is not an error: UploadFile returns 0 at once and writes no
 *    identifier. What happens to an upload itself (missing file, refusal by
 *    the service, a time-out, a cancel) is never a return value: it is reported
 *    through the `state` field of UploadInfo. No function throws or aborts the
 *    process: memory that runs out before UploadFile has registered its task,
 *    or while GetUploadInfo fills a record (left all zero then), makes the
 *    call return -1; memory or a thread that runs out once the task is
 *    registered ends it in UPLOAD_STATE_FAILED, and UploadFile returns 0.
 *
 * 2. UploadFile blocks its calling thread until the upload and the completion
 *    report have ended. All other functions may be called from any thread at
 *    any time, also while an UploadFile call blocks, and return at once.
 *
 * 3. Task identifiers count up from 1 and are never reused in the life of the
 *    process; 0 is never an identifier. UploadFile writes *taskId as soon as
 *    the task is registered, before the upload starts, so another thread can
 *    follow and steer it while UploadFile blocks; it writes it again on
 *    return. A second UploadFile for a path whose task is still known hands
 *    back that task's identifier at once. To upload the same path again, cancel
 *    the old task first (a finished task then makes way, also one whose file
 *    was missing). Once 4,294,967,295 identifiers have been issued, UploadFile
 *    refuses new tasks with -1.
 *
 * 4. Paths are UTF-16 code units on every platform (chunkup_char16: wchar_t on
 *    Windows, char16_t elsewhere), so UploadInfo is the same 592 bytes
 *    everywhere (also with the 4-byte pointers of 32-bit Windows). On Linux
 *    the library treats narrow text as UTF-8. On Windows paths go to the
 *    wide-character file functions unchanged. `url` is the service's text
 *    (`urlText`) widened as UTF-8 when it is well-formed UTF-8, as the
 *    service's JSON is; other text is widened through the ANSI code page on
 *    Windows.
 *
 * 5. The caller owns every UploadInfo record. Texts that do not fit inline in a
 *    string slot live in blocks owned by the library; they stay valid for the
 *    life of the process and must not be freed. Use chunkup_slot_text() to read
 *    a slot.
 *
 * 6. The library shows no message and writes no log unless asked: with
 *    CHUNKUP_LOG naming a file when a task starts, each request of that task
 *    appends one line to it (created when missing): the UTC time, "task=" and
 *    the task identifier, "attempt=" and the chunk attempt (1 for other
 *    requests), the method, the address without its user name, password
 *    and query, "status=" and the
 *    reply's status or "error=" and libcurl's text in quotes, "sent=" and
 *    "received=" bytes, "ms=" and the time taken, and for a status of 400 or
 *    more "reply=" and the start of the reply in quotes. A request the
 *    library ended itself reads error="aborted: cancelled" (the host
 *    cancelled) or error="aborted: another chunk failed" (side by side, a
 *    sibling chunk failed every attempt and so ended the upload; that
 *    sibling's own lines give the reason), never libcurl's text for an abort.
 *    A log that cannot be written changes nothing else.
 *
 * 7. Files: only regular files are read. A path where nothing exists leaves
 *    the task at UPLOAD_STATE_NONE with no request sent. A path that names a
 *    directory, FIFO, socket or device, or a file that cannot be opened, ends
 *    the task at once in UPLOAD_STATE_FAILED (fileSize 0), without blocking
 *    and with no request sent. An empty file is uploaded like any other (a
 *    prepare without keys, then the commit); its record stays all zero while
 *    the upload runs and, once the task has finished, shows its state,
 *    percent and URL like any other file's (fileSize 0).
 *
 * 8. Network: the library only ever speaks http and https, and follows no
 *    redirect. The service may hand out chunk addresses on other hosts than
 *    its own (storage hosts), but a chunk address of any other scheme, or
 *    without one, fails that chunk's attempts without a request and without
 *    touching any file. A prepare reply that names a chunk twice, one the
 *    file does not have, or an entry that is not an integer index and a URL
 *    is not followed: nothing is sent or committed, and the task ends in
 *    UPLOAD_STATE_FAILED. A status line without a reason phrase
 *    ("HTTP/1.1 500") counts with its status, as libcurl reads it.
 *
 * 9. Where uploads go is read from the environment when each upload starts:
 *    CHUNKUP_FILE_SERVICE_HOST ("host:port" for plain HTTP, or an http:// or
 *    https:// URL) and CHUNKUP_WEB_BASE_URL override the build's defaults;
 *    CHUNKUP_CA_FILE adds CA certificates for HTTPS (certificate and host-name
 *    checks always stay on); CHUNKUP_OPEN_PAGE=0 keeps the library from
 *    opening the upload page in a browser. libcurl's proxy variables
 *    (http_proxy, https_proxy, all_proxy, no_proxy) apply as well. Whoever
 *    controls the process environment therefore controls where files go.
 *
 * 10. A chunk is sent up to six times. When every attempt fails, the upload
 *     ends with the state of the last attempt: TIMEOUT when it timed out,
 *     REFUSED when the service answered with an HTTP error status, FAILED
 *     when the connection was refused or broke or the host is unknown, and
 *     TRANSFER_FAILED only when the chunk could not be read from the file, did
 *     not go out whole, or was listed at an address that is not http or https.
 *     A chunk PUT has no total time limit (a slow link takes minutes for a
 *     chunk): it must connect within 30 s, it ends timed out when less than
 *     512 bytes a second move for 300 s, and it ends timed out when its
 *     answer has not begun 60 s after the service received the whole body.
 *     That last wait starts only once the service's side has acknowledged
 *     every byte, so a body still on its way, however slowly, is never cut;
 *     on Windows, which does not tell, it starts when the body has left the
 *     library, lengthened by as long as the body took to leave it.
 *
 * 11. A cancel reaches every request in flight, whatever it is waiting for
 *     (its body going out or not taken, its answer, a 100 Continue followed
 *     by silence): it is aborted within about a second. A request made after
 *     a cancel (the commit, the reports) gets only what is left of one second
 *     from the cancel, so UploadFile returns within about two seconds of a
 *     cancel, whatever the service and its web site do. A cancelled upload
 *     opens no page in the browser; one cancelled before the service heard of
 *     the file (while its digests were computed) sends no request at all.
 *     The last report to the web site claims the whole file only when the
 *     service stored it; after a failure or a cancel it carries the share of
 *     the file the service holds.
 *
 * 12. Chunks go one at a time, in the service's order, unless
 *     CHUNKUP_PARALLEL_CHUNKS (read when each upload starts) says otherwise:
 *     "2" to "16" keeps up to that many chunk PUTs in flight at once; "auto"
 *     lets the library choose from the throughput it measures while sending
 *     (it starts with two, or four when the prepare request's round trip
 *     takes 10 ms or more, and doubles while that helps and that round trip
 *     says the link could carry more, or while the PUTs finish together and
 *     so leave the link idle while they wait for their answers; at most 16);
 *     unset,
 *     empty, "1" or anything else means one at a time. Side by side the
 *     rules above hold: chunks start in the service's order and each gets up
 *     to six attempts; the first chunk whose attempts all fail ends the upload
 *     with the state of its last attempt, aborting the PUTs still in flight
 *     (in any phase, as a cancel does: UploadFile returns within about two
 *     seconds of that failure); a pause lets the PUTs in flight finish and
 *     starts no new one; a cancel aborts every PUT in flight (see 11);
 *     progress and speed count the bytes of all of them, less those of failed
 *     attempts. Memory beyond an idle task stays within one 4 MiB chunk
 *     buffer per PUT in flight, and a sending thread is started only when the
 *     count allowed in flight grows to need it.
 *
 * 13. Windows: chunkup.dll is a 32-bit DLL and all five functions use
 *     __stdcall (CHUNKUP_CALL: the callee removes its arguments). Its export
 *     table holds exactly _CancelUpload@4 (ordinal 1), _GetUploadInfo@8 (2),
 *     _PauseUpload@4 (3), _RestartUpload@4 (4) and UploadFile (5, without
 *     decoration); a host that resolves them at run time uses those names or
 *     ordinals. A file's size, time and digests are read with other writers
 *     shut out (readers and deletion are let in), so a file that another
 *     program holds open for writing ends its task in UPLOAD_STATE_FAILED with
 *     nothing sent; chunks are re-read letting writers be. Elsewhere the names
 *     are the plain function names and the convention is the platform's C one.
 *
 * 14. CHUNKUP_RATE_LIMIT (read when each upload starts; off when unset or
 *     not a rate) caps what the chunk PUTs of the whole process send, in
 *     bytes per second written as for the command line's --bwlimit: "5M"
 *     (MiB/s), "500k" (KiB/s), "1.5G" (GiB/s), a suffix "iB", "B" or "/s"
 *     allowed, or a bare number of bytes per second. While a task that started with it
 *     runs, every chunk PUT of every task shares that one budget (several
 *     tasks started with different values: the lowest of those running), so
 *     chunks in flight side by side and files sent at once split it, and a
 *     task that ends leaves its share to the others. A PUT waiting for the
 *     budget waits in sleeps of at most 10 ms and ends at once on a cancel.
 *     CURL_UPLOAD_SPEEDLIMIT (KiB/s) still caps each connection on its own.
 *
 * 15. CHUNKUP_SINGLE_REPORT=1 (read when each upload starts; any other value
 *     or unset keeps the three reports) sends the reports of an upload that
 *     has ended before its report pass begins as one request: the last
 *     report alone (what the last report claims, see 11, and the URL when there
 *     is one), after which the upload page is opened if the web site accepted
 *     it and the upload was not cancelled. The page
 *     ends up showing what the three reports would have left it showing, two
 *     round trips sooner. Connections a finished upload leaves open are kept
 *     for the process's next requests (at most 32, each for at most 4 s,
 *     never two transfers over one at once; none after CURL_RESHARE_HANDLE
 *     asks for a fresh share), with or without this variable.
 *
 * 16. CHUNKUP_WARM_CONNECTIONS=1 (read when each upload starts; any other
 *     value or unset: off) opens connections to the file service while the
 *     digests of a file of 8 chunks or more are still computed, about a
 *     second before they are expected to end: as many as the chunk PUTs
 *     first allowed in flight (four under "auto", see 12, or eight, see 17).
 *     The prepare and the first PUTs then go over them instead of opening
 *     their own, a round trip (the TCP handshake) sooner; the requests are
 *     the same. A warm connection no request takes within 3 s, or by the
 *     end of the upload, is closed unused, as is one the service closed
 *     first. Linux only, for a service whose host is a numeric address (a
 *     name lookup could hold up a cancel), and not while a proxy variable
 *     (see 9) is set.
 *
 * 17. CHUNKUP_BODIES_IN_TURN=1 (read when each upload starts; any other value
 *     or unset: off), with chunks side by side (see 12), sends the bodies of
 *     the PUTs in flight one after another in list order instead of at once:
 *     a PUT's body waits (in slices of 10 ms, ending at once on a cancel)
 *     while an earlier PUT in flight still has body bytes to send, unless
 *     that one has sent nothing for 200 ms. PUTs that share a link fairly
 *     all finish their bodies together and then all wait a round trip for
 *     their answers with the link idle; in turn, the next body keeps the link
 *     busy meanwhile. Under "auto", with a round trip of 10 ms or more and a
 *     file of 16 chunks or more, the first count is eight instead of four:
 *     the first bodies still leave side by side (the connections' buffers
 *     take them faster than the link), so that batch ends together. The
 *     requests, their order and every other rule of 12 stay as they are.
 *
 * 18. Where this library departs from the one it replaces, and why, is listed
 *     in docs/behaviour.md.
 */
#ifndef CHUNKUP_H_
#define CHUNKUP_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(_WIN32)
typedef wchar_t chunkup_char16;
#elif defined(__cplusplus)
typedef char16_t chunkup_char16;
#else
#include <uchar.h>
typedef char16_t chunkup_char16;
#endif

/* Calling convention of the five functions: __stdcall on 32-bit Windows. */
#if defined(_WIN32) && defined(_M_IX86) || defined(_WIN32) && defined(__i386__)
#define CHUNKUP_CALL __stdcall
#else
#define CHUNKUP_CALL
#endif

#if defined(_WIN32)
#define CHUNKUP_EXPORT
#elif defined(CHUNKUP_BUILDING_LIBRARY)
#define CHUNKUP_EXPORT __attribute__((visibility("default")))
#else
#define CHUNKUP_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
  UPLOAD_STATE_NONE = 0,            /* no task, its file is missing, its size is not known yet, or its
                                       file is empty and the upload has not finished */
  UPLOAD_STATE_OK = 1,              /* running, done, cancelled, or the service already held the file */
  UPLOAD_STATE_TIMEOUT = 2,         /* a request timed out */
  UPLOAD_STATE_TRANSFER_FAILED = 3, /* a chunk could not be read, or did not go out whole (see 10 above) */
  UPLOAD_STATE_REFUSED = 4,         /* the service answered with an HTTP error status */
  UPLOAD_STATE_FAILED = 5           /* any other failure: connection refused or broken, unknown host,
                                       certificate rejected, unusable reply, file unreadable */
};

/*
 * One narrow text. Capacity below 16: the text and its terminating zero lie in
 * `inline_text`. Otherwise the first pointer-sized bytes of `inline_text` hold
 * the address of a block with the text and its terminating zero.
 */
typedef struct UploadTextSlot {
  uint32_t reserved;
  char inline_text[16];
  uint32_t length;   /* bytes, terminator not counted */
  uint32_t capacity; /* 0 for an empty slot, else length | 15 */
} UploadTextSlot;

typedef struct UploadInfo {
  int32_t state;             /* UPLOAD_STATE_* */
  int32_t speed;             /* KiB per second since the first byte sent, paused time left out;
                                0 while paused, cancelled or done */
  int32_t percent;           /* 0..100: the share of the file the service has (chunks it held count
                                at their length), 99 at most until the upload has finished; once
                                finished, 100 when the service holds the file (committed or held
                                already), else that share, at most 99, whenever the host polled */
  int32_t reserved;          /* always 0 */
  uint64_t fileSize;         /* bytes */
  chunkup_char16 url[256];   /* result URL, zero-terminated UTF-16 */
  UploadTextSlot urlText;    /* result URL as the service sent it */
  UploadTextSlot linkid;     /* link id when the service already held the file */
} UploadInfo;

#if defined(__cplusplus)
#define CHUNKUP_STATIC_ASSERT static_assert
#else
#define CHUNKUP_STATIC_ASSERT _Static_assert
#endif
CHUNKUP_STATIC_ASSERT(sizeof(chunkup_char16) == 2, "url holds 16-bit code units");
CHUNKUP_STATIC_ASSERT(sizeof(UploadTextSlot) == 28, "string slot is 28 bytes");
CHUNKUP_STATIC_ASSERT(offsetof(UploadTextSlot, inline_text) == 4, "slot text at 4");
CHUNKUP_STATIC_ASSERT(offsetof(UploadTextSlot, length) == 20, "slot length at 20");
CHUNKUP_STATIC_ASSERT(offsetof(UploadTextSlot, capacity) == 24, "slot capacity at 24");
CHUNKUP_STATIC_ASSERT(offsetof(UploadInfo, state) == 0, "state at 0");
CHUNKUP_STATIC_ASSERT(offsetof(UploadInfo, speed) == 4, "speed at 4");
CHUNKUP_STATIC_ASSERT(offsetof(UploadInfo, percent) == 8, "percent at 8");
CHUNKUP_STATIC_ASSERT(offsetof(UploadInfo, reserved) == 12, "reserved at 12");
CHUNKUP_STATIC_ASSERT(offsetof(UploadInfo, fileSize) == 16, "fileSize at 16");
CHUNKUP_STATIC_ASSERT(offsetof(UploadInfo, url) == 24, "url at 24");
CHUNKUP_STATIC_ASSERT(offsetof(UploadInfo, urlText) == 536, "urlText at 536");
CHUNKUP_STATIC_ASSERT(offsetof(UploadInfo, linkid) == 564, "linkid at 564");
CHUNKUP_STATIC_ASSERT(sizeof(UploadInfo) == 592, "UploadInfo is 592 bytes");

/* Uploads the file at `path`; blocks until done. Writes the task id to *taskId
   when the task is registered and again on return. `option` is accepted and
   changes nothing; pass 0. */
CHUNKUP_EXPORT int32_t CHUNKUP_CALL UploadFile(const chunkup_char16* path, uint32_t* taskId, int32_t option);
/* Zeroes *info and fills it from the task; an unknown id leaves it all zero. */
CHUNKUP_EXPORT int32_t CHUNKUP_CALL GetUploadInfo(uint32_t taskId, UploadInfo* info);
/* Stops the task: the requests in flight are aborted, and UploadFile returns
   within about two seconds (see 11); it is not started again. */
CHUNKUP_EXPORT int32_t CHUNKUP_CALL CancelUpload(uint32_t taskId);
/* Holds the task after the chunk in flight. */
CHUNKUP_EXPORT int32_t CHUNKUP_CALL PauseUpload(uint32_t taskId);
/* Lets a paused task go on; does not undo a cancel. */
CHUNKUP_EXPORT int32_t CHUNKUP_CALL RestartUpload(uint32_t taskId);

/* The text of a slot: never null; "" for an empty slot. */
static inline const char* chunkup_slot_text(const UploadTextSlot* slot) {
  const char* block;
  if (slot->capacity < 16) return slot->inline_text;
  memcpy(&block, slot->inline_text, sizeof block);
  return block ? block : "";
}

/*
 * A convenience for hosts that hold paths as UTF-8 (Linux): converts the
 * zero-terminated `utf8` into `out`, which has room for `room` code units,
 * terminator included. Returns 1, or 0 (out then holds "") when the text is
 * not well-formed UTF-8 (overlong forms, surrogates, values above U+10FFFF,
 * cut-short sequences) or does not fit. Not part of the five functions: it
 * lives in this header only and uses nothing of the library.
 */
static inline int chunkup_utf8_to_utf16(const char* utf8, chunkup_char16* out, size_t room) {
  static const unsigned long minimum[4] = {0, 0x80, 0x800, 0x10000};
  const unsigned char* p = (const unsigned char*)utf8;
  size_t n = 0;
  if (room == 0) return 0;
  out[0] = 0;
  while (*p) {
    unsigned long code;
    int extra, k;
    if (*p < 0x80) code = *p, extra = 0;
    else if ((*p & 0xE0) == 0xC0) code = *p & 0x1Fu, extra = 1;
    else if ((*p & 0xF0) == 0xE0) code = *p & 0x0Fu, extra = 2;
    else if ((*p & 0xF8) == 0xF0) code = *p & 0x07u, extra = 3;
    else break;
    for (k = 1; k <= extra; ++k) {
      if ((p[k] & 0xC0) != 0x80) break;
      code = (code << 6) | (p[k] & 0x3Fu);
    }
    if (k <= extra || code < minimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) break;
    if (n + (code >= 0x10000 ? 2u : 1u) >= room) break;
    p += extra + 1;
    if (code >= 0x10000) {
      code -= 0x10000;
      out[n++] = (chunkup_char16)(0xD800 + (code >> 10));
      out[n++] = (chunkup_char16)(0xDC00 + (code & 0x3FF));
    } else {
      out[n++] = (chunkup_char16)code;
    }
  }
  if (*p) {
    out[0] = 0;
    return 0;
  }
  out[n] = 0;
  return 1;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CHUNKUP_H_ */
