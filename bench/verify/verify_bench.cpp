// telmirctl verify over a generated QA chain of 1,000,000 records and its governance chain:
// records verified per second beside bare Ed25519 verifications per second of the same library
// on the same preimages and signatures, single-threaded and with every processor, and the
// verifier's peak memory, all measured in one run. Each round measures the bare rates right
// before the verifier runs, so both see the same load on the machine; the report gives the
// median of the rounds.
//
// The chains are generated once into the system's temporary directory and kept between runs
// (telmir-bench-verify-qa-<N>.jsonl, telmir-bench-verify-gov-<N>.jsonl). Settings:
// TELMIR_BENCH_QA_RECORDS (default 1000000), TELMIR_BENCH_ROUNDS (default 3).

#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "canonical/preimage.h"
#include "chain_generator/chain_generator.h"
#include "json/value.h"
#include "key/key.h"
#include "qa_chain/qa_chain.h"
#include "verify/verify.h"

// The process environment, handed unchanged to posix_spawn so telmirctl sees the benchmark's
// variables.
extern char** environ;

namespace {

using namespace telmir;
using Clock = std::chrono::steady_clock;

// Seeds for the governance signer and the QA key. main derives the public keys passed to telmirctl
// from these same seeds, so the generated signatures verify.
constexpr std::string_view kGovernanceSeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kQaSeed =
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

// Reads a decimal count from the environment. Unset or empty gives `fallback`, and a value without
// leading digits gives 0.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// Uses a fixed name in the system temporary directory, so the next run finds the generated chains
// again.
std::string temp_file(std::string_view name) {
  return (std::filesystem::temp_directory_path() / std::string(name)).string();
}

// Built from kQaSeed on every call. The chain writer and the public key in main both come from it,
// so they match.
key::QaKey qa_key() { return key::QaKey(*key::parse_signing_key(kQaSeed)); }

[[noreturn]] void die(std::string_view what) {
  fmt::print(stderr, "verify_bench: {}\n", what);
  std::exit(2);
}

// Governance chain of `n` records from the generator, written in pieces.
void generate_governance(const std::string& path, std::size_t n) {
  const std::string tmp = path + ".partial";
  // Pieces are appended to the `.partial` file, so any leftover from an interrupted run is removed
  // first. The rename at the end publishes only a complete chain.
  std::remove(tmp.c_str());
  chaingen::ChainBuilder builder(
      chaingen::GovernanceSigner::from_seed_hex(kGovernanceSeed).value());
  constexpr std::size_t kPiece = 50000;
  // Each piece gets a fresh builder with the same signer, starting from the previous piece's last
  // record hash so the pieces link into one chain. The last piece is shorter: n = 120,000 gives
  // 50,000, 50,000 and 20,000.
  for (std::size_t done = 0; done < n; done += kPiece) {
    chaingen::ChainBuilder piece(builder.signer());
    piece.set_last_record_hash(builder.last_record_hash());
    chaingen::ChainOptions options;
    options.records = std::min(kPiece, n - done);
    // Each piece has its own rng seed, and its start time moves 7 s per record already written,
    // e.g. the piece at done = 50,000 starts 350,000 s after the first.
    options.rng_seed = 1 + done;
    options.start_epoch_seconds = 1772352000 + static_cast<std::int64_t>(done) * 7;
    if (!chaingen::generate_chain(piece, options)) die("generating the governance chain");
    if (!piece.append_to_file(tmp, 0)) die("writing the governance chain");
    builder.set_last_record_hash(piece.last_record_hash());
  }
  std::filesystem::rename(tmp, path);
}

// The QA chain telmir would write over that governance chain: an audit of every decision (one
// in ten skipped) and, between them, SPC findings and now and then a snapshot, `n` in all.
void generate_qa(const std::string& path, const std::string& governance_path, std::size_t n,
                 std::size_t governance_records) {
  const std::string tmp = path + ".partial";
  std::remove(tmp.c_str());
  auto writer = qa::open_qa_chain(tmp, qa_key());
  if (!writer) die(writer.error());
  std::ifstream in(governance_path);
  std::string line;
  std::size_t written = 0;
  std::size_t index = 0;
  // Target number of QA records per governance line, e.g. 1,000,000 over 400,000 lines gives 2.5.
  const double per_record = static_cast<double>(n) / static_cast<double>(governance_records);
  // Each append either ends the process with its error or counts one written record.
  auto ok = [&](auto r) {
    if (!r) die(r.error());
    ++written;
  };
  // `index` counts every governance line, decision or not. Reading stops once n records are
  // written.
  while (written < n && std::getline(in, line)) {
    ++index;
    auto record = json::parse(line);
    if (!record) die(record.error());
    const json::Value& root = (*record)->root();
    auto decision = root.string_member("policy_decision");
    if (decision == "ALLOW" || decision == "DENY") {
      std::string hash(root.string_member("record_hash").value_or("unknown"));
      if (index % 10 == 0) {
        ok(qa::append_verification_skipped(*writer, hash, "verification_queue_overflow"));
      } else {
        // All five checks pass and the verification is marked clear.
        json::Node checks = json::Node::object({{"structural_integrity", "pass"},
                                                {"classification_consistency", "pass"},
                                                {"approval_provenance", "pass"},
                                                {"negative_constraints", "pass"},
                                                {"behavioral_baseline", "pass"}});
        ok(qa::append_decision_verification(*writer, hash, *decision, "read_file",
                                            std::move(checks), true, {}));
      }
    }
    while (written < n && static_cast<double>(written) < per_record * static_cast<double>(index)) {
      if (written % 1000 == 0) {
        json::Node checks = json::Node::object({{"ENV-001", "pass"}, {"ENV-002", "pass"}});
        ok(qa::append_environmental_snapshot(*writer, "sha256:" + std::string(64, 'a'),
                                             "sha256:" + std::string(64, 'b'), std::move(checks),
                                             {}, "healthy"));
      } else {
        ok(qa::append_spc_finding(*writer, "SPC-003", "deny_rate", 0.31, 0.25, 0.05, "rolling_100",
                                  "out_of_control"));
      }
    }
  }
  // A governance chain that runs out first leaves only the `.partial` file.
  if (written < n) die("the governance chain is too short for the QA chain");
  std::filesystem::rename(tmp, path);
}

struct Chains {
  std::string qa;
  std::string governance;
  std::size_t governance_records;
};

// The governance record count is two fifths of the QA count, at least 1,000: 1,000,000 gives
// 400,000 and 1,000 gives 1,000. Both file names carry their count. The governance chain is built
// first because the QA chain is written by reading it.
Chains generated_chains(std::size_t qa_records) {
  Chains c;
  c.governance_records = std::max<std::size_t>(qa_records * 2 / 5, 1000);
  c.governance = temp_file(fmt::format("telmir-bench-verify-gov-{}.jsonl", c.governance_records));
  c.qa = temp_file(fmt::format("telmir-bench-verify-qa-{}.jsonl", qa_records));
  if (!std::filesystem::exists(c.governance)) {
    fmt::print(stderr, "generating {} governance records into {}\n", c.governance_records,
               c.governance);
    generate_governance(c.governance, c.governance_records);
  }
  if (!std::filesystem::exists(c.qa)) {
    fmt::print(stderr, "generating {} QA records into {}\n", qa_records, c.qa);
    generate_qa(c.qa, c.governance, qa_records, c.governance_records);
  }
  return c;
}

// The preimages and signatures of the QA chain's first records, ready for bare verification.
struct Sample {
  std::vector<std::string> preimages;
  std::vector<key::Signature> signatures;
};

// Reads up to n records of any type from the start of the QA chain, keeping each record-hash
// preimage with its decoded signature. bare_rate later ends the process if any pair fails to
// verify against the QA key.
Sample sample(const std::string& qa_path, std::size_t n) {
  Sample s;
  std::ifstream in(qa_path);
  std::string line;
  while (s.preimages.size() < n && std::getline(in, line)) {
    auto record = json::parse(line);
    if (!record) die(record.error());
    auto preimage = canonical::record_hash_preimage((*record)->root());
    auto bytes = key::decode_base64url(*(*record)->root().string_member("signature"));
    if (!preimage || !bytes) die("sample record");
    s.preimages.push_back(std::move(*preimage));
    s.signatures.push_back(*key::signature_from_bytes(*bytes));
  }
  return s;
}

// Measures CPU time of the calling thread only, so each worker in bare_rate measures its own work.
double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Bare verifications per second on `threads` threads, each going over the whole sample: per
// wall-clock second, and per second of processor time (which the machine's other load does not
// change).
struct Rate {
  double wall = 0;
  double cpu = 0;
};

// Each of `threads` threads verifies the whole sample. The wall rate divides all verifications by
// elapsed time, thread start and join included, e.g. 4,000 × 8 in 0.5 s gives 64,000/s. The CPU
// rate divides the same count by the summed thread CPU time. `failed` is atomic because any thread
// may set it; each `cpu` slot is written by one thread and read after join.
Rate bare_rate(const Sample& s, const key::PublicKey& key, unsigned threads) {
  std::atomic<bool> failed{false};
  std::vector<double> cpu(threads, 0.0);
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      double begin = thread_cpu_seconds();
      for (std::size_t i = 0; i < s.preimages.size(); ++i) {
        if (!key::verify_signature(key, s.preimages[i], s.signatures[i])) failed = true;
      }
      cpu[t] = thread_cpu_seconds() - begin;
    });
  }
  for (auto& t : pool) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) die("a sample signature did not verify");
  double total_cpu = 0;
  for (double c : cpu) total_cpu += c;
  const double n = static_cast<double>(s.preimages.size() * threads);
  return Rate{n / seconds, n / total_cpu};
}

// One telmirctl run: wall seconds, user plus system CPU seconds, sampled peak memory in MB, and
// exit status, which is -1 when the process did not exit normally.
struct Run {
  double seconds = 0;
  double cpu_seconds = 0;
  double peak_mb = 0;
  int status = -1;
};

// The peak resident memory of a running process so far (VmHWM), in kilobytes; 0 when unknown.
long peak_kb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // strtol skips the spaces after the label. Once the process is gone the file cannot be opened
    // and 0 comes back.
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// telmirctl verify as an operator runs it, its time and its peak resident memory.
Run run_ctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv_s = {TELMIRCTL_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = -1;
  // The child is spawned with this process's environment and no file actions, so it inherits
  // stdout and stderr.
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    die("cannot start telmirctl");
  }
  // The child's own peak is read from /proc while it runs: the rusage of a spawned child also
  // counts the memory of the parent it was cloned from.
  int status = 0;
  struct rusage usage {};
  long peak = 0;
  // Polls with WNOHANG every 20 ms and samples VmHWM between polls. The reported peak is the
  // largest sample, and the last sample is taken before the exit. Once the child is reaped,
  // `usage` holds its user and system time.
  for (;;) {
    pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done < 0) die("wait4");
    if (done == pid) break;
    peak = std::max(peak, peak_kb(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Seconds and microseconds are summed separately, e.g. 1 s 600,000 µs user plus 0 s 500,000 µs
  // system gives 1 + 1.1 = 2.1 s.
  r.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  r.peak_mb = static_cast<double>(peak) / 1024.0;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Sorts a copy. An even count averages the middle two values, e.g. 1, 2, 3, 4 gives 2.5. main
// always has at least one round.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
  const std::size_t qa_records = env_number("TELMIR_BENCH_QA_RECORDS", 1000000);
  // A round count of 0 becomes 1, and a hardware_concurrency of 0, meaning unknown, counts as one
  // core.
  const std::size_t rounds = std::max<std::uint64_t>(1, env_number("TELMIR_BENCH_ROUNDS", 3));
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  Chains chains = generated_chains(qa_records);
  const key::PublicKey qa_public = qa_key().public_key();
  const std::string qa_hex = verify::public_key_hex(qa_public);
  auto governance_seed = key::parse_signing_key(kGovernanceSeed);
  const std::string governance_hex =
      verify::public_key_hex(key::public_key_from_seed(*governance_seed));
  // Each thread of a bare-rate measurement verifies these 4,000 QA records.
  const Sample s = sample(chains.qa, 4000);

  auto qa_only = [&](unsigned jobs) {
    return std::vector<std::string>{"verify",  "--quiet",           "--qa-chain",
                                    chains.qa, "--qa-public-key",   qa_hex,
                                    "--jobs",  std::to_string(jobs)};
  };
  auto both = [&](unsigned jobs) {
    return std::vector<std::string>{"verify",
                                    "--quiet",
                                    "--qa-chain",
                                    chains.qa,
                                    "--qa-public-key",
                                    qa_hex,
                                    "--governance-chain",
                                    chains.governance,
                                    "--governance-public-key",
                                    governance_hex,
                                    "--jobs",
                                    std::to_string(jobs)};
  };

  std::vector<double> bare1, bare_all, rate1, rate_all, ratio1, ratio_all, cpu_ratio1,
      cpu_ratio_all, both_rate, peak1, peak_all, peak_both;
  // Each bare rate is measured right before the verifier run it is compared with. Any non-zero
  // exit ends the benchmark.
  for (std::size_t round = 0; round < rounds; ++round) {
    Rate b1 = bare_rate(s, qa_public, 1);
    Run single = run_ctl(qa_only(1));
    Rate ball = bare_rate(s, qa_public, cores);
    Run all = run_ctl(qa_only(cores));
    Run whole = run_ctl(both(cores));
    if (single.status != 0 || all.status != 0 || whole.status != 0) {
      die(fmt::format("telmirctl verify exited with {}, {}, {}", single.status, all.status,
                      whole.status));
    }
    const double n = static_cast<double>(qa_records);
    double r1 = n / single.seconds;
    double rall = n / all.seconds;
    bare1.push_back(b1.wall);
    bare_all.push_back(ball.wall);
    rate1.push_back(r1);
    rate_all.push_back(rall);
    // Multi-thread efficiency is measured against cores times the single-thread bare rate, not the
    // measured all-thread bare rate. For example, 8 cores at 20,000/s bare give 160,000/s, and a
    // verifier at 136,000/s scores 85%.
    ratio1.push_back(r1 / b1.wall);
    ratio_all.push_back(rall / (cores * b1.wall));
    // Per second of processor time: what the records cost beside what the bare signatures cost.
    cpu_ratio1.push_back(n / single.cpu_seconds / b1.cpu);
    cpu_ratio_all.push_back(n / all.cpu_seconds / ball.cpu);
    // The records of both chains are counted against the whole run's wall time.
    both_rate.push_back(static_cast<double>(qa_records + chains.governance_records) /
                        whole.seconds);
    peak1.push_back(single.peak_mb);
    peak_all.push_back(all.peak_mb);
    peak_both.push_back(whole.peak_mb);
    fmt::print(stderr,
               "round {}: bare {:.0f}/s, 1 thread {:.0f}/s ({:.1f}%, {:.1f}% per processor "
               "second); bare x{} {:.0f}/s, {} threads {:.0f}/s ({:.1f}% of {} x bare single, "
               "{:.1f}% per processor second)\n",
               round + 1, b1.wall, r1, 100 * ratio1.back(), 100 * cpu_ratio1.back(), cores,
               ball.wall, cores, rall, 100 * ratio_all.back(), cores, 100 * cpu_ratio_all.back());
  }
  // The memory budget is 64 MB plus 48 bytes per governance record, so 400,000 records give 64 +
  // 18.3 = 82.3 MB.
  const double budget_mb =
      64.0 + 48.0 * static_cast<double>(chains.governance_records) / (1024.0 * 1024.0);
  // Per-round detail went to stderr; the medians go to stdout.
  fmt::print(
      "QA chain: {} records; governance chain: {} records; {} processors; {} rounds "
      "(medians)\n",
      qa_records, chains.governance_records, cores, rounds);
  fmt::print("bare Ed25519 verifications, 1 thread:   {:>9.0f} /s\n", median(bare1));
  fmt::print(
      "QA records verified, --jobs 1:          {:>9.0f} /s  {:.1f}% of bare (goal 90%); "
      "per processor second {:.1f}%\n",
      median(rate1), 100 * median(ratio1), 100 * median(cpu_ratio1));
  fmt::print("bare Ed25519 verifications, {} threads:  {:>9.0f} /s\n", cores, median(bare_all));
  fmt::print(
      "QA records verified, --jobs {}:          {:>9.0f} /s  {:.1f}% of {} x bare single "
      "(goal 85%); per processor second {:.1f}%\n",
      cores, median(rate_all), 100 * median(ratio_all), cores, 100 * median(cpu_ratio_all));
  fmt::print("both chains with the witness, --jobs {}: {:>9.0f} records/s\n", cores,
             median(both_rate));
  fmt::print(
      "peak memory: QA --jobs 1 {:.1f} MB, --jobs {} {:.1f} MB, both chains {:.1f} MB "
      "(budget {:.1f} MB)\n",
      median(peak1), cores, median(peak_all), median(peak_both), budget_mb);
  return 0;
}
