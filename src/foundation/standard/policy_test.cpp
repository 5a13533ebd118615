#include "foundation/standard/policy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace oru::foundation::standard {
namespace {

ExecutionPolicySnapshot SamplePolicy() {
  ExecutionPolicySnapshot p;
  p.permission_profile.id = kPermissionProfileWorkspace;
  p.permission_profile.enforcement = kSandboxEnforcementManaged;
  p.permission_profile.filesystem.read_roots = {"/w"};
  p.permission_profile.filesystem.masked_files = {MaskedFile{"/w/.env", "HIDDEN=1"}};
  p.permission_profile.network.access = kNetworkAccessRestricted;
  p.approval_policy = kApprovalPolicyOnRequest;
  p.policy_revision = 4;
  return p;
}

TEST(ExecutionPolicyTest, CopiesAreIndependent) {
  ExecutionPolicySnapshot p = SamplePolicy();
  ExecutionPolicySnapshot c = p.Clone();
  c.permission_profile.filesystem.read_roots.push_back("/other");
  c.permission_profile.filesystem.masked_files[0].content = "LEAK";
  EXPECT_EQ(p.permission_profile.filesystem.read_roots.size(), 1u);
  EXPECT_EQ(p.permission_profile.filesystem.masked_files[0].content, "HIDDEN=1");
}

TEST(ExecutionPolicyTest, CarriedThroughContext) {
  EXPECT_FALSE(ExecutionPolicyFromContext(base::Context::Background()));

  ExecutionPolicySnapshot p = SamplePolicy();
  base::Context ctx = WithExecutionPolicy(base::Context::Background(), p);
  p.permission_profile.filesystem.read_roots.clear();  // the context holds its own copy
  EXPECT_EQ(ExecutionPolicyFromContext(ctx), SamplePolicy());
}

TEST(ExecutionPolicyTest, Json) {
  ExecutionPolicySnapshot p = SamplePolicy();
  nlohmann::json j = p;
  EXPECT_EQ(j["permission_profile"]["filesystem"].dump(),
            R"({"masked_files":[{"content":"HIDDEN=1","path":"/w/.env"}],"read_roots":["/w"]})");
  EXPECT_EQ(j["permission_profile"]["compat"].dump(), "{}");
  EXPECT_EQ(j["temporary_grant"].dump(), "{}");
  EXPECT_FALSE(j["permission_profile"].contains("require_managed_sandbox"));
  EXPECT_EQ(j.get<ExecutionPolicySnapshot>(), p);
}

}  // namespace
}  // namespace oru::foundation::standard
