// telmir-chaingen: writes a governance chain as the proxy would, for benchmarks and the example
// installation.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "chain_generator/chain_generator.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace {

using telmir::fail;
using telmir::Result;
using telmir::chaingen::ChainBuilder;
using telmir::chaingen::ChainOptions;
using telmir::chaingen::Damage;
using telmir::chaingen::DamageKind;
using telmir::chaingen::GovernanceSigner;

// Printed after each usage error and, on its own, for --help.
constexpr std::string_view kUsage =
    "usage: telmir-chaingen --out PATH (--seed-hex HEX | --key-file PATH) [options]\n"
    "  --records N                 number of records (default 100)\n"
    "  --rng-seed N                seed of the record mix (default 1)\n"
    "  --start-epoch S             time of the first record, seconds since 1970 (default "
    "2026-03-01T08:00:00Z)\n"
    "  --interval S                seconds between records (default 7)\n"
    "  --append                    continue the chain at PATH instead of replacing it\n"
    "  --write-key PATH            also write the seed as a hexadecimal key file\n"
    "  --policy-rules PATH         also write the policy rules and record their digest\n"
    "  --capability-registry PATH  also write the capability registry and record its digest\n"
    "  --tamper I | --break-link I | --strip-signature I | --corrupt-signature I | --bad-line I\n"
    "                              damage record I (0-based); may be repeated\n";

// `%.*s` prints exactly the view's length, because a `string_view` need not end in a null. Returns
// 2, which every failure uses as its exit status.
int usage_error(std::string_view message) {
  std::fprintf(stderr, "telmir-chaingen: %.*s\n%.*s", static_cast<int>(message.size()),
               message.data(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

// Accepts only ASCII digits, so the empty string, signs and spaces are refused. For example "42"
// gives 4 * 10 + 2 = 42.
bool parse_u64(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// Removes spaces, line feeds, carriage returns and tabs anywhere in the text. A key file with a
// trailing line feed or wrapped lines then yields the bare hexadecimal.
std::string strip_blanks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') out.push_back(c);
  }
  return out;
}

struct Arguments {
  std::string out_path, seed_hex, key_file, write_key, policy_path, registry_path;
  bool append = false;
  bool help = false;  // --help was met; the arguments after it are not read
  ChainOptions options;
};

// The options that take a whole number; false if `name` is none of them.
bool set_number_option(std::string_view name, std::uint64_t n, ChainOptions& options) {
  // A repeated setting keeps its last value. Each damage option adds one entry, so repeated damage
  // options add up.
  if (name == "--records") {
    options.records = n;
  } else if (name == "--rng-seed") {
    options.rng_seed = n;
  } else if (name == "--start-epoch") {
    // The whole number is cast to the signed field.
    options.start_epoch_seconds = static_cast<std::int64_t>(n);
  } else if (name == "--interval") {
    options.seconds_between_records = static_cast<std::int64_t>(n);
  } else if (name == "--tamper") {
    options.damage.push_back({DamageKind::kTamper, n});
  } else if (name == "--break-link") {
    options.damage.push_back({DamageKind::kBreakLink, n});
  } else if (name == "--strip-signature") {
    options.damage.push_back({DamageKind::kStripSignature, n});
  } else if (name == "--corrupt-signature") {
    options.damage.push_back({DamageKind::kCorruptSignature, n});
  } else if (name == "--bad-line") {
    options.damage.push_back({DamageKind::kBadLine, n});
  } else {
    return false;
  }
  return true;
}

// The arguments, or the usage error that stops at the first bad one.
Result<Arguments> parse_arguments(const std::vector<std::string_view>& args) {
  Arguments parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Takes the next argument as this option's value and advances `i`, so the loop skips that
    // value. Returns false when no argument is left.
    auto value = [&](std::string_view& v) {
      if (i + 1 >= args.size()) return false;
      v = args[++i];
      return true;
    };
    std::string_view v;
    std::uint64_t n = 0;
    // Parsing stops at --help, so later arguments are never checked. "--help --bogus" still prints
    // the usage and exits 0.
    if (a == "--help" || a == "-h") {
      parsed.help = true;
      return parsed;
    } else if (a == "--append") {
      parsed.append = true;
    } else if (!value(v)) {
      return fail(fmt::format("unknown or incomplete option {}", a));
    } else if (a == "--out") {
      parsed.out_path = v;
    } else if (a == "--seed-hex") {
      parsed.seed_hex = v;
    } else if (a == "--key-file") {
      parsed.key_file = v;
    } else if (a == "--write-key") {
      parsed.write_key = v;
    } else if (a == "--policy-rules") {
      parsed.policy_path = v;
    } else if (a == "--capability-registry") {
      parsed.registry_path = v;
    } else if (!parse_u64(v, n)) {
      return fail(fmt::format("{} needs a whole number", a));
    } else if (!set_number_option(a, n, parsed.options)) {
      return fail(fmt::format("unknown option {}", a));
    }
  }
  return parsed;
}

// The signer of --seed-hex or of the key file.
Result<GovernanceSigner> load_signer(const Arguments& args) {
  if (args.out_path.empty()) return fail("--out is required");
  // Equal emptiness means both were given or neither was. Only exactly one source of the key is
  // accepted.
  if (args.seed_hex.empty() == args.key_file.empty()) {
    return fail("give exactly one of --seed-hex and --key-file");
  }
  std::string seed_hex = args.seed_hex;
  if (!args.key_file.empty()) {
    auto text = telmir::platform::read_file(args.key_file);
    if (!text) return fail(fmt::format("cannot read {}: {}", args.key_file, text.error()));
    // The key file's text, with blanks removed, is read as the seed's hexadecimal.
    seed_hex = strip_blanks(*text);
  }
  return GovernanceSigner::from_seed_hex(seed_hex);
}

// Writes the proxy's configuration files when asked; the chain then records their digests.
Result<void> write_configuration(const Arguments& args, ChainOptions& options) {
  // With neither path given, nothing is written and the chain records no digests. The example
  // configuration is built before the pair is checked, so a build failure is reported even when
  // only one path was given.
  if (args.policy_path.empty() && args.registry_path.empty()) return {};
  auto config = telmir::chaingen::example_proxy_configuration();
  if (!config) return fail(config.error());
  if (args.policy_path.empty() || args.registry_path.empty()) {
    return fail("--policy-rules and --capability-registry go together");
  }
  auto written =
      telmir::chaingen::write_proxy_configuration(*config, args.policy_path, args.registry_path);
  if (!written) return written;
  // These digests are recorded on every decision and configuration-change record the generator
  // writes.
  options.policy_rules_hash = config->policy_rules_hash;
  options.capability_registry_hash = config->capability_registry_hash;
  return {};
}

// With --append, the new records link to the last record of the file, if there is one.
Result<void> continue_chain(const std::string& path, ChainBuilder& builder) {
  // A file that cannot be read is not an error here: the new records then start without a link.
  auto existing = telmir::platform::read_file(path);
  if (!existing) return {};
  auto lines = telmir::platform::split_json_lines(*existing);
  if (lines.empty()) return {};
  // Only the last line is parsed, and a last line that is not JSON stops the run. A last record
  // without a string `record_hash` leaves the builder with no link.
  auto last = telmir::json::parse(lines.back().text);
  if (!last) return fail(fmt::format("last line of {}: {}", path, last.error()));
  if (auto hash = (*last)->root().string_member("record_hash")) {
    builder.set_last_record_hash(std::string(*hash));
  }
  return {};
}

// Every failure is reported as a usage error (exit status 2).
int run(const Arguments& args) {
  auto signer = load_signer(args);
  if (!signer) return usage_error(signer.error());
  ChainOptions options = args.options;
  if (auto written = write_configuration(args, options); !written) {
    return usage_error(written.error());
  }
  // The key file is written before the chain is generated, as the seed's hexadecimal followed by a
  // line feed.
  if (!args.write_key.empty()) {
    std::FILE* f = std::fopen(args.write_key.c_str(), "wb");
    if (f == nullptr) return usage_error(fmt::format("cannot write {}", args.write_key));
    std::fprintf(f, "%s\n", signer->seed_hex().c_str());
    std::fclose(f);
  }
  ChainBuilder builder(*signer);
  if (args.append) {
    if (auto continued = continue_chain(args.out_path, builder); !continued) {
      return usage_error(continued.error());
    }
  }
  auto generated = telmir::chaingen::generate_chain(builder, options);
  if (!generated) return usage_error(generated.error());
  const std::string dir = telmir::platform::parent_path(args.out_path);
  if (!dir.empty()) (void)telmir::platform::create_directories(dir);
  // `continue_chain` only sets the link and adds no lines. So with --append every line in the
  // builder is new, and appending from index 0 adds just the generated records. A failure to
  // create the directory above is not reported there; it surfaces here as a write error.
  auto written =
      args.append ? builder.append_to_file(args.out_path, 0) : builder.write_file(args.out_path);
  if (!written) return usage_error(written.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Skips `argv[0]`, the program name.
  auto args = parse_arguments(std::vector<std::string_view>(argv + 1, argv + argc));
  if (!args) return usage_error(args.error());
  if (args->help) {
    // `kUsage` views a string literal, so its data ends in a null and `fputs` stops at the end of
    // the usage text.
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  return run(*args);
}
