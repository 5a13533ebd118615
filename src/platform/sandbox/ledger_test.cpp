/*
 * Follows grant records from memory to the ledger file and back, through the session's shared
 * ledger and through ledgers opened directly on the same path. The file is written by another
 * thread, so each check of it comes after a Flush or after the writing ledger's destruction.
 */
#include "platform/sandbox/ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testkit/env_restore.h"
#include "testkit/temp_dir.h"

namespace oru::platform::sandbox {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(GrantLedger, RecordReclaimAndMalformedFiles) {
  testkit::TempDir dir("oru-ledger-");
  testkit::EnvRestore env;
  // Must precede the next call, which derives the ledger's path from this variable.
  env.Set("ORU_HOME", dir.Path().string());
  auto ledger = GrantLedgerForSession();
  ASSERT_TRUE(ledger);
  fs::path file = dir.Path() / "sandbox" / "sandbox-grants.json";
  ledger->Record("deny", {"/w/.oru/config.yaml"}, 42);
  ledger->Record("deny", {}, 7);
  ledger->Flush();
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = Read(file);
  EXPECT_NE(
      text.find("\"paths\": [\n      \"/w/.oru/config.yaml\"\n    ],\n    \"holder_pid\": 42"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("\"paths\": [],"), std::string::npos) << text;
  ledger->Reclaim(42);
  ledger->Reclaim(7);
  ledger->Flush();
  EXPECT_EQ(Read(file), "[]");

  // The temporary stream closes at the end of this statement, so the broken text is in place
  // before the next ledger reads it.
  std::ofstream(file) << "{not json";
  GrantLedger fresh(file.string());
  EXPECT_TRUE(fresh.Records().empty());
  fresh.Record("deny", {"/x"}, 1);
  fresh.Flush();
  GrantLedger reread(file.string());
  ASSERT_EQ(reread.Records().size(), 1u);
  EXPECT_EQ(reread.Records()[0].paths, std::vector<std::string>{"/x"});

  // A change still on its way to the file is written before the ledger goes.
  { GrantLedger(file.string()).Reclaim(1); }
  // The destructor above joined the writer, so this new ledger reads the finished file.
  EXPECT_TRUE(GrantLedger(file.string()).Records().empty());
}

}  // namespace
}  // namespace oru::platform::sandbox
