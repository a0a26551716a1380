// Shortening: a record of a type that carries outside text and would exceed the line limit has
// its longest own strings cut in half, one at a time, until its line fits.

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "canonical/canonical.h"
#include "qa_chain/internal.h"

namespace telmir::qa {
namespace {

constexpr std::string_view kEnvelopeKeys[] = {"event_type",       "sequence",    "timestamp_utc",
                                              "prev_record_hash", "record_hash", "signature",
                                              "signing_key_id"};

constexpr std::size_t kShortestShortened = 64;

std::vector<json::Node::Members::value_type*> sorted_members(json::Node& object) {
  std::vector<json::Node::Members::value_type*> members;
  members.reserve(object.members().size());
  for (auto& m : object.members()) members.push_back(&m);
  // std::string compares as unsigned bytes: canonical key order.
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return members;
}

void collect_strings(json::Node& node, std::vector<json::Node*>& out) {
  switch (node.kind()) {
    case json::Kind::kString:
      out.push_back(&node);
      break;
    case json::Kind::kArray:
      for (auto& item : node.items()) collect_strings(item, out);
      break;
    case json::Kind::kObject:
      for (auto* m : sorted_members(node)) collect_strings(m->second, out);
      break;
    default:
      break;
  }
}

// The longest string among the record's own field values (nested ones included), the first in
// canonical order among equals; nullptr when there is none.
json::Node* longest_own_string(json::Node& record) {
  std::vector<json::Node*> strings;
  for (auto* m : sorted_members(record)) {
    if (!is_envelope_key(m->first)) collect_strings(m->second, strings);
  }
  json::Node* best = nullptr;
  for (json::Node* s : strings) {
    if (best == nullptr || s->text().size() > best->text().size()) best = s;
  }
  return best;
}

// Keeps the first half (on a character boundary) and says how many bytes went.
std::string shortened(const std::string& text) {
  std::size_t keep = text.size() / 2;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{}\u2026[+{} bytes]", std::string_view(text).substr(0, keep),
                     text.size() - keep);
}

}  // namespace

bool is_envelope_key(std::string_view key) {
  return std::find(std::begin(kEnvelopeKeys), std::end(kEnvelopeKeys), key) !=
         std::end(kEnvelopeKeys);
}

// The envelope values in the record already have their final lengths, so each rendering
// measures the final line. When the longest string is too short to shorten, `append` refuses
// the record.
void shorten_to_fit(json::Node& record, std::size_t length) {
  while (length > kMaxLineBytes) {
    json::Node* longest = longest_own_string(record);
    if (longest == nullptr || longest->text().size() <= kShortestShortened) return;
    *longest = json::Node(shortened(longest->text()));
    auto line = canonical::canonical_json(record);
    if (!line) return;
    length = line->size();
  }
}

}  // namespace telmir::qa
