/* upload_one FILE: uploads FILE with libchunkup and prints the result URL.
 * Exit status 0 with a URL, 1 without one, 2 for a usage error. */
#include <stdio.h>

#include <chunkup.h>

int main(int argc, char** argv) {
  static chunkup_char16 path[4096];
  uint32_t id = 0;
  UploadInfo info;
  if (argc != 2 || !chunkup_utf8_to_utf16(argv[1], path, sizeof path / sizeof path[0])) {
    fprintf(stderr, "usage: upload_one FILE\n");
    return 2;
  }
  if (UploadFile(path, &id, 0) != 0 || GetUploadInfo(id, &info) != 0) return 1;
  if (info.state != UPLOAD_STATE_OK || info.urlText.length == 0) {
    fprintf(stderr, "upload_one: state %d, no result URL\n", (int)info.state);
    return 1;
  }
  printf("%s\n", chunkup_slot_text(&info.urlText));
  return 0;
}
