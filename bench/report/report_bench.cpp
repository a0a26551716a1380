// Report generation on large chains against one verification pass of the same chains, in the
// same run: both are the real telmirctl commands (`report -o FILE` and `verify`), run as child
// processes so that each one's wall time and peak resident memory are its own. `report` includes
// its own verification pass, so its time over `verify`'s is what the report adds; the
// `--no-verify` run shows the two streaming passes and the rendering alone.
//
// The chains: a governance chain of TELMIR_BENCH_RECORDS records (default 1000000) from the
// chain generator, and a QA chain of as many records written with the QA chain writer as telmir
// writes them: each decision's verification followed by SPC findings with the metric's real
// value, a snapshot every 2000 records, now and then a condition, an analysis and an element
// summary. Kept in the build folder between runs. TELMIR_BENCH_REPETITIONS (default 3) runs of
// each command; the ratio is of the medians.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "governance/records/records.h"
#include "key/key.h"
#include "platform/file_write.h"
#include "platform/fs.h"
#include "qa_chain/qa_chain.h"
#include "report/chain_stream.h"
#include "spc/spc.h"

namespace {

namespace fs = std::filesystem;
using namespace telmir;

// Reads a decimal count from the environment. An unset or empty variable gives `fallback`, and a
// value with no leading digits parses as 0 through strtoull.
std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// Paths of one benchmark data set, all under `dir`: the two chains and their key files. Built once
// by prepare() and shared read-only through data().
struct Data {
  std::string dir;
  std::string governance;
  std::string governance_key;
  std::string qa;
  std::string qa_key;
};

// Every caller is reached through prepare(), which main triggers before registering any benchmark,
// so a failure here ends the process with status 2 before anything is measured.
void die(const std::string& message) {
  fmt::print(stderr, "report_bench: {}\n", message);
  std::exit(2);
}

// Runs the chain generator through the shell with a fixed seed and the example policy files,
// discarding its stdout. Output goes to a `.part` file that is renamed only after the generator
// exits with 0, so an interrupted run leaves nothing at the final path and prepare() regenerates
// it next time.
void make_governance_chain(const Data& d, std::uint64_t records) {
  const std::string command = fmt::format(
      "'{}' --out '{}' --seed-hex {} --write-key '{}' --records {} --policy-rules "
      "'{}/capabilities/policy-rules.json' --capability-registry "
      "'{}/capabilities/capability-registry.json' >/dev/null",
      TELMIR_CHAINGEN, d.governance + ".part", std::string(64, '7'), d.governance_key, records,
      TELMIR_EXAMPLES_DIR, TELMIR_EXAMPLES_DIR);
  if (std::system(command.c_str()) != 0) die("the chain generator failed");
  fs::rename(d.governance + ".part", d.governance);
}

// Builds a QA chain that follows the governance chain read from disk. For each decision record, in
// chain order, it writes a snapshot when due, the decision's verification, a condition if it
// fails, SPC findings, and now and then an analysis or element summary. The cap on `records` is
// checked only when a decision starts, so the chain can end up to six records over it. It is
// written to `.part` and renamed only after the whole stream succeeds.
void make_qa_chain(const Data& d, std::uint64_t records) {
  key::Seed seed{};
  auto bytes = seed.mutable_bytes();
  // Deterministic seed with byte i = (i*13+5) mod 256, e.g. byte 0 = 5 and byte 20 = 265 - 256 =
  // 9, so every rebuild signs with the same key.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
  std::string hex;
  for (auto b : seed.bytes()) hex += fmt::format("{:02x}", b);
  // The key is stored as lowercase hex plus a newline, readable and writable only by the owner
  // (mode 0600).
  if (!platform::replace_file(d.qa_key, hex + "\n", 0600)) die("cannot write QA key");
  const std::string part = d.qa + ".part";
  // A partial chain left by an interrupted earlier run is removed before writing starts.
  fs::remove(part);
  auto writer = qa::open_qa_chain(part, key::QaKey(seed));
  if (!writer) die(writer.error());
  writer->set_build_info("sha256:" + std::string(64, 'a'), "GNU 12.2.0");
  // Any append that reports an error ends the process with its message.
  auto must = [](auto r) {
    if (!r) die(r.error());
  };
  // Builds the eleven checks ENV-001 to ENV-011. ENV-009 is always notapplicable and the rest
  // pass, except that an unhealthy snapshot fails ENV-004 as critical, matching the active
  // condition added below.
  auto checks = [](bool healthy) {
    json::Node c = json::Node::object();
    for (int i = 1; i <= 11; ++i) {
      json::Node check = json::Node::object();
      const bool failing = !healthy && i == 4;
      check.set("status", json::Node(failing ? "fail" : (i == 9 ? "notapplicable" : "pass")));
      if (failing) check.set("severity", json::Node("critical"));
      c.set(fmt::format("ENV-{:03}", i), std::move(check));
    }
    return c;
  };
  const std::string digest = "sha256:" + std::string(64, 'b');
  std::uint64_t written = 0;
  std::uint64_t decisions = 0;
  spc::SpcCounters counters;
  // The code pairs ids[i] with m[i], relying on the id list and counters.metrics() sharing one
  // order.
  const auto& ids = spc::spc_metric_ids();
  auto stream =
      report::stream_chain(d.governance, "governance chain", [&](const report::ChainLine& l) {
        // Lines past the cap, lines without a parsed record and non-decision records add nothing,
        // so `counters` sees only decisions.
        if (written >= records || !l.record) return;
        const json::Value& r = l.record->root();
        if (!governance::is_decision_record(r)) return;
        counters.add(r);
        ++decisions;
        // A snapshot comes before the decision's own records when `written` sits exactly on a
        // multiple of 2000, so the first decision opens the chain with one. A single decision can
        // advance `written` by several records, so a multiple can be stepped over.
        if (written % 2000 == 0) {
          // Health alternates in blocks of 100,000 written records, and the fourth block of every
          // five is unhealthy. For example, written = 350,000 gives 3 and an unhealthy snapshot,
          // while 450,000 gives 4 and a healthy one.
          const bool healthy = (written / 100000) % 5 != 3;
          std::vector<std::string> active;
          if (!healthy) active.push_back("CR-CRIT-005:ENV-004");
          must(qa::append_environmental_snapshot(*writer, digest, digest, checks(healthy), active,
                                                 healthy ? "healthy" : "unhealthy"));
          ++written;
        }
        // A decision without record_hash is logged with an empty hash.
        const std::string hash(r.string_member("record_hash").value_or(""));
        // Every 997th decision (997, 1994, ...) fails approval provenance. All other decisions are
        // clear and have no findings.
        const bool clear = decisions % 997 != 0;
        std::vector<json::Node> findings;
        if (!clear) {
          json::Node f = json::Node::object();
          f.set("check", json::Node("approval_provenance"));
          f.set("severity", json::Node("critical"));
          f.set("detail", json::Node("approval reference not found"));
          f.set("condition_id", json::Node("CR-CRIT-003"));
          f.set("condition_type", json::Node("invalid_approval"));
          findings.push_back(std::move(f));
        }
        must(qa::append_decision_verification(*writer, hash, "mediated_decision",
                                              governance::tool_key(r), json::Node::object(), clear,
                                              std::move(findings)));
        ++written;
        // A failing decision also gets a condition record that names the same condition and points
        // at its hash.
        if (!clear) {
          must(qa::append_condition_detected(*writer, "CR-CRIT-003", "invalid_approval", "critical",
                                             "approval reference not found", hash));
          ++written;
        }
        // After the first 100 decisions, each decision adds two SPC findings: metric 4 always,
        // plus metric 0 when the decision count is divisible by 3 and metric 6 otherwise. So
        // decision 102 gets 4 and 0, and decision 103 gets 4 and 6. Both limits are 100.0, so the
        // finding reads above_ucl only for values over 100.
        if (decisions > 100) {
          // Zero-width limits learned at the 100th decision: throughput leaves them every time, the
          // ratios now and then.
          const spc::SpcMetrics m = counters.metrics();
          for (std::size_t i :
               {std::size_t{4}, decisions % 3 == 0 ? std::size_t{0} : std::size_t{6}}) {
            must(qa::append_spc_finding(*writer, ids[i], spc::spc_metric_info(ids[i]).metric_name,
                                        m[i].value, 100.0, 100.0,
                                        spc::spc_metric_info(ids[i]).window,
                                        m[i].value > 100.0 ? "above_ucl" : "below_lcl"));
            ++written;
          }
        }
        // Every 20,000th decision adds a behavioural analysis and every 10,000th an element
        // summary, so decision 20,000 gets both, the analysis first.
        if (decisions % 20000 == 0) {
          json::Node f = json::Node::object();
          f.set("type", json::Node("security_relevant_pattern"));
          f.set("subtype", json::Node("new_tool_appeared"));
          f.set("detail", json::Node("tool_name x not seen in prior chain history"));
          f.set("severity", json::Node("medium"));
          must(qa::append_behavioral_analysis(*writer, "all", {std::move(f)}));
          ++written;
        }
        if (decisions % 10000 == 0) {
          json::Node coverage = json::Node::object();
          coverage.set("active_verified", json::Node::from_u64(5));
          must(qa::append_element_verification(*writer, "chain-events-v1", 5, 5, 0, 0, {},
                                               std::move(coverage)));
          ++written;
        }
      });
  // A failed read ends the process before the rename, leaving only the `.part` file.
  if (!stream) die(stream.error());
  fs::rename(part, d.qa);
  fmt::print(stderr, "QA chain: {} records after {} decisions\n", written, decisions);
}

// Builds the data set under a folder named for the record count, so different sizes coexist. It
// also creates the rt folder that run_ctl passes as ORVANTE_RUNTIME_DIR. Each chain is made only
// when its file is missing, and the governance chain comes first because the QA chain is written
// by reading it.
Data prepare() {
  const std::uint64_t records = setting("TELMIR_BENCH_RECORDS", 1000000);
  Data d;
  d.dir = fmt::format("{}/{}", TELMIR_BENCH_DATA_DIR, records);
  fs::create_directories(d.dir + "/rt/LOGS");
  d.governance = d.dir + "/rt/LOGS/decision-chain.jsonl";
  d.governance_key = d.dir + "/governance-key.hex";
  d.qa = d.dir + "/rt/LOGS/qa-chain.jsonl";
  d.qa_key = d.dir + "/rt/.orvante-qa-signing-key.pem";
  if (!fs::exists(d.governance)) {
    fmt::print(stderr, "generating a governance chain of {} records in {}\n", records, d.dir);
    make_governance_chain(d, records);
  }
  if (!fs::exists(d.qa)) {
    fmt::print(stderr, "writing a QA chain of {} records\n", records);
    make_qa_chain(d, records);
  }
  return d;
}

// Outcome of one child run: wall seconds from fork to reaped exit, the child's ru_maxrss, and its
// exit status, which is -1 when it did not exit normally.
struct ChildRun {
  double seconds = 0;
  long max_rss_kb = 0;
  int status = -1;
};

// Forks and execs telmirctl with the given arguments and blocks until it ends. In the child, each
// inherited ORVANTE_ and GOV_ variable is dropped and only the repository root, runtime folder and
// governance key path are set, so the caller's settings cannot steer the run. The child's stdout
// goes to /dev/null, and _exit(127) reports a failed redirect or exec without running the parent's
// exit handlers in the copy.
ChildRun run_ctl(const Data& d, const std::vector<std::string>& args) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string name(*e);
      name = name.substr(0, name.find('='));
      if (name.rfind("ORVANTE_", 0) == 0 || name.rfind("GOV_", 0) == 0) unsetenv(name.c_str());
    }
    setenv("ORVANTE_REPO_ROOT", TELMIR_EXAMPLES_DIR, 1);
    setenv("ORVANTE_RUNTIME_DIR", (d.dir + "/rt").c_str(), 1);
    setenv("ORVANTE_SIGNING_KEY_PATH", d.governance_key.c_str(), 1);
    std::vector<char*> argv;
    std::string program = TELMIR_CTL;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 reaps this child and fills `usage` with its resource figures; ru_maxrss is in kilobytes
  // on Linux.
  wait4(pid, &status, 0, &usage);
  ChildRun r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.max_rss_kb = usage.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Function-local static, so the chains are prepared once, on the first call, which main makes
// before registering any benchmark.
const Data& data() {
  static const Data d = prepare();
  return d;
}

// Every run of every repetition, keyed by benchmark name, kept for the medians main prints after
// all benchmarks finish.
std::map<std::string, std::vector<ChildRun>> g_runs;

// Body shared by the three benchmarks. Each iteration is one child run whose wall time is reported
// as manual iteration time, with its peak RSS as a counter. Output and chain sizes are read once
// after the runs. report.html is shared by both report benchmarks, so the size read is the one the
// benchmark just wrote.
void Command(benchmark::State& state, std::string name, std::vector<std::string> args) {
  const Data& d = data();
  for (auto _ : state) {
    ChildRun r = run_ctl(d, args);
    // 0: clean; 1: the command ran and reported problems (the generated QA chain is not
    // witnessed completely); anything else is a failure.
    if (r.status != 0 && r.status != 1) state.SkipWithError("telmirctl failed");
    state.SetIterationTime(r.seconds);
    state.counters["peak_rss_MB"] = static_cast<double>(r.max_rss_kb) / 1024.0;
    g_runs[name].push_back(r);
  }
  if (name != "verify") {
    const auto size = fs::file_size(d.dir + "/report.html");
    state.counters["output_MB"] = static_cast<double>(size) / 1e6;
  }
  state.counters["governance_MB"] = static_cast<double>(fs::file_size(d.governance)) / 1e6;
  state.counters["qa_MB"] = static_cast<double>(fs::file_size(d.qa)) / 1e6;
}

// Takes a copy so sorting leaves g_runs untouched. An even count gives the upper middle, e.g. runs
// of 1, 2, 3 and 4 s give 3 s; no runs give 0.
double median_seconds(std::vector<ChildRun> runs) {
  if (runs.empty()) return 0;
  std::sort(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2].seconds;
}

}  // namespace

// Calling data() here prepares the chains before any timing starts. Each benchmark runs one
// iteration per repetition, so TELMIR_BENCH_REPETITIONS = 3 means three child runs per command.
// Initialize comes after registration so command-line filters apply to these benchmarks.
int main(int argc, char** argv) {
  const std::string out = data().dir + "/report.html";
  const int repetitions = static_cast<int>(setting("TELMIR_BENCH_REPETITIONS", 3));
  benchmark::RegisterBenchmark("verify", Command, std::string("verify"),
                               std::vector<std::string>{"verify", "--quiet"})
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(repetitions)
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("report", Command, std::string("report"),
                               std::vector<std::string>{"report", "-o", out})
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(repetitions)
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("report_no_verify", Command, std::string("report_no_verify"),
                               std::vector<std::string>{"report", "--no-verify", "-o", out})
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(repetitions)
      ->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A filtered-out benchmark leaves an empty entry and a median of 0. If verify is missing, no
  // ratio line is printed; if a report benchmark is missing, its ratio prints as 0.
  const double verify = median_seconds(g_runs["verify"]);
  if (verify > 0) {
    fmt::print(
        "report / verify (medians): {:.2f} (goal: at most 1.5); report without its "
        "verification / verify: {:.2f}\n",
        median_seconds(g_runs["report"]) / verify,
        median_seconds(g_runs["report_no_verify"]) / verify);
  }
  return 0;
}
