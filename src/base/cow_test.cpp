#include "base/cow.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace oru::base {
namespace {

struct Record {
  std::string text;
  std::vector<int> items;
  bool operator==(const Record&) const = default;
};

TEST(CowTest, CopiesShareUntilOneChanges) {
  Cow<Record> a = Record{"hello", {1, 2}};
  Cow<Record> b = a;
  const Cow<Record>& ca = a;
  const Cow<Record>& cb = b;
  EXPECT_EQ(&*ca, &*cb);  // one record held twice

  b->text = "changed";
  b->items.push_back(3);
  EXPECT_NE(&*ca, &*cb);
  EXPECT_EQ(ca->text, "hello");
  EXPECT_EQ(ca->items, (std::vector<int>{1, 2}));
  EXPECT_EQ(cb->text, "changed");

  // The only holder changes its record in place.
  const Record* before = &*ca;
  a->text = "own";
  EXPECT_EQ(&*ca, before);
}

TEST(CowTest, ReadsLikeOptional) {
  Cow<Record> empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty, std::nullopt);
  EXPECT_THROW(empty.value(), std::bad_optional_access);
  EXPECT_EQ(empty.value_or(Record{"x", {}}).text, "x");

  Cow<Record> set = std::optional<Record>(Record{"y", {}});
  EXPECT_TRUE(set.has_value());
  EXPECT_EQ(set.ToOptional(), std::optional<Record>(Record{"y", {}}));
  Cow<Record> same = Record{"y", {}};
  EXPECT_EQ(set, same);  // compared by value, not by identity
  EXPECT_NE(set, empty);

  same.emplace(Record{"z", {}});
  EXPECT_EQ(same->text, "z");
  same = std::nullopt;
  EXPECT_FALSE(same);
  set.reset();
  EXPECT_EQ(set, same);
}

// Copies handed to other threads may be changed and dropped there while the original is read.
TEST(CowTest, CopiesChangeIndependentlyAcrossThreads) {
  Cow<Record> original = Record{"base", {}};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([copy = original, t]() mutable {
      for (int i = 0; i < 1000; ++i) {
        Cow<Record> again = copy;
        again->items.push_back(t);
        copy = again;
      }
      EXPECT_EQ(copy->items.size(), 1000u);
    });
  }
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(std::as_const(original)->text, "base");
  for (auto& th : threads) th.join();
  EXPECT_TRUE(std::as_const(original)->items.empty());
}

}  // namespace
}  // namespace oru::base
