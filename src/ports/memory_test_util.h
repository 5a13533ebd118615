// A memory service for tests: canned answers, and a record of every call with its project.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ports/memory_service.h"

namespace oru::ports::testing {

namespace st = foundation::standard;

// Answers from canned values and records the project and arguments of every call.
class FakeMemory : public MemoryService {
 public:
  std::string project = "default";
  std::vector<std::string> calls;                // "Op project arg"
  std::map<std::string, std::string> summaries;  // project -> digest
  std::map<std::string, std::string> profiles;   // project -> owner profile
  std::vector<MemorySearchResult> recall;
  std::vector<std::pair<std::string, std::vector<std::string>>> used;  // project, source ids
  std::vector<std::string> completed;
  std::optional<MemorySearchResult> read;
  std::optional<base::Error> fail;
  std::optional<MemoryPerson> person;  // what the person operations find
  MemoryClaimChange forgotten;         // what ForgetClaim answers

  std::string ProjectID() const override { return project; }
  std::pair<std::string, bool> SummaryFor(const base::Context&, std::string_view query) override {
    calls.push_back("SummaryFor " + std::string(query));
    auto it = summaries.find(project);
    return it == summaries.end() ? std::pair<std::string, bool>{"", false}
                                 : std::pair{it->second, true};
  }
  std::pair<std::string, bool> SummaryForPartition(const base::Context&,
                                                   std::string_view p) override {
    calls.push_back("SummaryForPartition " + std::string(p));
    auto it = summaries.find(std::string(p));
    return it == summaries.end() ? std::pair<std::string, bool>{"", false}
                                 : std::pair{it->second, true};
  }
  std::string OwnerProfileFor(const base::Context&, std::string_view p) override {
    auto it = profiles.find(std::string(p));
    return it == profiles.end() ? "" : it->second;
  }
  base::Result<std::vector<MemorySearchResult>> RankedRecallFor(const base::Context&,
                                                                std::string_view p,
                                                                std::string_view q,
                                                                int limit) override {
    calls.push_back(fmt::format("RankedRecallFor {} {} {}", p, q, limit));
    if (fail) return *fail;
    return recall;
  }
  base::Result<std::vector<MemorySearchResult>> SearchFor(const base::Context&, std::string_view p,
                                                          std::string_view q, int limit) override {
    calls.push_back(fmt::format("SearchFor {} {} {}", p, q, limit));
    if (fail) return *fail;
    return recall;
  }
  void NoteClaimsUsed(const base::Context&, const st::SessionID&, std::string_view p,
                      const std::vector<MemorySearchResult>& results) override {
    std::vector<std::string> ids;
    for (const auto& r : results) ids.push_back(r.source_id);
    used.emplace_back(std::string(p), ids);
  }
  void OnTurnCompleted(const st::SessionID& s) override { completed.push_back(s.String()); }
  base::Result<std::optional<MemorySearchResult>> ReadFor(const base::Context&, std::string_view p,
                                                          std::string_view id) override {
    calls.push_back(fmt::format("ReadFor {} {}", p, id));
    return read;
  }
  base::Result<std::optional<MemoryHistory>> HistoryFor(const base::Context&, std::string_view p,
                                                        std::string_view id) override {
    calls.push_back(fmt::format("HistoryFor {} {}", p, id));
    return std::nullopt;
  }
  base::Result<std::vector<MemoryHistory>> SectionHistoryFor(const base::Context&,
                                                             std::string_view p,
                                                             std::string_view s) override {
    calls.push_back(fmt::format("SectionHistoryFor {} {}", p, s));
    return std::vector<MemoryHistory>{};
  }
  std::optional<std::string> HandbookForPartition(const base::Context&,
                                                  std::string_view p) override {
    calls.push_back(fmt::format("HandbookForPartition {}", p));
    return std::nullopt;
  }
  base::Result<std::vector<MemoryPerson>> PeopleFor(const base::Context&, std::string_view p,
                                                    int limit) override {
    calls.push_back(fmt::format("PeopleFor {} {}", p, limit));
    return std::vector<MemoryPerson>{};
  }
  KnowledgeMap KnowledgeMapOf(const base::Context&, std::string_view p, int limit) override {
    calls.push_back(fmt::format("KnowledgeMapOf {} {}", p, limit));
    return {};
  }
  base::Result<RememberResult> Remember(const base::Context&, const RememberInput& in) override {
    calls.push_back(fmt::format("Remember {} {} {} {} {}", in.project_id, in.slug, in.text, in.cwd,
                                in.git_branch));
    return RememberResult{
        .source_id = "agent:" + in.project_id + ":" + in.slug, .updated = true, .readable = false};
  }
  base::Result<MemoryForgetResult> ForgetFor(const base::Context&, std::string_view p,
                                             std::string_view id) override {
    calls.push_back(fmt::format("ForgetFor {} {}", p, id));
    return MemoryForgetResult{.source_id = std::string(id), .deleted = true};
  }
  base::Result<MemoryClaimChange> ConfirmClaim(const base::Context&, std::string_view p,
                                               std::string_view id) override {
    calls.push_back(fmt::format("ConfirmClaim {} {}", p, id));
    return MemoryClaimChange{{std::string(id), "confirmed", "likes tea"}, "confirmed"};
  }
  base::Result<MemoryClaimChange> CorrectClaim(const base::Context&, std::string_view p,
                                               std::string_view id,
                                               std::string_view text) override {
    calls.push_back(fmt::format("CorrectClaim {} {} {}", p, id, text));
    return MemoryClaimChange{{std::string(id), "held", std::string(text)}, "corrected"};
  }
  base::Result<MemoryClaimChange> ForgetClaim(const base::Context&, std::string_view p,
                                              std::string_view id) override {
    calls.push_back(fmt::format("ForgetClaim {} {}", p, id));
    return forgotten;
  }
  base::Result<std::pair<MemoryPerson, bool>> MergePeopleByName(const base::Context&,
                                                                std::string_view p,
                                                                std::string_view scope,
                                                                std::string_view a,
                                                                std::string_view b) override {
    calls.push_back(fmt::format("MergePeopleByName {} {} {} {}", p, scope, a, b));
    return std::pair{person.value_or(MemoryPerson{}), person.has_value()};
  }
  base::Result<std::pair<MemoryPerson, bool>> SetPersonKindFor(const base::Context&,
                                                               std::string_view p,
                                                               std::string_view name,
                                                               std::string_view kind) override {
    calls.push_back(fmt::format("SetPersonKindFor {} {} {}", p, name, kind));
    return std::pair{person.value_or(MemoryPerson{}), person.has_value()};
  }
  base::Result<void> ClearAll(const base::Context&) override {
    calls.push_back("ClearAll");
    return base::Ok();
  }
};

}  // namespace oru::ports::testing
