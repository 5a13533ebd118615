#include "tools/media/media.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "foundation/orupath/path.h"
#include "tools/modelcap/modelcap.h"
#include "tools/read_errors.h"

namespace oru::tools::media {

namespace orupath = foundation::orupath;

bool Binary(std::string_view content) {
  return content.substr(0, 512).find('\0') != std::string_view::npos;
}

namespace {

std::string CleanType(std::string_view t) {
  std::string s = base::ascii::Lower(base::ascii::TrimSpace(t));
  if (auto semi = s.find(';'); semi != std::string::npos) s.resize(semi);
  return s;
}

std::string Extension(std::string_view name) {
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') return "";
    if (name[i] == '.') return std::string(name.substr(i));
  }
  return "";
}

bool At(std::string_view c, size_t off, std::string_view what) {
  return c.size() >= off + what.size() && c.substr(off, what.size()) == what;
}

std::string DetectAudio(std::string_view working, std::string_view c, bool binary) {
  if (working.starts_with("audio/") && binary) return std::string(working);
  if (c.size() >= 12 && At(c, 0, "RIFF") && At(c, 8, "WAVE")) return "audio/wav";
  if (At(c, 0, "ID3") ||
      (c.size() >= 2 && static_cast<uint8_t>(c[0]) == 0xFF && static_cast<uint8_t>(c[1]) >= 0xE0)) {
    return "audio/mpeg";
  }
  if (At(c, 0, "fLaC")) return "audio/flac";
  if (At(c, 0, "OggS")) return "audio/ogg";
  return "";
}

std::string DetectVideo(std::string_view c) {
  if (c.size() < 12) return "";
  if (At(c, 4, "ftyp")) return At(c, 8, "qt") ? "video/quicktime" : "video/mp4";
  if (At(c, 0, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (At(c, 4, "moov")) return "video/quicktime";
  return "";
}

}  // namespace

std::optional<Classification> Classify(std::string_view name, std::string_view declared_type,
                                       std::string_view content) {
  std::string declared = CleanType(declared_type);
  std::string ext = Extension(name);
  std::string ext_type = ext.empty() ? "" : CleanType(TypeByExtension(ext));
  std::string working =
      (!declared.empty() && declared != "application/octet-stream") ? declared : ext_type;
  bool binary = Binary(content);
  if (content.size() >= 5 && content.starts_with("%PDF-")) {
    return Classification{"pdf", "application/pdf"};
  }
  if (working == "application/pdf" && binary) return Classification{"pdf", "application/pdf"};
  if (auto audio = DetectAudio(working, content, binary); !audio.empty()) {
    return Classification{"audio", audio};
  }
  if (auto video = DetectVideo(content); !video.empty()) return Classification{"video", video};
  if (working.starts_with("video/") && binary) return Classification{"video", working};
  if (!binary) return std::nullopt;
  std::string type = working;
  if (type.empty()) type = CleanType(SniffContentType(content));
  if (type.empty()) type = "application/octet-stream";
  return Classification{"file", type};
}

base::Result<readkit::Result> ReadNative(const base::Context& ctx, std::string_view source,
                                         std::string_view artifact_name, std::string_view content,
                                         const ToolContext& tctx, const readkit::Call& call,
                                         std::string_view kind, std::string_view media_type,
                                         const std::optional<sd::ArtifactRef>& existing) {
  std::string_view modality = modelcap::kFile, noun = "file";
  if (kind == "pdf") modality = modelcap::kPDF, noun = "PDF";
  if (kind == "audio") modality = modelcap::kAudio, noun = "audio";
  if (kind == "video") modality = modelcap::kVideo, noun = "video";
  if (!call.capabilities.Supports(modality)) {
    return base::Errorf("{}: current model does not support {} input", ErrUnsupportedModality(),
                        noun);
  }
  std::optional<sd::ArtifactRef> artifact = existing;
  if (!artifact && tctx.artifact_resolver && !call.session_id.Empty()) {
    if (auto store = tctx.artifact_resolver->ArtifactsForSession(ctx, call.session_id);
        store && *store) {
      if (auto ref = (*store)->PutArtifact(ctx, artifact_name, media_type, content)) {
        artifact = *ref;
      }
    }
  }
  int64_t size = static_cast<int64_t>(content.size());
  readkit::Result r;
  r.source = std::string(source);
  r.kind = std::string(kind);
  r.mime_type = std::string(media_type);
  r.content.push_back(sd::NewTextContent(base::ToValidUtf8(
      fmt::format("{}\nRead {} [{}, {} bytes]", source, noun, media_type, size))));
  sd::Content part;
  if (kind == "audio") {
    part.type = sd::kContentAudio;
    part.audio = sd::AudioContent{
        .media_type = std::string(media_type), .artifact = artifact, .data = std::string(content)};
  } else if (kind == "video") {
    part.type = sd::kContentVideo;
    part.video = sd::VideoContent{.media_type = std::string(media_type),
                                  .artifact = artifact,
                                  .data = std::string(content),
                                  .size = size};
  } else {
    part.type = sd::kContentFile;
    part.file = sd::FileContent{.name = std::string(artifact_name),
                                .mime_type = std::string(media_type),
                                .size = size,
                                .artifact = artifact,
                                .data = std::string(content)};
  }
  r.content.push_back(std::move(part));
  r.metadata.size = size;
  if (artifact) r.metadata.attributes["artifact_id"] = artifact->id.String();
  return r;
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

base::Error Errno() { return base::Error::New(std::strerror(errno)); }

std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return buf;
  return path;
}

}  // namespace

base::Result<WorkspaceFile> ReadWorkspaceFile(std::string_view workspace, std::string_view path,
                                              int64_t limit) {
  if (limit <= 0) limit = kDefaultWorkspaceFileLimit;
  std::string p(base::ascii::TrimSpace(path));
  if (p.empty()) return base::Error::New("path is empty");
  auto abs = orupath::Abs(workspace);
  if (!abs) {
    return base::Errorf("resolve workspace {}: {}", base::Quote(workspace), abs.error());
  }
  std::string root = Resolved(*abs);
  std::string target = orupath::IsAbs(p) ? p : orupath::Join(root, p);
  target = Resolved(orupath::Clean(target));
  auto rel = orupath::Rel(root, target);
  if (!rel || orupath::IsAbs(*rel) || *rel == ".." || rel->starts_with("../")) {
    return base::Errorf("{} is outside the session workspace", base::Quote(path));
  }
  Fd dir{open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return base::Errorf("open workspace {}: {}", base::Quote(root), Errno());
  // The kernel keeps the walk beneath the folder, also through links changed meanwhile.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  Fd file{static_cast<int>(syscall(SYS_openat2, dir.fd, rel->c_str(), &how, sizeof how))};
  if (file.fd < 0) return base::Errorf("read {}: {}", base::Quote(path), Errno());
  struct stat st {};
  if (fstat(file.fd, &st) != 0) return base::Errorf("stat {}: {}", base::Quote(path), Errno());
  if (!S_ISREG(st.st_mode)) return base::Errorf("{} is not a regular file", base::Quote(path));
  if (st.st_size > limit) {
    return base::Errorf("file {} is {} bytes, above the {} byte limit", base::Quote(path),
                        st.st_size, limit);
  }
  std::string data(static_cast<size_t>(limit) + 1 > static_cast<size_t>(st.st_size) + 1
                       ? static_cast<size_t>(st.st_size) + 1
                       : static_cast<size_t>(limit) + 1,
                   '\0');
  size_t got = 0;
  while (true) {
    if (got == data.size()) {
      if (static_cast<int64_t>(got) > limit) break;
      data.resize(std::min<size_t>(data.size() * 2, static_cast<size_t>(limit) + 1));
    }
    ssize_t n = read(file.fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("read {}: {}", base::Quote(path), Errno());
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  if (static_cast<int64_t>(got) > limit) {
    return base::Errorf("file {} exceeds the {} byte limit", base::Quote(path), limit);
  }
  return WorkspaceFile{std::move(data), orupath::Base(*rel)};
}

}  // namespace oru::tools::media
