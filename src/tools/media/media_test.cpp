#include "tools/media/media.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testkit/temp_dir.h"
#include "tools/read_errors.h"
#include "tools/spill.h"
#include "tools/tooltest/fakes.h"

namespace oru::tools::media {
namespace {

namespace fs = std::filesystem;

std::string Bin(std::string head) { return head + std::string("\0\0rest", 6); }

TEST(MediaClassify, Kinds) {
  struct Case {
    const char* name;
    const char* declared;
    std::string content;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"report.bin", "", "%PDF-1.7 text", {{"pdf", "application/pdf"}}},
      {"notes.pdf", "", "plain text", std::nullopt},
      {"notes.pdf", "", Bin("x"), {{"pdf", "application/pdf"}}},
      {"a", " Audio/MPEG; rate=1", Bin("x"), {{"audio", "audio/mpeg"}}},
      {"a", "", Bin("RIFF0000WAVE"), {{"audio", "audio/wav"}}},
      {"a", "", std::string("\xFF\xFB\x90", 3), {{"audio", "audio/mpeg"}}},
      {"a.bin", "", Bin(std::string("\0\0\0\x18", 4) + "ftypqt  "), {{"video", "video/quicktime"}}},
      {"a.bin", "", Bin(std::string("\0\0\0\x18", 4) + "ftypisom"), {{"video", "video/mp4"}}},
      {"a.bin",
       "",
       Bin(std::string("\x1A\x45\xDF\xA3", 4) + "12345678"),
       {{"video", "video/webm"}}},
      {"clip.mkv", "application/octet-stream", Bin("zz"), {{"video", "video/x-matroska"}}},
      {"a.zip", "", Bin("PK\x03\x04"), {{"file", "application/zip"}}},
      {"noext", "", Bin(std::string("\x1F\x8B\x08", 3)), {{"file", "application/x-gzip"}}},
      {"dir.d/noext", "", Bin("zz"), {{"file", "application/octet-stream"}}},
  };
  for (const auto& c : cases) {
    auto got = Classify(c.name, c.declared, c.content);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name << " " << c.content;
    if (got) {
      EXPECT_EQ(got->kind, c.want->first) << c.name;
      EXPECT_EQ(got->media_type, c.want->second) << c.name;
    }
  }
  EXPECT_EQ(TypeByExtension(".PDF"), "application/pdf");
  EXPECT_EQ(SniffContentType("  <html><body>"), "text/html; charset=utf-8");
  EXPECT_EQ(SniffContentType("hello"), "text/plain; charset=utf-8");
}

TEST(MediaReadNative, ModalitiesAndArtifacts) {
  auto store = std::make_shared<tooltest_fakes::MemoryArtifacts>();
  ToolContext tctx;
  tctx.artifact_resolver = FixedArtifactResolver(store);
  readkit::Call call;
  call.session_id = sd::SessionID("s");
  base::Context ctx = base::Context::Background();
  auto refused = ReadNative(ctx, "a.pdf", "a.pdf", "%PDF-", tctx, call, "pdf", "application/pdf",
                            std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrUnsupportedModality()));
  EXPECT_EQ(refused.error().Message(),
            "unsupported modality: current model does not support PDF input");

  sd::Model m;
  m.capabilities.pdf_input = m.capabilities.audio_input = true;
  call.capabilities = modelcap::FromModel(m);
  auto pdf =
      ReadNative(ctx, "src", "a.pdf", "%PDF-", tctx, call, "pdf", "application/pdf", std::nullopt);
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->content[0].text->text, "src\nRead PDF [application/pdf, 5 bytes]");
  ASSERT_TRUE(pdf->content[1].file);
  EXPECT_EQ(pdf->content[1].file->name, "a.pdf");
  EXPECT_EQ(pdf->metadata.attributes.at("artifact_id"), "art-1");

  sd::ArtifactRef given;
  given.id = sd::ArtifactID("art_x");
  auto audio = ReadNative(ctx, "src", "a", "ID3", tctx, call, "audio", "audio/mpeg", given);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->content[1].audio->artifact, given);
  EXPECT_EQ(audio->metadata.attributes.at("artifact_id"), "art_x");
  EXPECT_EQ(store->data.size(), 1u);
}

TEST(MediaWorkspaceFile, ConfinedReads) {
  testkit::TempDir dir;
  fs::path ws = dir.Path() / "ws";
  fs::create_directories(ws / "sub");
  std::ofstream(ws / "sub/a.txt") << "hello";
  std::ofstream(dir.Path() / "secret.txt") << "secret";
  fs::create_symlink(dir.Path() / "secret.txt", ws / "link.txt");
  fs::create_symlink(ws / "sub/a.txt", ws / "inner.txt");

  auto ok = ReadWorkspaceFile(ws.string(), " sub/a.txt ", 0);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->data, "hello");
  EXPECT_EQ(ok->name, "a.txt");
  EXPECT_EQ(ReadWorkspaceFile(ws.string(), "inner.txt", 0)->data, "hello");
  EXPECT_EQ(ReadWorkspaceFile(ws.string(), (ws / "sub/a.txt").string(), 0)->data, "hello");

  EXPECT_EQ(ReadWorkspaceFile(ws.string(), "../secret.txt", 0).error().Message(),
            "\"../secret.txt\" is outside the session workspace");
  EXPECT_EQ(ReadWorkspaceFile(ws.string(), "link.txt", 0).error().Message(),
            "\"link.txt\" is outside the session workspace");
  EXPECT_EQ(ReadWorkspaceFile(ws.string(), "  ", 0).error().Message(), "path is empty");
  EXPECT_EQ(ReadWorkspaceFile(ws.string(), "sub", 0).error().Message(),
            "\"sub\" is not a regular file");
  EXPECT_EQ(ReadWorkspaceFile(ws.string(), "sub/a.txt", 4).error().Message(),
            "file \"sub/a.txt\" is 5 bytes, above the 4 byte limit");
  EXPECT_TRUE(ReadWorkspaceFile(ws.string(), "sub/a.txt", 5));
  EXPECT_FALSE(ReadWorkspaceFile(ws.string(), "missing", 0));
  // A pipe is refused without waiting for a writer.
  ASSERT_EQ(mkfifo((ws / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(ReadWorkspaceFile(ws.string(), "pipe", 0).error().Message(),
            "\"pipe\" is not a regular file");
}

}  // namespace
}  // namespace oru::tools::media
