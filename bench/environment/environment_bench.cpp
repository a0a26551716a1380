// One environment snapshot over a large installation, beside the least any correct snapshot
// must do: read the governance chain and the QA chain into memory once and validate every
// governance line with simdjson.
//
// The installation (a generated governance chain and the QA chain a first run cycle writes for
// it) is built once and kept in TELMIR_BENCH_DIR (default: environment-bench-data in the working
// directory); TELMIR_BENCH_RECORDS sets the chain's length (default 1000000).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "chain_generator/chain_generator.h"
#include "config/config.h"
#include "environment/environment.h"
#include "governance/records/records.h"
#include "json/value.h"
#include "key/key.h"
#include "platform/file_write.h"
#include "platform/fs.h"
#include "qa_chain/qa_chain.h"

namespace {

using namespace telmir;

// Verification records are written for at most this many decisions in the generated first-cycle QA
// chain. Every later decision gets a backlog warning and a skip record instead, so a chain of N
// decisions (N above 1,000) yields 1,000 verifications and N − 1,000 warning-and-skip pairs.
constexpr std::uint64_t kQueueCapacity = 1000;

// Reads the record count from TELMIR_BENCH_RECORDS as a base-10 number. When the variable is
// unset, the count is 1,000,000.
std::uint64_t bench_records() {
  const char* value = std::getenv("TELMIR_BENCH_RECORDS");
  return value != nullptr ? std::strtoull(value, nullptr, 10) : 1000000;
}

// Every path lives under one root per record count. For example, with TELMIR_BENCH_DIR unset and
// 1,000,000 records the root is environment-bench-data/1000000, made absolute. Chains of different
// lengths therefore sit side by side, and a built installation is reused only for the same count.
config::Config installation_config() {
  const char* dir = std::getenv("TELMIR_BENCH_DIR");
  std::string root = std::filesystem::absolute(dir != nullptr ? dir : "environment-bench-data");
  root += fmt::format("/{}", bench_records());
  config::Config config;
  config.repo_root = root + "/repo";
  config.runtime_dir = root + "/run";
  config.qa_signing_key_path = config.runtime_dir + "/.orvante-qa-signing-key.pem";
  config.policy_rules_path = config.repo_root + "/capabilities/policy-rules.json";
  config.capability_registry_path = config.repo_root + "/capabilities/capability-registry.json";
  config.decision_chain_path = config.runtime_dir + "/LOGS/decision-chain.jsonl";
  config.qa_chain_path = config.runtime_dir + "/LOGS/qa-chain.jsonl";
  // Set to 100, the same tail length that BM_QaChainTail passes to check_chain_tail.
  config.tail_records = 100;
  return config;
}

// Used only for setup failures; it prints to stderr and ends the process with status 1.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "environment_bench: %s\n", message.c_str());
  std::exit(1);
}

// The QA chain of a first run cycle over the chain: the startup snapshot, a verification record
// for each of the first `capacity` decisions and a backlog warning and skip record for every
// decision beyond it.
void write_first_cycle_qa_chain(const config::Config& config, const chaingen::ChainBuilder& chain) {
  // The writer below is opened with this key, so the key must be obtained before any record is
  // appended.
  Result<key::QaKey> key = key::ensure_qa_signing_key(config.qa_signing_key_path);
  if (!key) die(key.error());
  Result<qa::QaChainWriter> writer = qa::open_qa_chain(config.qa_chain_path, *key);
  if (!writer) die(writer.error());
  writer->set_build_info(config::file_digest_or_unknown("/proc/self/exe"), "bench");
  // The snapshot is taken and appended before any decision is visited, so it is the first record
  // after the writer is opened. Its hashes, checks, conditions and overall verdict are passed into
  // that record.
  environment::EnvironmentSnapshot snapshot = environment::take_snapshot(config);
  if (auto r = qa::append_environmental_snapshot(*writer, snapshot.policy_rules_hash,
                                                 snapshot.capability_registry_hash,
                                                 environment::checks_object(snapshot.checks),
                                                 snapshot.active_conditions, snapshot.overall);
      !r) {
    die(r.error());
  }
  // Counts verification records written so far; it is compared with kQueueCapacity for every
  // decision.
  std::uint64_t queued = 0;
  for (const std::string& line : chain.lines()) {
    Result<json::Record> record = json::parse(line);
    // Lines that fail to parse or are not decision records are skipped without writing anything,
    // so only decisions use up queue slots.
    if (!record || !governance::is_decision_record((*record)->root())) continue;
    // A record without a readable hash is written under the text "unknown".
    std::string hash(governance::record_hash_text((*record)->root()).value_or("unknown"));
    Result<json::Node> written;
    // For the 1,000th decision queued is 999, so it still gets a verification. From the 1,001st
    // decision on, queued stays at 1,000 and the else branch runs.
    if (queued < kQueueCapacity) {
      ++queued;
      // All three checks are recorded as pass, with all_clear true and no findings.
      json::Node checks = json::Node::object();
      checks.set("record_hash", "pass");
      checks.set("hash_linkage", "pass");
      checks.set("signature", "pass");
      written = qa::append_decision_verification(
          *writer, hash, *governance::decision_value((*record)->root()),
          governance::tool_key((*record)->root()), std::move(checks), true, {});
    } else {
      // The skip record is appended only if the warning succeeded, so a failure stops the build
      // before a skip can appear without its warning.
      written = qa::append_backlog_warning(*writer, kQueueCapacity, kQueueCapacity);
      if (written)
        written = qa::append_verification_skipped(*writer, hash, "verification_queue_overflow");
    }
    if (!written) die(written.error());
  }
}

// The installation is built once per process through a function-local static. The .complete marker
// is written last, so an interrupted build leaves no marker, and the next run deletes the whole
// per-count root and builds it again.
const config::Config& installation() {
  static const config::Config config = [] {
    config::Config config = installation_config();
    std::string done = config.runtime_dir + "/.complete";
    if (std::filesystem::exists(done)) return config;
    // The parent of runtime_dir is the per-count root, so both repo and run are cleared.
    std::filesystem::remove_all(std::filesystem::path(config.runtime_dir).parent_path());
    std::fprintf(stderr, "generating %llu governance records and the QA chain in %s ...\n",
                 static_cast<unsigned long long>(bench_records()), config.runtime_dir.c_str());
    // The proxy configuration is written first because its two hashes are copied into the chain
    // options further down.
    Result<chaingen::ProxyConfiguration> proxy = chaingen::example_proxy_configuration();
    if (!proxy) die(proxy.error());
    if (auto r = chaingen::write_proxy_configuration(*proxy, config.policy_rules_path,
                                                     config.capability_registry_path);
        !r) {
      die(r.error());
    }
    std::filesystem::create_directories(config.repo_root + "/scripts");
    if (auto r = platform::replace_file(config.repo_root + "/scripts/classifier.py",
                                        "print('classify')\n");
        !r) {
      die(r.error());
    }
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    chaingen::ChainBuilder chain{chaingen::GovernanceSigner(seed)};
    chaingen::ChainOptions options;
    options.records = bench_records();
    // The generated chain carries the same policy-rules and registry hashes as the files just
    // written.
    options.policy_rules_hash = proxy->policy_rules_hash;
    options.capability_registry_hash = proxy->capability_registry_hash;
    if (auto r = chaingen::generate_chain(chain, options); !r) die(r.error());
    std::filesystem::create_directories(platform::parent_path(config.decision_chain_path));
    if (auto r = chain.write_file(config.decision_chain_path); !r) die(r.error());
    // Runs after the decision chain file exists and before the marker is written, so a finished
    // marker means both chains are complete.
    write_first_cycle_qa_chain(config, chain);
    if (auto r = platform::replace_file(done, ""); !r) die(r.error());
    return config;
  }();
  return config;
}

// The first snapshot whose overall verdict is not "healthy" ends the benchmark, with the
// snapshot's fingerprint as the error, so an unhealthy installation produces no timing. Throughput
// counts the combined size of both chains once per iteration.
void BM_Snapshot(benchmark::State& state) {
  const config::Config& config = installation();
  for (auto _ : state) {
    environment::EnvironmentSnapshot snapshot = environment::take_snapshot(config);
    if (snapshot.overall != "healthy") {
      state.SkipWithError(environment::snapshot_fingerprint(snapshot).c_str());
      return;
    }
    benchmark::DoNotOptimize(snapshot);
  }
  std::uint64_t bytes = std::filesystem::file_size(config.decision_chain_path) +
                        std::filesystem::file_size(config.qa_chain_path);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

// ENV-005 alone: the QA chain's tail, with every byte of the file checked for UTF-8.
void BM_QaChainTail(benchmark::State& state) {
  const config::Config& config = installation();
  for (auto _ : state) {
    // Checks the last 100 lines of the QA chain, the same count set in tail_records.
    environment::EnvCheck check = environment::check_chain_tail(config.qa_chain_path, 100);
    if (check.status != environment::CheckStatus::kPass) {
      state.SkipWithError(check.detail.value_or("failed").c_str());
      return;
    }
    benchmark::DoNotOptimize(check);
  }
  std::uint64_t bytes = std::filesystem::file_size(config.qa_chain_path);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

// Both files read once; every non-empty governance line validated by simdjson's parser.
void BM_ReadAndValidateReference(benchmark::State& state) {
  const config::Config& config = installation();
  // One parser is reused for every line and iteration, so its internal buffers are not allocated
  // again for each line.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    Result<platform::PaddedBuffer> governance =
        platform::read_file_padded(config.decision_chain_path);
    Result<platform::PaddedBuffer> qa = platform::read_file_padded(config.qa_chain_path);
    if (!governance || !qa) {
      state.SkipWithError("read failed");
      return;
    }
    std::size_t lines = 0;
    const char* at = governance->data();
    const char* end = at + governance->size();
    while (at < end) {
      // An empty line is skipped. A last line without a newline ends at end. Setting at to eol + 1
      // past end ends the loop.
      const char* eol = static_cast<const char*>(std::memchr(at, '\n', end - at));
      if (eol == nullptr) eol = end;
      if (eol > at) {
        // Passing false makes simdjson use the text in place without copying it. That requires
        // padding bytes after the input, which the buffer from read_file_padded is expected to
        // provide.
        auto doc = parser.parse(at, static_cast<std::size_t>(eol - at), false);
        if (doc.error()) {
          state.SkipWithError("invalid line");
          return;
        }
        ++lines;
      }
      at = eol + 1;
    }
    benchmark::DoNotOptimize(lines);
    // The QA chain is only read, not parsed; this call keeps that read from being optimised away.
    benchmark::DoNotOptimize(qa->data());
  }
  std::uint64_t bytes = std::filesystem::file_size(config.decision_chain_path) +
                        std::filesystem::file_size(config.qa_chain_path);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

// MinTime(3.0) puts "/min_time:3.000" into each benchmark's name, and print_ratio looks up exactly
// those names. Changing the MinTime silently stops the ratio from printing.
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_ReadAndValidateReference)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_QaChainTail)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Prints the ratio of the snapshot's time to the reference's after the runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Only per-iteration runs with at least one iteration are kept, so aggregates are ignored. A
  // later run with the same name overwrites the earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        real_[run.benchmark_name()] = run.GetAdjustedRealTime();
        cpu_[run.benchmark_name()] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The ratios are printed after the console table is finished, once for real time and once for
  // CPU time.
  void Finalize() override {
    ConsoleReporter::Finalize();
    print_ratio("real", real_);
    print_ratio("cpu", cpu_);
  }

 private:
  // CPU time is the steadier figure on a shared machine; both are shown.
  static void print_ratio(const char* kind, const std::map<std::string, double>& times) {
    auto snapshot = times.find("BM_Snapshot/min_time:3.000");
    auto reference = times.find("BM_ReadAndValidateReference/min_time:3.000");
    // If either run is missing or the reference time is zero, nothing is printed. For example, a
    // snapshot of 180 ms against a reference of 100 ms prints 1.80.
    if (snapshot == times.end() || reference == times.end() || reference->second <= 0) return;
    std::printf("snapshot / reference (%s time): %.2f (goal: at most 2.00)\n", kind,
                snapshot->second / reference->second);
  }

  std::map<std::string, double> real_;
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Building the installation here keeps generation out of the first timed iteration of whichever
  // benchmark runs first.
  installation();  // generate outside the timed runs
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
