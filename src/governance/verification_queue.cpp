/*
 * Holds decision records awaiting verification in a bounded first-in, first-out queue and fills it
 * from batches of newly read records. Null records and non-decisions are skipped without a trace.
 * A decision that meets a full queue is not kept; instead it leaves two QA chain entries: a
 * backlog warning with the queue's size and capacity, and a verification-skipped entry naming the
 * record's hash.
 */
#include "governance/verification_queue.h"

#include "governance/records/records.h"
#include "qa_chain/qa_chain.h"

namespace telmir::governance {

VerificationQueue::VerificationQueue(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity) {}

bool VerificationQueue::push(json::Record record) {
  if (full()) return false;
  records_.push_back(std::move(record));
  return true;
}

std::optional<json::Record> VerificationQueue::pop() {
  if (records_.empty()) return std::nullopt;
  json::Record r = std::move(records_.front());
  records_.pop_front();
  return r;
}

Result<void> enqueue_decisions(VerificationQueue& queue, std::vector<json::Record> new_records,
                               qa::QaChainWriter& writer) {
  for (json::Record& record : new_records) {
    if (!record || !is_decision_record(record->root())) continue;
    // The view points into the record's document, which this loop still holds whenever the view is
    // used, because the record moves only into a queue that was not full.
    const std::string_view hash = record_hash_text(record->root()).value_or("unknown");
    // The record moves into the queue: the list is this call's own.
    if (!queue.full() && queue.push(std::move(record))) continue;
    auto warned = qa::append_backlog_warning(writer, queue.size(), queue.capacity());
    // The first failed QA append ends the call, and later records in the batch are neither queued
    // nor reported.
    if (!warned) return fail(warned.error());
    auto skipped = qa::append_verification_skipped(writer, hash, kQueueOverflowReason);
    if (!skipped) return fail(skipped.error());
  }
  return {};
}

}  // namespace telmir::governance
