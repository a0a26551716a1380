// QA records appended per second (built, hashed, signed, written, the file opened and closed per
// record) beside bare Ed25519 signatures of the same preimages made with libsodium, in one run.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "canonical/canonical.h"
#include "canonical/preimage.h"
#include "key/key.h"
#include "qa_chain/qa_chain.h"

namespace {

using namespace telmir;

// Each call parses the same fixed hex text, so every writer and both bare-signing loops sign with
// one key.
key::QaKey bench_key() {
  return key::QaKey(
      *key::parse_signing_key("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
}

// Created once per process: mkdtemp replaces the XXXXXX in the template. Every file below is made
// inside this directory, and main removes the directory after the run.
std::string bench_dir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "telmir-qa-bench-XXXXXX").string();
    return std::string(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

// A decision verification as the verifier writes it: six checks, one finding.
json::Node checks_performed() {
  // Built anew on every call, so each timed append includes building these six objects.
  json::Node checks = json::Node::array();
  for (const char* name : {"record_hash", "linkage", "signature", "classification",
                           "approval_provenance", "negative_constraints"}) {
    json::Node check = json::Node::object();
    check.set("check", name);
    check.set("status", "pass");
    checks.push(std::move(check));
  }
  return checks;
}

std::vector<json::Node> findings() {
  json::Node finding = json::Node::object();
  finding.set("check", "classification");
  finding.set("detail", "category read differs from earlier write for tool read_file");
  finding.set("severity", "high");
  std::vector<json::Node> out;
  out.push_back(std::move(finding));
  return out;
}

const char* kRecordHash = "sha256:6224dc7d61779a2f19c0e40d11f3a6e1a6d7c1e9c2f7b5e0f2d4c3b1a0e9f8d7";

// The single record shape used by every append benchmark and by preimages().
Result<json::Node> append_one(qa::QaChainWriter& writer) {
  return qa::append_decision_verification(writer, kRecordHash, "ALLOW", "read_file",
                                          checks_performed(), true, findings());
}

// Preimages of records like those appended, collected once.
const std::vector<std::string>& preimages() {
  // Appends 256 records to a scratch chain and keeps each record's hash preimage; the file is then
  // removed. The signing loops cycle through these texts by index modulo 256.
  static const std::vector<std::string> texts = [] {
    std::string path = bench_dir() + "/preimages.jsonl";
    auto writer = qa::open_qa_chain(path, bench_key());
    std::vector<std::string> out;
    for (int i = 0; i < 256; ++i) {
      auto r = append_one(*writer);
      out.push_back(*canonical::record_hash_preimage(*r));
    }
    std::filesystem::remove(path);
    return out;
  }();
  return texts;
}

void BM_AppendQaRecord(benchmark::State& state) {
  std::string path = bench_dir() + "/LOGS/qa-chain.jsonl";
  // Removing any leftover file makes each run start a new chain.
  std::filesystem::remove(path);
  auto writer = qa::open_qa_chain(path, bench_key());
  if (!writer) {
    state.SkipWithError(writer.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = append_one(*writer);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      // Uses break rather than return, so the item count is still set and the file still removed.
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  // Sets the items_per_second counter that main later reads through the reporter.
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove(path);
}

// Signs with libsodium directly, with no record building and no file I/O, cycling through the 256
// preimages.
void BM_BareEd25519Sign(benchmark::State& state) {
  const auto& texts = preimages();
  key::QaKey key = bench_key();
  unsigned char sig[crypto_sign_BYTES];
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& m = texts[i++ % texts.size()];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                         key.secret_key().data());
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Both rates measured in alternating batches, so a busy machine slows both alike.
void BM_AppendBesideSign(benchmark::State& state) {
  // Each iteration times 64 signatures, then 64 appends, using thread CPU time, and n grows by 64.
  // After 10 iterations n is 640, and signs_per_s is 640 divided by the summed signing time.
  constexpr int kBatch = 64;
  const auto& texts = preimages();
  std::string path = bench_dir() + "/LOGS/interleaved.jsonl";
  std::filesystem::remove(path);
  auto writer = qa::open_qa_chain(path, bench_key());
  key::QaKey key = bench_key();
  unsigned char sig[crypto_sign_BYTES];
  double sign_time = 0;
  double append_time = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    double t0 = thread_cpu_seconds();
    for (int i = 0; i < kBatch; ++i) {
      // The index continues across iterations, so successive batches move on through the 256
      // preimages.
      const std::string& m = texts[(n + i) % texts.size()];
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                           key.secret_key().data());
      benchmark::DoNotOptimize(sig);
    }
    double t1 = thread_cpu_seconds();
    for (int i = 0; i < kBatch; ++i) {
      auto r = append_one(*writer);
      benchmark::DoNotOptimize(r);
    }
    double t2 = thread_cpu_seconds();
    sign_time += t1 - t0;
    append_time += t2 - t1;
    n += kBatch;
  }
  state.counters["signs_per_s"] = static_cast<double>(n) / sign_time;
  state.counters["appends_per_s"] = static_cast<double>(n) / append_time;
  // sign_time / append_time equals appends_per_s / signs_per_s, and main prints it as a
  // percentage.
  state.counters["ratio"] = sign_time / append_time;
  std::filesystem::remove(path);
}

// The parts of an append on their own: the digest of a preimage, building the record, and
// rendering a finished record in canonical form.
void BM_PartSha256OfPreimage(benchmark::State& state) {
  const auto& texts = preimages();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(canonical::sha256_digest(texts[i++ % texts.size()]));
  }
}

// The writer only supplies the record's common fields; nothing is appended inside the loop.
// BM_PartRenderRecord uses the same path and removes the file.
void BM_PartBuildRecord(benchmark::State& state) {
  std::string path = bench_dir() + "/parts.jsonl";
  auto writer = qa::open_qa_chain(path, bench_key());
  for (auto _ : state) {
    json::Node record = qa::new_qa_record(*writer, "qa_decision_verification");
    record.set("governance_record_hash", kRecordHash);
    record.set("decision_type", "ALLOW");
    record.set("tool_name", "read_file");
    record.set("checks_performed", checks_performed());
    record.set("all_clear", true);
    record.set("findings", json::Node::array(findings()));
    benchmark::DoNotOptimize(record);
  }
}

// One record is appended before the loop, so only rendering is timed. clear() keeps the string's
// capacity, so later iterations do not grow it again.
void BM_PartRenderRecord(benchmark::State& state) {
  std::string path = bench_dir() + "/parts.jsonl";
  auto writer = qa::open_qa_chain(path, bench_key());
  auto record = append_one(*writer);
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(canonical::append_canonical_json(*record, out));
  }
  std::filesystem::remove(path);
}

BENCHMARK(BM_PartSha256OfPreimage);
BENCHMARK(BM_PartBuildRecord);
BENCHMARK(BM_PartRenderRecord);
// MinTime adds a suffix such as "/min_time:2.000" to the name, which is why main looks counters up
// by prefix and suffix.
BENCHMARK(BM_BareEd25519Sign)->MinTime(2.0);
BENCHMARK(BM_AppendQaRecord)->MinTime(2.0);
BENCHMARK(BM_AppendBesideSign)->MinTime(4.0);

// Keeps the rates so the ratio can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Each counter is stored as "name:counter", for example
  // "BM_AppendQaRecord/min_time:2.000:items_per_second".
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      for (const char* counter : {"items_per_second", "ratio", "appends_per_s", "signs_per_s"}) {
        auto it = run.counters.find(counter);
        if (it != run.counters.end()) values_[run.benchmark_name() + ":" + counter] = it->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Returns the first stored value, in map order, whose key starts with prefix and ends with
  // counter. It returns 0 when no key matches, for example when a benchmark was filtered out.
  double value(const std::string& prefix, const std::string& counter) const {
    for (const auto& [name, v] : values_) {
      if (name.rfind(prefix, 0) == 0 && name.size() > counter.size() &&
          name.compare(name.size() - counter.size(), counter.size(), counter) == 0) {
        return v;
      }
    }
    return 0;
  }

 private:
  std::map<std::string, double> values_;
};

}  // namespace

int main(int argc, char** argv) {
  // libsodium must be initialised before crypto_sign_detached is used; a negative result ends the
  // program with status 1.
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // For example, 30,000 appends and 60,000 signatures per second print 50.0%. If either rate is 0,
  // the line is omitted.
  double sign = reporter.value("BM_BareEd25519Sign", ":items_per_second");
  double append = reporter.value("BM_AppendQaRecord", ":items_per_second");
  // If no benchmark built the preimages, this call builds them inside bench_dir, so it must come
  // before the directory is removed.
  std::printf("record preimage: %zu bytes\n", preimages().front().size());
  if (sign > 0 && append > 0) {
    std::printf(
        "separate runs: appends per second %.0f, bare signatures per second %.0f, "
        "ratio %.1f%%\n",
        append, sign, 100.0 * append / sign);
  }
  double ratio = reporter.value("BM_AppendBesideSign", ":ratio");
  if (ratio > 0) {
    std::printf(
        "alternating batches: appends per second %.0f, bare signatures per second %.0f, "
        "ratio %.1f%%\n",
        reporter.value("BM_AppendBesideSign", ":appends_per_s"),
        reporter.value("BM_AppendBesideSign", ":signs_per_s"), 100.0 * ratio);
  }
  // Removes the temporary directory with all scratch chains left by the benchmarks.
  std::filesystem::remove_all(bench_dir());
  benchmark::Shutdown();
  return 0;
}
