#include "foundation/invariant/registry.h"

#include <gtest/gtest.h>

#include <thread>

namespace oru::foundation::invariant {
namespace {

using standard::EventEnvelope;

CheckFunc Passing() {
  return [](const base::Context&, const EventEnvelope&) { return base::Ok(); };
}

CheckFunc Failing(const base::Error& err) {
  return [err](const base::Context&, const EventEnvelope&) -> base::Result<void> { return err; };
}

TEST(RegistryTest, RegisterRefusals) {
  Registry r;
  ASSERT_TRUE(r.Register("agent.task", "task_state_contract", Passing()).has_value());
  struct Case {
    const char* package;
    const char* name;
    bool with_run;
    const char* want;
  };
  const Case cases[] = {
      {"agent.task", "task_state_contract", true,
       "invariant: check \"agent.task/task_state_contract\" is already registered"},
      {"x", "", true, "invariant: check \"x/\" needs both a package and a name"},
      {"", "y", true, "invariant: check \"/y\" needs both a package and a name"},
      {"x", "y", false, "invariant: check \"x/y\" has no run function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = r.Register(c.package, c.name, c.with_run ? Passing() : CheckFunc());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  EXPECT_EQ(r.Checks(), std::vector<std::string>{"agent.task/task_state_contract"});

  auto nil = Register(nullptr, "x", "y", Passing());
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "invariant: cannot register a check on a nil registry");
  EXPECT_TRUE(Observe(nullptr, base::Context::Background(), EventEnvelope{}).has_value());
}

TEST(RegistryTest, ChecksSortedByKey) {
  Registry r;
  ASSERT_TRUE(r.Register("b", "z", Passing()).has_value());
  ASSERT_TRUE(r.Register("a", "y", Passing()).has_value());
  EXPECT_EQ(r.Checks(), (std::vector<std::string>{"a/y", "b/z"}));
}

TEST(RegistryTest, ObserveRunsEveryCheckAndJoinsViolations) {
  Registry r;
  EXPECT_TRUE(r.Observe(base::Context::Background(), EventEnvelope{}).has_value());

  const auto first = base::Error::Sentinel("first broken");
  const auto second = base::Error::Sentinel("second broken");
  int runs = 0;
  auto counting = [&runs](CheckFunc inner) -> CheckFunc {
    return [&runs, inner](const base::Context& ctx, const EventEnvelope& e) {
      ++runs;
      return inner(ctx, e);
    };
  };
  ASSERT_TRUE(r.Register("db", "one", counting(Failing(first))).has_value());
  ASSERT_TRUE(r.Register("agent", "two", counting(Passing())).has_value());
  ASSERT_TRUE(r.Register("agent.task", "three", counting(Failing(second))).has_value());

  auto got = r.Observe(base::Context::Background(), EventEnvelope{});
  EXPECT_EQ(runs, 3);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "invariant violated by \"db\": one: first broken\n"
            "invariant violated by \"agent.task\": three: second broken");
  EXPECT_TRUE(got.error().Is(first));
  EXPECT_TRUE(got.error().Is(second));
  const Violation* v = got.error().As<Violation>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->package, "db");
  EXPECT_EQ(v->check, "one");
}

TEST(RegistryTest, ObserveDuringRegistrationSeesWholeLists) {
  Registry r;
  std::jthread writer([&r] {
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(r.Register("p", std::to_string(i), Passing()).has_value());
    }
  });
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(r.Observe(base::Context::Background(), EventEnvelope{}).has_value());
  }
  writer.join();
  EXPECT_EQ(r.Checks().size(), 200u);
}

}  // namespace
}  // namespace oru::foundation::invariant
