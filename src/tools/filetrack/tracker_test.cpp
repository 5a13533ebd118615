#include "tools/filetrack/tracker.h"

#include <gtest/gtest.h>

namespace oru::tools {
namespace {
namespace sd = foundation::standard;

TEST(Tracker, RecordRevisionAndEviction) {
  filetrack::Tracker t;
  sd::SessionID a("a"), b("b");
  t.Record(a, "/f", "r1");
  EXPECT_EQ(t.Revision(a, "/f"), "r1");
  EXPECT_EQ(t.Revision(b, "/f"), std::nullopt);
  t.Record(a, "", "r");
  t.Record(a, "/g", "");
  EXPECT_EQ(t.Size(), 1u);
  for (int i = 1; i < filetrack::kMaxEntries; ++i) t.Record(b, "/p" + std::to_string(i), "r");
  EXPECT_EQ(t.Size(), size_t(filetrack::kMaxEntries));
  t.Record(a, "/f", "r2");  // existing key: nothing removed
  EXPECT_EQ(t.Size(), size_t(filetrack::kMaxEntries));
  t.Record(b, "/new", "r");
  EXPECT_EQ(t.Size(), size_t(filetrack::kMaxEntries));
  EXPECT_EQ(t.Revision(b, "/p1"), std::nullopt);  // the oldest went
  EXPECT_EQ(t.Revision(a, "/f"), "r2");
}

}  // namespace
}  // namespace oru::tools
