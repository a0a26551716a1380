#pragma once

// Options shared by the telmirctl commands: a small parser over a table of options, the help
// text built from the same table, and the installation's paths, found exactly as telmir finds
// them (the configuration module) and then overridden by the path options given.

#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "ctl/commands.h"
#include "key/key.h"
#include "platform/result.h"

namespace telmir::ctl {

enum class Arity : unsigned char {
  kFlag,        // --quiet
  kValue,       // --jobs N (also --jobs=N); given twice, the last one counts
  kRepeatable,  // --governance-chain PATH, once per value, kept in order
};

struct OptionSpec {
  std::string_view name;  // without the leading dashes
  Arity arity = Arity::kFlag;
  std::string_view value_name;  // "PATH", "N"; empty for a flag
  std::string_view help;
};

class ParsedOptions {
 public:
  bool has(std::string_view name) const;
  // The last value given, or nothing.
  std::optional<std::string> value(std::string_view name) const;
  // Every value given, in order.
  std::vector<std::string> values(std::string_view name) const;
  const std::vector<std::string>& operands() const noexcept { return operands_; }
  bool help() const noexcept { return help_; }

 private:
  friend Result<ParsedOptions> parse_options(std::span<const OptionSpec>,
                                             std::span<const std::string_view>);
  std::map<std::string, std::vector<std::string>, std::less<>> given_;
  std::vector<std::string> operands_;
  bool help_ = false;
};

// Parses `args` against `specs` (`--help` and `-h` are always known). Words that do not begin
// with "--" are operands; "--" ends the options. Error: the usage message, one line.
Result<ParsedOptions> parse_options(std::span<const OptionSpec> specs,
                                    std::span<const std::string_view> args);

// The path options every command that reads the installation accepts.
std::span<const OptionSpec> path_options();

// The installation as a command sees it: telmir's configuration with the path options applied.
struct Paths {
  config::Config config;
  std::vector<std::string> governance_chains;  // segments, oldest first; the last is the live one
  std::optional<std::string> qa_public_key;    // hex digits or a file holding them
  std::optional<std::string> governance_public_key;  // the same for the governance key
};

// Loads the configuration from `env` (warnings to `warnings`) and applies the path options.
Result<Paths> resolve_paths(const ParsedOptions& options, const config::EnvSource& env,
                            std::FILE* warnings);

// Help text: the usage line, a description and the options of every table given.
void print_help(std::FILE* out, std::string_view usage, std::string_view description,
                std::initializer_list<std::span<const OptionSpec>> tables);

// A usage error: "telmirctl COMMAND: MESSAGE (see 'telmirctl help COMMAND')" on `err`; returns 2.
int usage_error(const Invocation& invocation, std::string_view message);
// Any other error that stops the command: "telmirctl COMMAND: MESSAGE" on `err`; returns 2.
int run_error(const Invocation& invocation, std::string_view message);

// A public key given as 64 hexadecimal digits, or the path of a file holding them.
Result<key::PublicKey> load_public_key(std::string_view hex_or_path);

}  // namespace telmir::ctl
