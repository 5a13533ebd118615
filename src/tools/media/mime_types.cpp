#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/ascii.h"
#include "tools/media/media.h"

namespace oru::tools::media {

namespace {

const std::map<std::string, std::string, std::less<>>& Table() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, std::string, std::less<>>{
        {".avif", "image/avif"},
        {".css", "text/css"},
        {".gif", "image/gif"},
        {".htm", "text/html"},
        {".html", "text/html"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript"},
        {".json", "application/json"},
        {".mjs", "text/javascript"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},
        {".flac", "audio/flac"},
        {".ogg", "audio/ogg"},
        {".oga", "audio/ogg"},
        {".opus", "audio/ogg"},
        {".m4a", "audio/mp4"},
        {".aac", "audio/aac"},
        {".mp4", "video/mp4"},
        {".m4v", "video/mp4"},
        {".mov", "video/quicktime"},
        {".webm", "video/webm"},
        {".mkv", "video/x-matroska"},
        {".avi", "video/x-msvideo"},
        {".zip", "application/zip"},
        {".gz", "application/gzip"},
        {".tar", "application/x-tar"},
        {".txt", "text/plain"},
        {".md", "text/markdown"},
        {".csv", "text/csv"},
        {".bmp", "image/bmp"},
        {".tif", "image/tiff"},
        {".tiff", "image/tiff"},
        {".ico", "image/vnd.microsoft.icon"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    };
    // The system's table adds what ours does not name.
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string type, ext;
      if (!(fields >> type)) continue;
      while (fields >> ext) t->emplace("." + base::ascii::Lower(ext), base::ascii::Lower(type));
    }
    return t;
  }();
  return *table;
}

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  const auto& t = Table();
  auto it = t.find(ext);
  if (it == t.end()) it = t.find(base::ascii::Lower(ext));
  if (it == t.end()) return "";
  std::string type = it->second;
  if (auto semi = type.find(';'); semi != std::string::npos) type.resize(semi);
  return type;
}

}  // namespace oru::tools::media
