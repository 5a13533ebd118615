#include "foundation/config/yaml_doc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "foundation/config/load.h"
#include "testkit/temp_dir.h"

namespace oru::foundation::config {
namespace {

namespace fs = std::filesystem;

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each start-up file that used to hang, exhaust memory or overflow the stack is refused with
// an error instead.
TEST(YAMLDocTest, HostileFilesAreRefused) {
  testkit::TempDir dir("oru-yaml-doc-");
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.Path() / name, std::ios::binary) << text;
    return (dir.Path() / name).string();
  };
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 12; ++i) {
    bomb += fmt::format("a{}: &a{} [*a{}, *a{}, *a{}, *a{}, *a{}, *a{}, *a{}, *a{}, *a{}, *a{}]\n",
                        i, i, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1);
  }
  fs::create_symlink("/dev/zero", dir.Path() / "zero.yaml");
  ASSERT_EQ(::mkfifo((dir.Path() / "fifo.yaml").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string want;  // a part of the error
  };
  const Case cases[] = {
      {"link to a device", (dir.Path() / "zero.yaml").string(), "not a regular file"},
      {"fifo", (dir.Path() / "fifo.yaml").string(), "not a regular file"},
      {"too large", write("large.yaml", "# " + std::string(kMaxConfigFileBytes, 'x') + "\n"),
       "larger than 4 MiB"},
      {"self-referencing alias", write("self.yaml", "providers:\n  p:\n    models: &m {a: *m}\n"),
       "an alias that contains itself"},
      {"self-referencing list", write("list.yaml", "tools: {workspace_roots: &r [*r]}\n"),
       "an alias that contains itself"},
      {"alias bomb", write("bomb.yaml", bomb), "document expands to more than"},
      {"deep nesting", write("deep.yaml", "x: " + Nested(5000) + "\n"), "yaml: line 1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = LoadConfigFile(tc.path);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(tc.want), std::string::npos) << r.error().Message();
  }

  // Anchors and aliases of ordinary size still work.
  auto ok = LoadConfigFile(write("ok.yaml", "x: &l [a, b]\ntools: {workspace_roots: *l}\n"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->tools.workspace_roots, (StringList{"a", "b"}));
  EXPECT_TRUE(ParseYAML(Nested(kMaxYAMLDepth)));
}

}  // namespace
}  // namespace oru::foundation::config
