/*
 * Chooses the Content-Type a file is served with from its name. Directory parts are stripped
 * first. The last extension is then lower-cased in ASCII and searched for in a fixed table of
 * extension and type pairs, one entry at a time. Any name with no usable or known extension gets
 * application/octet-stream.
 */
#include "service/text/content_type.h"

#include <utility>

namespace chunkup::service {

std::string ContentTypeForName(std::string_view name) {
  // Extensions here must be written in lower case: the lookup lowers the name's extension before
  // it compares, so an entry with capitals would never match.
  static const std::pair<const char*, const char*> kTypes[] = {
      {"txt", "text/plain"}, {"log", "text/plain"}, {"md", "text/markdown"}, {"csv", "text/csv"},
      {"htm", "text/html"}, {"html", "text/html"}, {"css", "text/css"}, {"js", "text/javascript"},
      {"mjs", "text/javascript"}, {"json", "application/json"}, {"xml", "application/xml"},
      {"pdf", "application/pdf"}, {"rtf", "application/rtf"},
      {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"svg", "image/svg+xml"}, {"ico", "image/vnd.microsoft.icon"}, {"bmp", "image/bmp"},
      {"tif", "image/tiff"}, {"tiff", "image/tiff"}, {"avif", "image/avif"},
      {"mp3", "audio/mpeg"}, {"wav", "audio/wav"}, {"ogg", "audio/ogg"}, {"oga", "audio/ogg"},
      {"flac", "audio/flac"}, {"m4a", "audio/mp4"}, {"opus", "audio/opus"},
      {"mp4", "video/mp4"}, {"m4v", "video/mp4"}, {"webm", "video/webm"}, {"mkv", "video/x-matroska"},
      {"avi", "video/x-msvideo"}, {"mov", "video/quicktime"}, {"mpeg", "video/mpeg"}, {"mpg", "video/mpeg"},
      {"zip", "application/zip"}, {"gz", "application/gzip"}, {"tgz", "application/gzip"},
      {"bz2", "application/x-bzip2"}, {"xz", "application/x-xz"}, {"zst", "application/zstd"},
      {"tar", "application/x-tar"}, {"7z", "application/x-7z-compressed"}, {"rar", "application/vnd.rar"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"odp", "application/vnd.oasis.opendocument.presentation"},
      {"epub", "application/epub+zip"}, {"wasm", "application/wasm"},
      {"exe", "application/vnd.microsoft.portable-executable"},
      {"dll", "application/vnd.microsoft.portable-executable"}, {"msi", "application/x-msi"},
      {"iso", "application/x-iso9660-image"}, {"deb", "application/vnd.debian.binary-package"},
      {"apk", "application/vnd.android.package-archive"},
  };
  // Both '/' and '\' end a directory part, so "a.d\notes" is read as "notes", with no extension,
  // rather than as the extension "d\notes".
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // Only the last extension counts: "backup.tar.gz" is looked up as "gz".
  size_t dot = name.rfind('.');
  // A leading dot, as in ".bashrc", does not start an extension, and a trailing dot, as in
  // "report.", leaves nothing to look up; both cases get octet-stream.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // Lowering is ASCII-only and does not depend on the locale; non-ASCII bytes are left as they
  // are, so they can never match a table entry.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  // The search is linear and the first matching entry decides the type.
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

}  // namespace chunkup::service
