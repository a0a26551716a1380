// telmirctl key: the QA signing key as others need to see it. Only public material is printed;
// the seed never leaves the key file.

#include "key/key.h"

#include <fmt/format.h>

#include "ctl/commands.h"
#include "ctl/options.h"
#include "verify/verify.h"

namespace telmir::ctl {

namespace {

// Prints the public half of the QA signing key. run_key accepts only the subcommand 'public',
// resolves paths, and loads the QA signing key from the configured path. It then prints the
// hexadecimal public key and the key id, either as two text lines or as one JSON object.
constexpr OptionSpec kKeyOptions[] = {
    {"qa-key", Arity::kValue, "PATH", "the QA signing key file (default: as telmir finds it)"},
    {"json", Arity::kFlag, "", "print one JSON object"},
};

constexpr std::string_view kUsage = "telmirctl key public [--qa-key PATH] [--json]";
constexpr std::string_view kDescription =
    "Prints the QA signing key's public key (64 hexadecimal digits) and its key identifier,\n"
    "read from the QA key file. Publish this text: with it the QA chain can be verified\n"
    "where the key file is not (telmirctl verify --qa-public-key).";

}  // namespace

int run_key(const Invocation& invocation) {
  // Only kKeyOptions are parsed here; the shared path_options the other commands take are not
  // among this command's options.
  auto options = parse_options(kKeyOptions, invocation.args);
  if (!options) return usage_error(invocation, options.error());
  if (options->help()) {
    print_help(invocation.out, kUsage, kDescription, {kKeyOptions});
    return 0;
  }
  const auto& operands = options->operands();
  // The operands are checked before any file is touched, so a bad subcommand never loads the key.
  if (operands.empty()) return usage_error(invocation, "missing subcommand (public)");
  if (operands.front() != "public") {
    return usage_error(invocation, fmt::format("unknown subcommand '{}'", operands.front()));
  }
  if (operands.size() > 1) {
    return usage_error(invocation, fmt::format("unexpected argument '{}'", operands[1]));
  }
  auto paths = resolve_paths(*options, invocation.env, invocation.err);
  if (!paths) return run_error(invocation, paths.error());
  auto qa_key = key::load_qa_signing_key(paths->config.qa_signing_key_path);
  // Any failure to load the key ends the command before anything is printed.
  if (!qa_key) return run_error(invocation, qa_key.error());
  std::string hex = verify::public_key_hex(qa_key->public_key());
  if (options->has("json")) {
    fmt::print(invocation.out, "{{\"public_key\":\"{}\",\"signing_key_id\":\"{}\"}}\n", hex,
               qa_key->key_id());
  } else {
    fmt::print(invocation.out, "public_key: {}\nsigning_key_id: {}\n", hex, qa_key->key_id());
  }
  return 0;
}

}  // namespace telmir::ctl
