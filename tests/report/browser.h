#pragma once

// Headless Chromium for the tests that look at a page as a person would: the flags a root user
// needs, a fresh profile, and no way out to the network (a proxy on a closed loopback port and
// no name resolution), so a page that tried to fetch anything would show it.

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace telmir::testing {

inline std::optional<std::string> chromium_binary() {
  if (const char* given = std::getenv("TELMIR_CHROMIUM")) return std::string(given);
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (std::system((std::string("test -x ") + candidate).c_str()) == 0)
      return std::string(candidate);
  }
  return std::nullopt;
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct BrowserRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs Chromium on `url` with `extra` flags (--dump-dom, --screenshot=...), bounded in time.
inline BrowserRun run_chromium(const std::string& binary, const std::string& url,
                               const std::vector<std::string>& extra) {
  TempDir profile("telmir-chromium");
  std::vector<std::string> args = {
      binary,
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--user-data-dir=" + profile.path() + "/profile",
      "--proxy-server=127.0.0.1:9",
      "--proxy-bypass-list=<-loopback>",
      "--host-resolver-rules=MAP * ~NOTFOUND",
  };
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  std::string command = "timeout 120";
  for (const auto& a : args) command += " " + shell_quote(a);
  const std::string out = profile.path() + "/stdout";
  const std::string err = profile.path() + "/stderr";
  command += " >" + shell_quote(out) + " 2>" + shell_quote(err) + " </dev/null";
  BrowserRun run;
  const int raw = std::system(command.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = read_text(out);
  run.err = read_text(err);
  return run;
}

}  // namespace telmir::testing
