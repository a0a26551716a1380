// Peak memory of reading large JSON texts, against the size of the text. Each case runs in a
// child process, which makes its text, notes its resident size, reads the text and reports the
// peak resident size (getrusage). The figures:
//   reading / text   the memory reading added (peak less the size before reading), per byte of text
//   peak / text      the whole process, the text itself included
// The last cases digest a large policy rules file and a large capability registry as the
// environment snapshot does (file read, checked, parsed, digested).
//
//   memory_bench [megabytes]     (default 64)

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "environment/environment.h"
#include "environment/snapshot_parts.h"
#include "json/value.h"

namespace {

using Maker = std::function<std::string(std::size_t)>;

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Items made by `item(i)` joined by commas inside `open`..`close`, up to about `bytes`.
std::string joined(std::size_t bytes, const std::string& open, const std::string& close,
                   const std::function<std::string(std::size_t)>& item) {
  std::string text;
  text.reserve(bytes + 4096);
  text += open;
  for (std::size_t i = 0; text.size() + close.size() < bytes; ++i) {
    if (i != 0) text += ',';
    text += item(i);
  }
  text += close;
  return text;
}

std::string typical_record(std::size_t i) {
  return fmt::format(
      R"({{"record_type": "mediated_decision", "timestamp_utc": "2026-03-01T08:15:07Z", )"
      R"("sequence": {}, "session_id": "sess-7f3a9c", "policy_decision": "ALLOW", )"
      R"("original_tool": "read_file", "classification": {{"category": "read", )"
      R"("confidence_tier": "high"}}, "decision_latency_ms": 12.5, "tool_args_redacted": )"
      R"({{"path": "\/tmp\/report-{}.txt"}}, "policy_reasons": [{{"code": "N4"}}], )"
      R"("record_hash": "sha256:f1c0bda93557b0bfab57598dd4a8739dec78712932248d8da16ac279a4d2"}})",
      i, i);
}

struct Case {
  const char* name;
  Maker make;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"governance line, array of one-digit numbers",
       [](std::size_t b) {
         return joined(b, R"({"record_type":"mediated_decision","tool_args_redacted":{"v":[)",
                       "]}}", [](std::size_t i) { return std::string(1, char('0' + i % 10)); });
       }},
      {"array 1,2,3,... (counting)",
       [](std::size_t b) {
         return joined(b, "[", "]", [](std::size_t i) { return std::to_string(i + 1); });
       }},
      {"array of [0]",
       [](std::size_t b) {
         return joined(b, "[", "]", [](std::size_t) { return std::string("[0]"); });
       }},
      {"array of short strings",
       [](std::size_t b) {
         return joined(b, "[", "]", [](std::size_t) { return std::string("\"ab\""); });
       }},
      {"object of many keys",
       [](std::size_t b) {
         return joined(b, "{", "}",
                       [](std::size_t i) { return fmt::format("\"k{}\":{}", i, i % 10); });
       }},
      {"array of typical records",
       [](std::size_t b) { return joined(b, "[", "]", typical_record); }},
  };
  return all;
}

void report(const char* name, std::size_t text, long before_kib, long peak) {
  const double mb = 1024.0 * 1024.0;
  std::printf(
      "%-46s text %7.1f MB  before %7.1f MB  peak %7.1f MB  reading/text %5.2f  "
      "peak/text %5.2f\n",
      name, text / mb, before_kib / 1024.0, peak / 1024.0,
      (peak - before_kib) * 1024.0 / static_cast<double>(text),
      peak * 1024.0 / static_cast<double>(text));
  std::fflush(stdout);
}

int read_case(const Case& c, std::size_t bytes) {
  const std::string text = c.make(bytes);
  const long before = resident_kib();
  auto doc = telmir::json::parse(text);
  if (!doc) {
    std::fprintf(stderr, "%s: %s\n", c.name, doc.error().c_str());
    return 1;
  }
  report(c.name, text.size(), before, peak_kib());
  return 0;
}

// A policy rules file and a capability registry of about `bytes`, digested as a snapshot does.
int digest_case(bool registry, std::size_t bytes) {
  const std::string path = fmt::format("/tmp/telmir-memory-bench-{}.json", getpid());
  std::size_t size = 0;
  {
    const std::string text =
        registry
            ? joined(
                  bytes, R"({"version":2,"governance_posture":"production","capabilities":{)", "}}",
                  [](std::size_t i) {
                    return fmt::format(R"("tool_{}":{{"category":"read","limit":{}}})", i, i % 100);
                  })
            : joined(bytes, R"({"version":3,"default_decision":"DENY","rules":[)", "]}",
                     [](std::size_t i) {
                       return fmt::format(R"({{"id":"rule_{}","tools":["read_file","list_dir"],)"
                                          R"("decision":"ALLOW","requires_approval":{}}})",
                                          i, i % 2 == 0 ? "true" : "false");
                     });
    std::ofstream(path) << text;
    size = text.size();
  }
  const long before = resident_kib();
  bool ok = false;
  if (registry) {
    const auto bytes_read = telmir::environment::read_capability_registry(path);
    const auto digest = telmir::environment::registry_digest(bytes_read);
    const auto posture = telmir::environment::posture_check(path, bytes_read);
    ok = digest.has_value() && posture.status == telmir::environment::CheckStatus::kPass;
  } else {
    ok = telmir::environment::compute_policy_rules_hash(path).has_value();
  }
  std::remove(path.c_str());
  if (!ok) {
    std::fprintf(stderr, "digest failed\n");
    return 1;
  }
  report(registry ? "capability registry: digest and posture" : "policy rules: digest", size,
         before, peak_kib());
  return 0;
}

int in_child(const std::function<int()>& run) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) std::_Exit(run());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const std::size_t bytes = megabytes << 20;
  int failures = 0;
  for (const Case& c : cases()) failures += in_child([&] { return read_case(c, bytes); });
  failures += in_child([&] { return digest_case(false, bytes); });
  failures += in_child([&] { return digest_case(true, bytes); });
  return failures == 0 ? 0 : 1;
}
