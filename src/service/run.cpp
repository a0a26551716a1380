/*
 * Owns one process's run: first_run_cycle builds a RunState step by step. The steps are the QA
 * signing key, the QA chain writer, the governance chain reader, the primed SPC state, an
 * environment snapshot that must pass the startup gate, and the decision verifier. Then come the
 * behavioural and element analyses and the readiness marker. take_in_new_records needs the writer,
 * reader, SPC state and verifier all set, so the verifier's creation comes before any intake. In
 * service mode, serve watches the input directories and runs loop_cycle on each file change or
 * heartbeat. After each successful cycle it reports the cycle's summary to the service manager.
 */
#include "service/run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "behavioral/behavioral.h"
#include "element/element.h"
#include "environment/environment.h"
#include "governance/chain_reader.h"
#include "governance/decision_verifier.h"
#include "governance/verification_queue.h"
#include "key/key.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/watcher.h"
#include "qa_chain/qa_chain.h"
#include "service/manager_notice.h"
#include "service/readiness.h"
#include "service/wake.h"
#include "spc/spc.h"

namespace telmir::service {
namespace {

// Everything the run mode owns for the life of the process.
struct RunState {
  // The two timers take the configured intervals and the given clock. The optional members stay
  // empty until first_run_cycle fills them.
  RunState(const config::Config& c, const MonotonicClock& clock)
      : config(c),
        behavioural_timer(c.behavioral_interval, clock),
        element_timer(c.element_interval, clock) {}

  // Held by value; serve keeps pointers to its paths, which stay valid as long as this state does.
  config::Config config;
  std::optional<qa::QaChainWriter> writer;
  std::optional<governance::ChainReader> reader;
  std::optional<spc::SpcState> spc;
  std::optional<governance::DecisionVerifier> verifier;
  element::ElementSummary elements;
  IntervalTimer behavioural_timer;
  IntervalTimer element_timer;
  // The snapshot the loop's first fingerprint comes from.
  environment::EnvironmentSnapshot reference_snapshot;
  // For the service manager's status line.
  std::uint64_t decisions_verified = 0;
  // loop_cycle sets the health and conditions; serve adds the verified count and finish time after
  // each successful cycle.
  CycleSummary last_cycle;
};

Result<void> append_snapshot(qa::QaChainWriter& writer,
                             const environment::EnvironmentSnapshot& snapshot) {
  auto appended = qa::append_environmental_snapshot(
      writer, snapshot.policy_rules_hash, snapshot.capability_registry_hash,
      environment::checks_object(snapshot.checks), snapshot.active_conditions, snapshot.overall);
  if (!appended) return fail(appended.error());
  return {};
}

// Read, queue, verify: the intake every cycle starts with.
Result<void> take_in_new_records(RunState& st, std::vector<json::Record> fresh) {
  auto queued = governance::enqueue_decisions(st.verifier->queue(), std::move(fresh), *st.writer);
  if (!queued) return queued;
  const std::size_t waiting = st.verifier->queue().size();
  auto verified =
      governance::verify_queue(*st.verifier, st.reader->chain_history(), *st.spc, *st.writer);
  // Counts the records that left the queue during verify_queue, e.g. 5 waiting and 2 left gives 3.
  // This is added even when verify_queue then returns an error.
  st.decisions_verified += waiting - st.verifier->queue().size();
  return verified;
}

Result<void> run_behavioural(RunState& st) {
  auto ran = behavioral::run_behavioural_analysis(st.config, st.reader->chain_history().span(),
                                                  *st.writer);
  if (!ran) return fail(ran.error());
  // mark_finished is reached only when the analysis succeeded.
  st.behavioural_timer.mark_finished();
  return {};
}

Result<void> run_elements(RunState& st) {
  auto summary = element::verify_elements(st.config, st.reader->chain_history().span(), *st.writer);
  if (!summary) return fail(summary.error());
  st.elements = std::move(*summary);
  st.element_timer.mark_finished();
  return {};
}

// The raised conditions first, then the critical element conditions, each once.
std::vector<std::string> conditions_to_merge(const RunState& st) {
  return environment::union_conditions(governance::raised_conditions(*st.verifier),
                                       element::critical_conditions(st.elements));
}

Result<std::unique_ptr<RunState>> first_run_cycle(const config::Config& config,
                                                  const MonotonicClock& clock,
                                                  const WarningSink& warn) {
  auto st = std::make_unique<RunState>(config, clock);

  std::vector<std::string> warnings;
  auto qa_key = key::ensure_qa_signing_key(config.qa_signing_key_path, warnings);
  // Warnings are passed on before the key's error is checked, so they reach the operator even when
  // key setup fails.
  for (const std::string& line : warnings) warn(line);
  if (!qa_key) return fail(qa_key.error());

  auto writer = qa::open_qa_chain(config.qa_chain_path, *qa_key);
  if (!writer) return fail(writer.error());
  st->writer.emplace(std::move(*writer));

  // Set before anything is appended to the QA chain in this cycle.
  st->writer->set_build_info(config.binary_sha256, config.toolchain_version);

  st->reader.emplace(config.decision_chain_path);
  auto fresh = st->reader->read_new_records();
  if (!fresh) return fail(fresh.error());

  st->spc.emplace(spc::load_spc_state(config.spc_baseline_path, config.spc_min_decisions));
  // Primed from the whole chain history read so far, before any of its decisions is verified.
  auto primed = spc::prime_spc(*st->spc, st->reader->chain_history().span());
  if (!primed) return fail(primed.error());

  auto snapshot = environment::take_snapshot(config);

  auto reasons = environment::startup_gate_reasons(snapshot);
  if (!reasons.empty()) {
    // A failed gate ends the cycle before any snapshot is appended; the reasons are joined with ";
    // ".
    return fail(fmt::format("telmir startup gate failed: {}", fmt::join(reasons, "; ")));
  }

  if (auto ok = append_snapshot(*st->writer, snapshot); !ok) return fail(ok.error());
  st->reference_snapshot = std::move(snapshot);

  // Created only after the first snapshot is on the QA chain.
  st->verifier.emplace(config);
  if (auto ok = take_in_new_records(*st, std::move(*fresh)); !ok) return fail(ok.error());

  const auto& raised = governance::raised_conditions(*st->verifier);
  if (!raised.empty()) {
    // A fresh snapshot with the raised conditions merged in is appended and replaces the
    // reference. The loop's first comparison therefore already includes these conditions.
    auto merged = environment::merge_conditions(environment::take_snapshot(config), raised);
    if (auto ok = append_snapshot(*st->writer, merged); !ok) return fail(ok.error());
    st->reference_snapshot = std::move(merged);
  }

  if (auto ok = run_behavioural(*st); !ok) return fail(ok.error());

  if (auto ok = run_elements(*st); !ok) return fail(ok.error());

  // Not the reference snapshot: the first event cycle compares against a snapshot without these, so
  // the conditions reach the chain again from the loop.
  if (!element::critical_conditions(st->elements).empty()) {
    auto merged =
        environment::merge_conditions(environment::take_snapshot(config), conditions_to_merge(*st));
    if (auto ok = append_snapshot(*st->writer, merged); !ok) return fail(ok.error());
  }

  // Written last, so the marker exists only when every earlier step succeeded. run_once then
  // discards the state.
  if (auto ok = write_readiness_marker(config); !ok) return fail(ok.error());
  return st;
}

// One loop cycle. `remembered` is the fingerprint of the last snapshot counted as recorded.
Result<void> loop_cycle(RunState& st, bool heartbeat, std::string& remembered) {
  auto fresh = st.reader->read_new_records();
  if (!fresh) return fail(fresh.error());
  if (auto ok = take_in_new_records(st, std::move(*fresh)); !ok) return ok;

  if (st.behavioural_timer.due()) {
    if (auto ok = run_behavioural(st); !ok) return ok;
  }
  if (st.element_timer.due()) {
    if (auto ok = run_elements(st); !ok) return ok;
  }

  auto snapshot =
      environment::merge_conditions(environment::take_snapshot(st.config), conditions_to_merge(st));
  std::string fingerprint = environment::snapshot_fingerprint(snapshot);
  st.last_cycle.overall = snapshot.overall;
  st.last_cycle.active_conditions = snapshot.active_conditions;
  if (heartbeat) {
    remembered = std::move(fingerprint);
    // A heartbeat appends even an unchanged snapshot.
    return append_snapshot(*st.writer, snapshot);
  }
  if (fingerprint == remembered) return {};
  if (auto ok = append_snapshot(*st.writer, snapshot); !ok) return ok;
  // On a change the fingerprint is remembered only after the append succeeded.
  remembered = std::move(fingerprint);
  return {};
}

struct WatchedInput {
  const std::string* path;
  // Passed through fmt::runtime because the template is chosen at run time.
  const char* failure;  // template: directory, watcher's error text
};

std::string serve(RunState& st, const ManagerNotice& notice) {
  auto [sender, notifications] = platform::make_channel<platform::WatchNotification>();
  // The handler holds the only sender: when the watcher's thread ends, the loop hears of it.
  auto watcher = platform::create_file_watcher(
      [tx = std::move(sender)](platform::WatchNotification n) mutable {
        tx.send(std::move(n));  // fails only once the loop is gone
      });
  if (!watcher) return fmt::format("failed to create file watcher: {}", watcher.error());

  const WatchedInput inputs[] = {
      {&st.config.policy_rules_path, "failed to watch policy directory {}: {}"},
      {&st.config.capability_registry_path, "failed to watch capability directory {}: {}"},
      {&st.config.decision_chain_path, "failed to watch governance chain directory {}: {}"},
  };
  for (const WatchedInput& in : inputs) {
    std::string dir = platform::parent_path(*in.path);
    // A path with no parent directory is not watched.
    if (dir.empty()) continue;
    if (auto ok = (*watcher)->watch(dir); !ok) {
      return fmt::format(fmt::runtime(in.failure), dir, ok.error());
    }
  }

  // The first change-driven cycle appends only if its snapshot differs from the reference one.
  std::string remembered = environment::snapshot_fingerprint(st.reference_snapshot);
  for (;;) {
    Wake wake = wait_for_wake(notifications,
                              heartbeat_deadline(platform::monotonic_now(), st.config.heartbeat));
    // Disconnection means the watcher dropped the only sender, so no further change can arrive and
    // the service ends.
    if (wake.reason == WakeReason::kDisconnected) return "file watcher disconnected";
    auto ok = loop_cycle(st, wake.reason == WakeReason::kHeartbeat, remembered);
    if (!ok) return ok.error();
    st.last_cycle.decisions_verified = st.decisions_verified;
    st.last_cycle.finished_utc = platform::utc_now_rfc3339_ms();
    // The manager hears of a cycle only after it succeeded.
    notice.cycle_done(st.last_cycle);
  }
}

}  // namespace

Result<void> run_once(const config::Config& config, const WarningSink& warn) {
  auto st = first_run_cycle(config, system_monotonic_clock(), warn);
  if (!st) return fail(st.error());
  return {};
}

std::string run_service(const config::Config& config, const WarningSink& warn) {
  return run_service(config, system_monotonic_clock(), warn);
}

std::string run_service(const config::Config& config, const MonotonicClock& clock,
                        const WarningSink& warn) {
  ManagerNotice notice(platform::ServiceNotifier::from_environment());
  auto st = first_run_cycle(config, clock, warn);
  if (!st) return st.error();
  // Readiness goes to the manager only after the first run cycle, including the readiness marker,
  // succeeded.
  notice.ready(config.heartbeat);
  return serve(**st, notice);
}

}  // namespace telmir::service
