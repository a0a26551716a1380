// Decision verification cost per decision: 1,000 queued decisions against histories of 10,000
// and 1,000,000 records, and a signed decision verified against the bare cryptography it needs
// (one Ed25519 verification, one key derivation, one QA signature), measured in the same run.
// SPC stays learning throughout, so no SPC finding is written.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sodium.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "canonical/preimage.h"
#include "chain_generator/chain_generator.h"
#include "config/config.h"
#include "governance/chain_reader.h"
#include "governance/decision_verifier.h"
#include "governance/records/records.h"
#include "key/key.h"
#include "platform/file_write.h"
#include "platform/fs.h"
#include "qa_chain/qa_chain.h"
#include "spc/spc.h"

namespace {

using namespace telmir;

// Number of newest decisions each Installation queues and every iteration verifies.
constexpr std::size_t kQueued = 1000;
// One seed serves as the chain generator's signer, the installation's signing key file and the
// bare benchmark's key derivation, so all three use the same key pair.
constexpr const char* kSeedHex = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "verifier_bench: %s\n", message.c_str());
  std::exit(1);
}

// A per-process temporary folder made once by mkdtemp, which replaces the XXXXXX in place. main
// removes it at the end, while the generated chains in the data directory stay.
std::string scratch_dir() {
  static const std::string dir = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "telmir-verifier-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
    return pattern;
  }();
  return dir;
}

// A generated chain of `records` records, written once and kept in the data directory.
std::string chain_file(std::size_t records) {
  std::filesystem::create_directories(TELMIR_BENCH_DATA_DIR);
  const std::string path = fmt::format("{}/chain-{}.jsonl", TELMIR_BENCH_DATA_DIR, records);
  if (std::filesystem::exists(path)) return path;
  std::fprintf(stderr, "generating %zu records into %s\n", records, path.c_str());
  chaingen::ChainBuilder builder(chaingen::GovernanceSigner::from_seed_hex(kSeedHex).value());
  chaingen::ChainOptions options;
  options.records = records;
  options.rng_seed = 7;
  if (auto ok = chaingen::generate_chain(builder, options); !ok) die(ok.error());
  // The chain is written to `.partial` and renamed after a complete write, so an interrupted
  // generation is not picked up by the exists check next time.
  const std::string partial = path + ".partial";
  if (auto ok = builder.write_file(partial); !ok) die(ok.error());
  std::filesystem::rename(partial, path);
  return path;
}

struct Installation {
  // Holds everything one history size needs: the chain loaded into a reader, a scratch folder with
  // the signing key, an empty QA chain and an SPC state. Constructing `reader` from chain_file()
  // generates the chain on first use.
  explicit Installation(std::size_t records) : reader(chain_file(records)) {
    const std::string dir = fmt::format("{}/{}", scratch_dir(), records);
    std::filesystem::create_directories(dir);
    config.signing_key_path = dir + "/governance.key";
    if (auto ok = platform::replace_file(*config.signing_key_path, std::string(kSeedHex) + "\n");
        !ok) {
      die(ok.error());
    }
    config.qa_chain_path = dir + "/qa-chain.jsonl";
    config.spc_baseline_path = dir + "/spc-baselines.json";
    config.spc_min_decisions = 100'000'000;  // above any history here: SPC keeps learning

    auto read = reader.read_new_records();
    if (!read) die(read.error());
    // The newest decisions are the ones queued, as after an append by the proxy.
    const auto& history = reader.chain_history().records();
    // Walks back from the newest record, collecting up to kQueued decisions and inserting each at
    // the front, so `queued` keeps chain order with the newest decision last.
    for (auto it = history.rbegin(); it != history.rend() && queued.size() < kQueued; ++it) {
      if (governance::is_decision_record((*it)->root())) queued.insert(queued.begin(), *it);
    }
    auto qa_key = key::ensure_qa_signing_key(dir + "/qa-key.pem");
    if (!qa_key) die(qa_key.error());
    auto opened = qa::open_qa_chain(config.qa_chain_path, *qa_key);
    if (!opened) die(opened.error());
    // The writer and the SPC state sit behind unique_ptr and are reused by every iteration and
    // every benchmark of this size, so the scratch QA chain grows across runs.
    writer = std::make_unique<qa::QaChainWriter>(std::move(*opened));
    spc = std::make_unique<spc::SpcState>(
        spc::load_spc_state(config.spc_baseline_path, config.spc_min_decisions));
  }

  config::Config config;
  governance::ChainReader reader;
  std::vector<json::Record> queued;
  std::unique_ptr<qa::QaChainWriter> writer;
  std::unique_ptr<spc::SpcState> spc;
};

// Keeps one Installation per history size for the whole process, so the 10,000-record set is
// shared by all three benchmarks and no chain is read twice.
Installation& installation(std::size_t records) {
  static std::map<std::size_t, std::unique_ptr<Installation>> cache;
  auto& slot = cache[records];
  if (!slot) slot = std::make_unique<Installation>(records);
  return *slot;
}

// Times verify_queue on the kQueued decisions with the full verifier and the QA writer. Pushing
// the queue and counting records are kept outside the timed part.
void BM_VerifyQueuedDecisions(benchmark::State& state) {
  Installation& in = installation(static_cast<std::size_t>(state.range(0)));
  const governance::ChainHistory& history = in.reader.chain_history();
  governance::DecisionVerifier verifier(in.config);
  // The index is built as records arrive; a running service has it before the decision comes.
  verifier.verify(in.queued.front()->root(), history);

  std::size_t all_clear_misses = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const json::Record& r : in.queued) verifier.queue().push(r);
    const std::uint64_t before = in.writer->next_sequence();
    state.ResumeTiming();
    if (auto ok = governance::verify_queue(verifier, history, *in.spc, *in.writer); !ok) {
      state.SkipWithError(ok.error().c_str());
      return;
    }
    state.PauseTiming();
    // Counts records written beyond one per decision, e.g. 1,000 queued and a sequence that moved
    // by 1,003 add 3.
    all_clear_misses += in.writer->next_sequence() - before - in.queued.size();
    state.ResumeTiming();
  }
  // The run is marked failed if verification moved SPC out of learning, since
  // config.spc_min_decisions was set to keep it there.
  if (!spc::spc_learning(*in.spc)) state.SkipWithError("SPC left learning");
  state.counters["history"] = static_cast<double>(history.size());
  state.counters["extra_qa_records"] = static_cast<double>(all_clear_misses);
  // kIsRate divides the decision count by the measured seconds, and kInvert turns that into
  // seconds per decision, e.g. 1,000 decisions in 0.05 s give 50 µs.
  state.counters["per_decision"] =
      benchmark::Counter(static_cast<double>(state.iterations() * in.queued.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The five checks alone (no signature, nothing written): the part that looks at the history.
void BM_ChecksWithoutSignature(benchmark::State& state) {
  Installation& in = installation(static_cast<std::size_t>(state.range(0)));
  const governance::ChainHistory& history = in.reader.chain_history();
  config::Config config = in.config;
  // A copy of the installation config without the signing key path, so the shared config stays
  // intact for the other benchmark.
  config.signing_key_path.reset();
  governance::DecisionVerifier verifier(config);
  // The history index is built before the loop, so the timed part only runs the checks.
  verifier.index_history(history);
  std::size_t failures = 0;
  for (auto _ : state) {
    for (const json::Record& r : in.queued) {
      governance::VerificationResult result = verifier.verify(r->root(), history);
      // `failures` counts decisions that are not all clear, summed over every iteration.
      if (!result.all_clear()) ++failures;
    }
  }
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["per_decision"] =
      benchmark::Counter(static_cast<double>(state.iterations() * in.queued.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// What a signed decision needs at the least: derive the key from the seed, verify the
// decision's signature over its preimage, sign one QA record of the usual size.
void BM_BareSignatureWork(benchmark::State& state) {
  Installation& in = installation(10'000);
  // Uses the newest queued decision of the 10,000-record history. It must carry a signature of
  // crypto_sign_BYTES bytes, which is checked once before timing.
  const json::Value& decision = in.queued.back()->root();
  const std::string preimage = canonical::signature_preimage(decision).value();
  auto signature_bytes =
      key::decode_base64url(decision.string_member("signature").value_or("")).value();
  if (signature_bytes.size() != crypto_sign_BYTES) die("benchmark decision is not signed");
  // A QA verification record preimage is about this long.
  const std::string qa_preimage(700, 'q');
  auto seed = key::parse_signing_key(kSeedHex).value();
  const key::QaKey qa_key(seed);

  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char qa_signature[crypto_sign_BYTES];
  for (auto _ : state) {
    // Each iteration derives the key pair from the seed, verifies the decision against its public
    // key and signs the 700-byte QA preimage. The chain was signed from the same seed, so
    // verification is expected to pass, and a failure marks the run as failed.
    crypto_sign_seed_keypair(pk, sk, seed.bytes().data());
    const int bad = crypto_sign_verify_detached(
        signature_bytes.data(), reinterpret_cast<const unsigned char*>(preimage.data()),
        preimage.size(), pk);
    if (bad != 0) {
      state.SkipWithError("signature does not verify");
      return;
    }
    crypto_sign_detached(qa_signature, nullptr,
                         reinterpret_cast<const unsigned char*>(qa_preimage.data()),
                         qa_preimage.size(), qa_key.secret_key().data());
    // Keeps the compiler from discarding the signature as unused.
    benchmark::DoNotOptimize(qa_signature);
  }
  // One iteration is one decision's work, so the inverted rate is seconds per iteration.
  state.counters["per_decision"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Each Arg becomes state.range(0), the history size. Benchmarks run in registration order, so the
// bare work runs first and creates the 10,000-record installation.
BENCHMARK(BM_BareSignatureWork)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChecksWithoutSignature)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyQueuedDecisions)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// Collects the seconds per decision of every run for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("per_decision");
      if (it != run.counters.end()) per_decision[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> per_decision;
};

}  // namespace

int main(int argc, char** argv) {
  // libsodium must be initialised before the crypto_sign calls in the bare benchmark; a negative
  // result means failure.
  if (sodium_init() < 0) die("sodium_init failed");
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& t = reporter.per_decision;
  // The median of repeated runs when there are repetitions, else the single run.
  auto find = [&t](const std::string& name) -> double {
    auto it = t.find(name + "_median");
    if (it == t.end()) it = t.find(name);
    return it == t.end() ? 0.0 : it->second;
  };
  const double bare = find("BM_BareSignatureWork");
  const double small = find("BM_VerifyQueuedDecisions/10000");
  const double large = find("BM_VerifyQueuedDecisions/1000000");
  // A line is printed only when both of its runs exist, so not when a filter skipped one. The
  // ratio compares cost per decision: 40 µs at 10,000 records and 50 µs at 1,000,000 records give
  // 1.25.
  if (small > 0 && large > 0) {
    std::printf(
        "per decision: %.1f us at 10,000 records, %.1f us at 1,000,000 records; "
        "ratio %.3f (goal <= 1.5)\n",
        small * 1e6, large * 1e6, large / small);
  }
  // Compares seconds per decision, e.g. 60 µs bare against 100 µs for the full verification gives
  // 60%.
  if (bare > 0 && small > 0) {
    std::printf(
        "signed decision verified at %.1f%% of the bare rate (%.1f us vs %.1f us; goal "
        ">= 50%%)\n",
        100.0 * bare / small, small * 1e6, bare * 1e6);
  }
  // Only the scratch folder is removed; the chains in the data directory are reused on the next
  // run.
  std::filesystem::remove_all(scratch_dir());
  return 0;
}
