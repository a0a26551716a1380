/*
 * Implements option handling shared by the telmirctl commands. parse_options walks the argument
 * words once against a table of OptionSpec and fills a ParsedOptions: a map from option name to
 * the values given, the operands, and a help flag. The has, value and values accessors then read
 * that map. resolve_paths loads telmir's configuration and overrides its paths with the path
 * options found, print_help renders help from the same tables, and usage_error and run_error write
 * one-line messages and return 2. load_public_key accepts either hex text or a file holding it.
 */
#include "ctl/options.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/fs.h"
#include "verify/verify.h"

namespace telmir::ctl {

namespace {

// Every entry here is single-valued, so the last one given wins, except governance-chain, which
// collects rotated segments in order.
constexpr OptionSpec kPathOptions[] = {
    {"qa-chain", Arity::kValue, "PATH", "the QA chain (default: as telmir finds it)"},
    {"qa-key", Arity::kValue, "PATH", "the QA signing key file"},
    {"qa-public-key", Arity::kValue, "HEX|PATH",
     "the QA public key (as `telmirctl key public` prints it), instead of the key file"},
    {"governance-chain", Arity::kRepeatable, "PATH",
     "a governance chain segment; repeat for a rotated chain, oldest first"},
    {"governance-key", Arity::kValue, "PATH", "the governance signing key file"},
    {"governance-public-key", Arity::kValue, "HEX|PATH",
     "the governance public key, instead of the key file"},
};

// A linear scan that returns the first match. A command that concatenates its own table after this
// one therefore cannot override a path option by reusing its name.
const OptionSpec* find_spec(std::span<const OptionSpec> specs, std::string_view name) {
  for (const OptionSpec& s : specs) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace

// A flag stores one empty string per occurrence, so has() is true for it. value() on a flag
// returns an empty string, not nothing.
bool ParsedOptions::has(std::string_view name) const { return given_.find(name) != given_.end(); }

// A kValue option's vector is cleared before each push, so back() is the only value. For a
// repeatable option, back() is the last one given.
std::optional<std::string> ParsedOptions::value(std::string_view name) const {
  auto it = given_.find(name);
  if (it == given_.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

// Returns a copy of the vector, or an empty one when the option was not given.
std::vector<std::string> ParsedOptions::values(std::string_view name) const {
  auto it = given_.find(name);
  if (it == given_.end()) return {};
  return it->second;
}

// Words are classified one at a time. After "--" every word is an operand, including "--help". A
// lone "-" is an operand. `--help` and `-h` are accepted whether or not the table lists them. Any
// other single-dash word is an error. "--name=value" splits at the first '=', so
// "--expect-head=5:a=b" yields the value "5:a=b". Without '=', the next word is taken as the value
// even if it starts with a dash: "--jobs --quiet" sets jobs to "--quiet".
Result<ParsedOptions> parse_options(std::span<const OptionSpec> specs,
                                    std::span<const std::string_view> args) {
  ParsedOptions parsed;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (options_ended || !word.starts_with("-") || word == "-") {
      parsed.operands_.emplace_back(word);
      continue;
    }
    if (word == "--") {
      options_ended = true;
      continue;
    }
    if (word == "--help" || word == "-h") {
      parsed.help_ = true;
      continue;
    }
    if (!word.starts_with("--")) return fail(fmt::format("unknown option '{}'", word));
    std::string_view name = word.substr(2);
    std::optional<std::string_view> inline_value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec* spec = find_spec(specs, name);
    if (spec == nullptr) return fail(fmt::format("unknown option '--{}'", name));
    // The map entry is created before the arity checks. On any failure the whole ParsedOptions is
    // discarded, so an entry left half-filled is never seen.
    auto& slot = parsed.given_[std::string(name)];
    if (spec->arity == Arity::kFlag) {
      if (inline_value) return fail(fmt::format("option '--{}' takes no value", name));
      slot.emplace_back();
      continue;
    }
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return fail(fmt::format("option '--{}' needs a value ({})", name, spec->value_name));
    }
    // Clearing first is what makes "last one counts" hold for kValue. A kRepeatable option just
    // appends.
    if (spec->arity == Arity::kValue) slot.clear();
    slot.emplace_back(value);
  }
  return parsed;
}

// A span over the static table, so it stays valid for the whole program.
std::span<const OptionSpec> path_options() { return kPathOptions; }

// The configuration is loaded from the environment first and the options are applied on top.
// Public keys are kept as the text given and only loaded later, through load_public_key.
Result<Paths> resolve_paths(const ParsedOptions& options, const config::EnvSource& env,
                            std::FILE* warnings) {
  auto config = config::load_config(env, warnings);
  if (!config) return fail(config.error());
  Paths paths;
  paths.config = std::move(*config);
  if (auto v = options.value("qa-chain")) paths.config.qa_chain_path = *v;
  if (auto v = options.value("qa-key")) paths.config.qa_signing_key_path = *v;
  if (auto v = options.value("governance-key")) paths.config.signing_key_path = *v;
  paths.governance_chains = options.values("governance-chain");
  // With no --governance-chain, the single configured decision chain is the one segment. With
  // segments given, the last becomes the live decision_chain_path: "--governance-chain a
  // --governance-chain b" gives segments [a, b] and decision_chain_path b.
  if (paths.governance_chains.empty()) {
    paths.governance_chains.push_back(paths.config.decision_chain_path);
  } else {
    paths.config.decision_chain_path = paths.governance_chains.back();
  }
  paths.qa_public_key = options.value("qa-public-key");
  paths.governance_public_key = options.value("governance-public-key");
  return paths;
}

// All rows are gathered first so the column width covers every table plus --help. For example,
// "--governance-public-key HEX|PATH" (32 characters) sets the width when path_options() is
// included.
void print_help(std::FILE* out, std::string_view usage, std::string_view description,
                std::initializer_list<std::span<const OptionSpec>> tables) {
  fmt::print(out, "usage: {}\n\n{}\n\noptions:\n", usage, description);
  std::vector<std::pair<std::string, std::string_view>> rows;
  for (auto table : tables) {
    for (const OptionSpec& s : table) {
      std::string left = fmt::format("--{}", s.name);
      // Flags have an empty value_name, so only "--name" is shown for them.
      if (!s.value_name.empty()) left += fmt::format(" {}", s.value_name);
      rows.emplace_back(std::move(left), s.help);
    }
  }
  rows.emplace_back("--help", "show this help");
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& r : rows) fmt::print(out, "  {:<{}}  {}\n", r.first, width, r.second);
}

int usage_error(const Invocation& invocation, std::string_view message) {
  fmt::print(invocation.err, "{} {}: {} (see '{} help {}')\n", invocation.program,
             invocation.command, message, invocation.program, invocation.command);
  return 2;
}

int run_error(const Invocation& invocation, std::string_view message) {
  fmt::print(invocation.err, "{} {}: {}\n", invocation.program, invocation.command, message);
  return 2;
}

// The text is first tried as a key itself. Only when that fails is it read as a file path, and the
// error from the direct attempt is dropped, so any failure reported concerns the file.
Result<key::PublicKey> load_public_key(std::string_view hex_or_path) {
  if (auto direct = verify::parse_public_key(hex_or_path)) return *direct;
  std::string path(hex_or_path);
  auto text = platform::read_file(path);
  if (!text) return fail(fmt::format("failed to read public key {}: {}", path, text.error()));
  auto key = verify::parse_public_key(*text);
  if (!key) return fail(fmt::format("invalid public key in {}: {}", path, key.error()));
  return *key;
}

}  // namespace telmir::ctl
