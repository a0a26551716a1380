// telmirctl verify: the front end of whole-chain verification. It finds the chains and keys,
// hands them to the verify module and renders what comes back, for people or for scripts.

#include "verify/verify.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <chrono>

#include "canonical/canonical.h"
#include "ctl/commands.h"
#include "ctl/options.h"
#include "json/value.h"
#include "key/key.h"

namespace telmir::ctl {

namespace {

// Appended after path_options() in run_verify. find_spec returns the first match, so these names
// must not repeat a path option's name.
constexpr OptionSpec kVerifyOptions[] = {
    {"require-signatures", Arity::kFlag, "", "an unsigned governance record is a problem"},
    {"from-sequence", Arity::kValue, "N",
     "the QA chain given is a segment whose first record has sequence N"},
    {"expect-head", Arity::kValue, "SEQ:HASH",
     "the QA chain must still hold this record (a head printed by an earlier run)"},
    {"expect-governance-head", Arity::kValue, "N:HASH",
     "the governance chain must still hold this record at position N"},
    {"jobs", Arity::kValue, "N", "threads for signature verification (default: all processors)"},
    {"quiet", Arity::kFlag, "", "print only the problems"},
    {"json", Arity::kFlag, "", "print JSON Lines: one object per problem, then one per chain"},
};

constexpr std::string_view kUsage = "telmirctl verify [OPTIONS]";
constexpr std::string_view kDescription =
    "Verifies every record of the QA chain and the governance chain: form, sequence, links,\n"
    "record hashes and signatures, and that the QA chain witnesses the governance chain (every\n"
    "governance record it audited is still there; every decision before the last audited one\n"
    "was audited). Without chain options both chains are verified as telmir finds them; with\n"
    "--qa-chain or --governance-chain only the chains given. Each problem is printed as\n"
    "PATH:LINE: offset N: CODE: message, followed by a summary per chain.\n"
    "A last line without a line feed is reported as pending, not as a problem.\n\n"
    "Exit status: 0 every record verified, 1 problems found, 2 the verification could not run.";

// from_chars takes digits only: no sign and no leading spaces. A trailing character such as "8x",
// an empty text, or a value too large for 64 bits all fail with the same message.
Result<std::uint64_t> parse_count(std::string_view option, std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return fail(fmt::format("option '--{}' needs a whole number, got '{}'", option, text));
  }
  return v;
}

// For example, plural(1, "record") is "1 record" and plural(0, "problem") is "0 problems".
std::string plural(std::uint64_t n, std::string_view word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// JSON Lines output is the canonical form of each object: stable and easy to compare.
void print_json(std::FILE* out, const json::Node& node) {
  // If the canonical form cannot be produced, an empty object is printed, so the output still has
  // one line per object.
  auto text = canonical::canonical_json(node);
  fmt::print(out, "{}\n", text ? *text : std::string("{}"));
}

// An absent value becomes a default-constructed Node instead of the key being left out, so every
// problem object carries the same keys.
json::Node optional_u64(const std::optional<std::uint64_t>& v) {
  return v ? json::Node::from_u64(*v) : json::Node();
}

json::Node optional_text(const std::optional<std::string>& v) {
  return v ? json::Node(*v) : json::Node();
}

// The text form is the PATH:LINE: offset N: CODE: message layout that kDescription documents. The
// JSON form adds the sequence and record hash when they are known.
void print_problem(std::FILE* out, bool as_json, const verify::Problem& p) {
  if (as_json) {
    print_json(out, json::Node::object({
                        {"type", "problem"},
                        {"chain", verify::chain_name(p.chain)},
                        {"path", p.path},
                        {"line", json::Node::from_u64(p.line)},
                        {"offset", json::Node::from_u64(p.offset)},
                        {"sequence", optional_u64(p.sequence)},
                        {"record_hash", optional_text(p.record_hash)},
                        {"code", verify::reason_code(p.reason)},
                        {"message", p.message},
                    }));
    return;
  }
  fmt::print(out, "{}:{}: offset {}: {}: {}\n", p.path, p.line, p.offset,
             verify::reason_code(p.reason), p.message);
}

// signatures_checked comes from the caller because the summary itself does not say whether a key
// was used.
void print_summary(std::FILE* out, bool as_json, const verify::ChainSummary& s,
                   bool signatures_checked) {
  if (as_json) {
    json::Node paths = json::Node::array();
    for (const auto& p : s.paths) paths.push(p);
    json::Node pending;
    if (s.pending) {
      pending = json::Node::object({{"path", s.pending->path},
                                    {"line", json::Node::from_u64(s.pending->line)},
                                    {"offset", json::Node::from_u64(s.pending->offset)},
                                    {"bytes", json::Node::from_u64(s.pending->bytes)}});
    }
    json::Node head;
    if (s.head) {
      head = json::Node::object({{"sequence", json::Node::from_u64(s.head->sequence)},
                                 {"record_hash", s.head->record_hash}});
    }
    print_json(out, json::Node::object({
                        {"type", "summary"},
                        {"chain", verify::chain_name(s.chain)},
                        {"paths", std::move(paths)},
                        {"records", json::Node::from_u64(s.records)},
                        {"bytes", json::Node::from_u64(s.bytes)},
                        {"problems", json::Node::from_u64(s.problems)},
                        {"pending", std::move(pending)},
                        {"head", std::move(head)},
                        {"signatures_checked", signatures_checked},
                    }));
    return;
  }
  std::string paths;
  // Rotated segments are listed on one line, separated by ", ".
  for (const auto& p : s.paths) paths += (paths.empty() ? "" : ", ") + p;
  // With 1 record and 0 problems this reads "... : 1 record checked, 0 problems". The head or ",
  // no records" follows, then any pending line.
  std::string line = fmt::format("{} chain {}: {} checked, {}", verify::chain_name(s.chain), paths,
                                 plural(s.records, "record"), plural(s.problems, "problem"));
  line += s.head ? fmt::format(", head {}", verify::format_head(*s.head)) : ", no records";
  if (s.pending) {
    line += fmt::format(", pending line {} at offset {} ({} not checked)", s.pending->line,
                        s.pending->offset, plural(s.pending->bytes, "byte"));
  }
  // The wording names the governance key because run_verify passes false only for the governance
  // chain when it has no key.
  if (!signatures_checked) line += ", signatures not checked (no governance key)";
  fmt::print(out, "{}\n", line);
}

// Rewrites one status line on a terminal: records and bytes done, and the rate.
class ProgressLine {
 public:
  // Updates are drawn only when err is a terminal, so a redirected stderr receives none of the
  // carriage-return lines.
  explicit ProgressLine(std::FILE* err)
      : err_(err), start_(std::chrono::steady_clock::now()), active_(isatty(fileno(err)) != 0) {}
  void update(const verify::Progress& p) {
    if (!active_) return;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Guards against zero elapsed time on the first update.
    double rate = seconds > 0 ? static_cast<double>(p.records) / seconds : 0.0;
    // "\r" returns to the start of the line and "\x1b[K" erases what remains, so a shorter update
    // leaves no leftover characters. MB here means 1e6 bytes.
    fmt::print(err_, "\r\x1b[Kverifying: {} records, {:.1f} of {:.1f} MB, {:.0f} records/s",
               p.records, static_cast<double>(p.bytes) / 1e6,
               static_cast<double>(p.total_bytes) / 1e6, rate);
    std::fflush(err_);
    shown_ = true;
  }
  // Erases the line only if one was drawn. Calling it before each problem keeps problem lines from
  // being appended to a status line on a shared terminal.
  void clear() {
    if (shown_) fmt::print(err_, "\r\x1b[K");
    shown_ = false;
  }

 private:
  std::FILE* err_;
  std::chrono::steady_clock::time_point start_;
  bool active_;
  bool shown_ = false;
};

// sysconf returns -1 on failure, which falls back to 1 thread. The count is capped at 1024 to
// match the --jobs limit.
unsigned online_processors() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(std::min<long>(n, 1024)) : 1u;
}

// The request's limits and expected heads from the options; a usage error if one is invalid.
Result<void> read_request_options(const ParsedOptions& options, verify::Options& request) {
  request.require_signatures = options.has("require-signatures");
  if (auto v = options.value("jobs")) {
    auto n = parse_count("jobs", *v);
    if (!n) return fail(n.error());
    if (*n == 0 || *n > 1024) {
      return fail(fmt::format("option '--jobs' must be 1 to 1024, got {}", *n));
    }
    request.jobs = static_cast<unsigned>(*n);
  }
  if (auto v = options.value("from-sequence")) {
    auto n = parse_count("from-sequence", *v);
    if (!n) return fail(n.error());
    if (*n == 0) return fail("option '--from-sequence' must be at least 1");
    request.from_sequence = *n;
  }
  if (auto v = options.value("expect-head")) {
    auto head = verify::parse_head(*v);
    if (!head) return fail(fmt::format("option '--expect-head': {}", head.error()));
    request.expect_head = *head;
  }
  if (auto v = options.value("expect-governance-head")) {
    auto head = verify::parse_head(*v);
    if (!head) {
      return fail(fmt::format("option '--expect-governance-head': {}", head.error()));
    }
    request.expect_governance_head = *head;
  }
  return {};
}

// The chains to verify and the keys to verify them with: both chains unless one is named.
Result<void> choose_chains_and_keys(const ParsedOptions& options, const Paths& paths,
                                    verify::Options& request) {
  const bool qa_named = options.has("qa-chain");
  const bool governance_named = options.has("governance-chain");
  const bool both = !qa_named && !governance_named;
  if (both || qa_named) {
    request.qa_chain = paths.config.qa_chain_path;
    if (paths.qa_public_key) {
      auto key = load_public_key(*paths.qa_public_key);
      if (!key) return fail(key.error());
      request.qa_public_key = *key;
    } else {
      auto qa_key = key::load_qa_signing_key(paths.config.qa_signing_key_path);
      if (!qa_key) return fail(qa_key.error());
      request.qa_public_key = qa_key->public_key();
    }
  }
  if (both || governance_named) {
    request.governance_chains = paths.governance_chains;
    if (paths.governance_public_key) {
      auto key = load_public_key(*paths.governance_public_key);
      if (!key) return fail(key.error());
      request.governance_public_key = *key;
    } else if (paths.config.signing_key_path) {
      auto key = key::load_governance_verifying_key(*paths.config.signing_key_path);
      if (!key) return fail(key.error());
      request.governance_public_key = *key;
    }
  }
  return {};
}

}  // namespace

// The order is parse, help, operands, the json/quiet clash, request options, paths, chains and
// keys, then verification. All usage errors are therefore reported before any configuration or key
// file is read.
int run_verify(const Invocation& invocation) {
  // A command-local copy of both tables, path options first.
  std::vector<OptionSpec> specs(path_options().begin(), path_options().end());
  specs.insert(specs.end(), std::begin(kVerifyOptions), std::end(kVerifyOptions));
  auto options = parse_options(specs, invocation.args);
  if (!options) return usage_error(invocation, options.error());
  if (options->help()) {
    print_help(invocation.out, kUsage, kDescription, {path_options(), kVerifyOptions});
    return 0;
  }
  if (!options->operands().empty()) {
    return usage_error(invocation,
                       fmt::format("unexpected argument '{}'", options->operands().front()));
  }
  const bool as_json = options->has("json");
  const bool quiet = options->has("quiet");
  if (as_json && quiet) return usage_error(invocation, "--json and --quiet exclude each other");

  verify::Options request;
  // The processor count is set before the options are read, so --jobs replaces it.
  request.jobs = online_processors();
  if (auto read = read_request_options(*options, request); !read) {
    return usage_error(invocation, read.error());
  }
  // Configuration warnings go to err, so they never mix with the problem or JSON output on out.
  auto paths = resolve_paths(*options, invocation.env, invocation.err);
  if (!paths) return run_error(invocation, paths.error());
  if (auto chosen = choose_chains_and_keys(*options, *paths, request); !chosen) {
    return run_error(invocation, chosen.error());
  }

  ProgressLine progress(invocation.err);
  // Both callbacks capture locals by reference. They are used only during verify_chains, while
  // progress and invocation are still alive.
  verify::Sink sink{
      .problem =
          [&](const verify::Problem& p) {
            progress.clear();
            print_problem(invocation.out, as_json, p);
          },
      .progress = [&](const verify::Progress& p) { progress.update(p); },
  };
  auto report = verify::verify_chains(request, sink);
  // Called after the run as well, so the last status line is erased even when verify_chains fails.
  progress.clear();
  if (!report) return run_error(invocation, report.error());
  if (!quiet) {
    // Summaries come after all problems, and --quiet drops them. The QA chain always counts as
    // signature-checked because choose_chains_and_keys either sets a QA key or stops the run.
    for (const auto& summary : report->chains) {
      bool signatures =
          summary.chain == verify::ChainKind::kQa || request.governance_public_key.has_value();
      print_summary(invocation.out, as_json, summary, signatures);
    }
  }
  std::fflush(invocation.out);
  // Status 1 whenever the report counts any problem, otherwise 0.
  return report->problems() == 0 ? 0 : 1;
}

}  // namespace telmir::ctl
