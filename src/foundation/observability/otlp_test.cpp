#include "foundation/observability/otlp.h"

#include <gtest/gtest.h>

#include "foundation/observability/test_util.h"

namespace oru::foundation::observability {
namespace {

class OtlpTlsTest : public testing::CleanEnv {};

TEST_F(OtlpTlsTest, CertificateVariablesReachTheRequest) {
  struct Files {
    std::string ca, cert, key;
    bool operator==(const Files&) const = default;
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    Signal signal;
    Files want;
  };
  const std::vector<std::pair<std::string, std::string>> general = {
      {"OTEL_EXPORTER_OTLP_CERTIFICATE", "/etc/otel/ca.pem"},
      {"OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE", "/etc/otel/client.pem"},
      {"OTEL_EXPORTER_OTLP_CLIENT_KEY", "/etc/otel/client.key"},
  };
  auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
    auto env = general;
    env.insert(env.end(), more.begin(), more.end());
    return env;
  };
  const Files general_files{"/etc/otel/ca.pem", "/etc/otel/client.pem", "/etc/otel/client.key"};
  const std::vector<Case> cases = {
      {"none", {}, Signal::kTraces, {}},
      {"general", general, Signal::kMetrics, general_files},
      {"traces' own win",
       with({{"OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE", "/t/ca.pem"},
             {"OTEL_EXPORTER_OTLP_TRACES_CLIENT_CERTIFICATE", "/t/client.pem"},
             {"OTEL_EXPORTER_OTLP_TRACES_CLIENT_KEY", "/t/client.key"}}),
       Signal::kTraces,
       {"/t/ca.pem", "/t/client.pem", "/t/client.key"}},
      {"another signal's own are ignored",
       with({{"OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE", "/t/ca.pem"}}), Signal::kLogs,
       general_files},
      {"metrics' own, one by one",
       with({{"OTEL_EXPORTER_OTLP_METRICS_CLIENT_KEY", "/m/client.key"}}),
       Signal::kMetrics,
       {"/etc/otel/ca.pem", "/etc/otel/client.pem", "/m/client.key"}},
      {"logs' own alone",
       {{"OTEL_EXPORTER_OTLP_LOGS_CERTIFICATE", " /l/ca.pem "}},
       Signal::kLogs,
       {"/l/ca.pem", "", ""}},
      {"blank own keeps general", with({{"OTEL_EXPORTER_OTLP_LOGS_CERTIFICATE", "  "}}),
       Signal::kLogs, general_files},
  };
  for (const Case& c : cases) {
    for (const char* sig : {"", "TRACES_", "METRICS_", "LOGS_"}) {
      for (const char* file : {"CERTIFICATE", "CLIENT_CERTIFICATE", "CLIENT_KEY"}) {
        Set(std::string("OTEL_EXPORTER_OTLP_") + sig + file, "");
      }
    }
    for (const auto& [k, v] : c.env) Set(k, v);
    auto options = OtlpOptionsFromEnv(c.signal, "");
    ASSERT_TRUE(options) << c.name << ": " << options.error().Message();
    base::HttpRequest req = OtlpRequest(*options, "{}");
    EXPECT_EQ((Files{req.ca_file, req.client_cert_file, req.client_key_file}), c.want) << c.name;
    EXPECT_EQ(req.method, "POST") << c.name;
    EXPECT_EQ(req.body, "{}") << c.name;
  }
}

}  // namespace
}  // namespace oru::foundation::observability
