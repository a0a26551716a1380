"""The launchd property list parses and keeps the service alive with its settings and logs."""
import plistlib
import sys

with open(sys.argv[1], "rb") as f:
    plist = plistlib.load(f)

problems = []
def expect(cond, what):
    if not cond:
        problems.append(what)

expect(plist.get("Label") == "org.orvante.telmir", "Label")
args = plist.get("ProgramArguments", [])
expect(len(args) == 1 and args[0].endswith("/telmir"), "ProgramArguments runs telmir in service mode")
expect(plist.get("RunAtLoad") is True, "RunAtLoad is true")
expect(plist.get("KeepAlive") is True, "KeepAlive is true")
env = plist.get("EnvironmentVariables", {})
expect(isinstance(env, dict) and all(isinstance(v, str) for v in env.values()),
       "EnvironmentVariables maps names to strings")
for name in ("ORVANTE_REPO_ROOT", "ORVANTE_RUNTIME_DIR", "ORVANTE_QA_CHAIN_PATH",
             "ORVANTE_TELMIR_HEARTBEAT_SECONDS"):
    expect(name in env, f"EnvironmentVariables sets {name}")
for key in ("StandardOutPath", "StandardErrorPath"):
    expect(isinstance(plist.get(key), str) and plist[key].startswith("/"), f"{key} is absolute")

for p in problems:
    print(f"{sys.argv[1]}: {p}", file=sys.stderr)
sys.exit(1 if problems else 0)
