// The chain events specification: a YAML document whose top-level `elements` sequence names,
// per event type, the fields its records must contain. Anything that does not fit counts as no
// event types; the run goes on without them.
//
// libyaml turns the text into events; the document is built here as a graph of nodes (an alias
// is an edge to its anchored node, never a copy), so building it costs time and memory in
// proportion to the text. Everything YAML refuses makes the whole file count as no event types:
// characters outside the printable set, a byte-order mark inside the document, more or fewer
// than one document, an alias without its anchor and, in any mapping, two keys with equal
// values.

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "element/element.h"
#include "platform/text.h"

namespace telmir::element {
namespace {

// ---- Characters -----------------------------------------------------------------------------

// YAML's printable set: tab, line feed, carriage return, the visible ASCII characters, NEL and
// everything from U+00A0 up except surrogates, U+FFFE and U+FFFF.
bool is_printable(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
         (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Well-formed UTF-8 of printable characters only, with a byte-order mark at most as the very
// first character.
bool is_printable_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t length = platform::decode_utf8(text, i, c);
    if (length == 0 || !is_printable(c)) return false;
    if (c == 0xFEFF && i != 0) return false;
    i += length;
  }
  return true;
}

// ---- Plain scalars --------------------------------------------------------------------------

bool all_of(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr std::string_view kDigits = "0123456789";

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  std::size_t exponent = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, exponent);
  if (exponent != std::string_view::npos) {
    std::string_view e = s.substr(exponent + 1);
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
    if (!all_of(e, kDigits)) return false;
  }
  std::size_t dot = mantissa.find('.');
  if (dot == std::string_view::npos) return all_of(mantissa, kDigits);
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view fraction = mantissa.substr(dot + 1);
  if (whole.empty()) return all_of(fraction, kDigits);
  return all_of(whole, kDigits) && (fraction.empty() || all_of(fraction, kDigits));
}

enum class Kind : std::uint8_t { kString, kNull, kBool, kInt, kFloat, kSequence, kMapping };

// A scalar's kind and a text that is equal for two scalars exactly when their values are.
struct Resolved {
  Kind kind;
  std::string canonical;
};

// Integers up to this many bits are compared by value whatever their base; from 2^1024 up (as
// far as a double reaches) by their digits within one base.
constexpr std::size_t kExactIntegerBits = 1024;

unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

std::string integer_canonical(bool negative, std::string_view digits, unsigned base) {
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) return "0";  // -0 is 0
  std::string sign = negative ? "-" : "";
  // More digits than these (without leading zeros) are always 2^1024 or more: 16^256 = 2^1024,
  // 8^342 > 2^1024, 10^309 > 2^1024.
  const std::size_t reach = base == 16 ? 256 : base == 8 ? 342 : 309;
  const char base_letter = base == 16 ? 'x' : base == 8 ? 'o' : 'd';
  if (digits.size() > reach) return sign + base_letter + std::string(digits);
  std::vector<std::uint32_t> limbs;  // least significant first
  for (char c : digits) {
    std::uint64_t carry = digit_value(c);
    for (std::uint32_t& limb : limbs) {
      const std::uint64_t v = std::uint64_t{limb} * base + carry;
      limb = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
    if (carry != 0) limbs.push_back(static_cast<std::uint32_t>(carry));
  }
  if (limbs.size() * 32 > kExactIntegerBits) {
    return sign + base_letter + std::string(digits);
  }
  std::string hex;
  constexpr std::string_view kHex = "0123456789abcdef";
  for (auto limb = limbs.rbegin(); limb != limbs.rend(); ++limb) {
    for (int shift = 28; shift >= 0; shift -= 4) hex += kHex[(*limb >> shift) & 0xFu];
  }
  hex.erase(0, hex.find_first_not_of('0'));
  return sign + hex;
}

std::string float_canonical(std::string_view text) {
  // The text is a core-schema float, which strtod reads whole in the C locale.
  double value = std::strtod(std::string(text).c_str(), nullptr);
  if (value == 0) value = 0;  // -0.0 is 0.0
  char out[32];
  auto [end, ec] = std::to_chars(out, out + sizeof out, value);
  return ec == std::errc{} ? std::string(out, end) : std::string(text);
}

// What the YAML 1.2 core schema makes of a plain scalar.
Resolved resolve_plain(std::string_view s) {
  for (std::string_view word : {"", "~", "null", "Null", "NULL"}) {
    if (s == word) return {Kind::kNull, ""};
  }
  for (std::string_view word : {"true", "True", "TRUE"}) {
    if (s == word) return {Kind::kBool, "true"};
  }
  for (std::string_view word : {"false", "False", "FALSE"}) {
    if (s == word) return {Kind::kBool, "false"};
  }
  for (std::string_view word : {".nan", ".NaN", ".NAN"}) {
    if (s == word) return {Kind::kFloat, "nan"};
  }
  const bool negative = !s.empty() && s[0] == '-';
  std::string_view unsigned_part = s;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) unsigned_part.remove_prefix(1);
  for (std::string_view inf : {".inf", ".Inf", ".INF"}) {
    if (unsigned_part == inf) return {Kind::kFloat, negative ? "-inf" : "inf"};
  }
  if (all_of(unsigned_part, kDigits)) {
    return {Kind::kInt, integer_canonical(negative, unsigned_part, 10)};
  }
  if (s.starts_with("0o") && all_of(s.substr(2), "01234567")) {
    return {Kind::kInt, integer_canonical(false, s.substr(2), 8)};
  }
  if (s.starts_with("0x") && all_of(s.substr(2), "0123456789abcdefABCDEF")) {
    return {Kind::kInt, integer_canonical(false, s.substr(2), 16)};
  }
  if (is_core_float(s)) return {Kind::kFloat, float_canonical(s)};
  return {Kind::kString, std::string(s)};
}

// ---- The document as a graph ----------------------------------------------------------------

using NodeId = std::uint32_t;
constexpr NodeId kPending = 0xFFFFFFFFu;  // a collection whose end has not been read yet

struct Node {
  Kind kind = Kind::kNull;
  std::string text;                // a scalar's text
  std::vector<NodeId> children;    // a sequence's items; a mapping's keys and values in turn
  std::uint32_t value = kPending;  // equal for two nodes exactly when their values are equal
};

struct Document {
  std::vector<Node> nodes;
  NodeId root = 0;
};

// More nesting than this is refused: no chain events specification needs it, and the parser's
// work per token grows with the depth of flow collections.
constexpr std::size_t kMaxDepth = 64;

// Builds the document from the parser's node events.
class DocumentBuilder {
 public:
  // False when the event makes the document invalid.
  bool add(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_SCALAR_EVENT:
        return add_scalar(event);
      case YAML_SEQUENCE_START_EVENT:
        return open(Kind::kSequence, event.data.sequence_start.anchor);
      case YAML_MAPPING_START_EVENT:
        return open(Kind::kMapping, event.data.mapping_start.anchor);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return close();
      case YAML_ALIAS_EVENT:
        return add_alias(event);
      default:
        return true;
    }
  }

  std::optional<Document> finish() && {
    if (!has_root_ || !open_.empty()) return std::nullopt;
    return std::move(document_);
  }

 private:
  bool add_scalar(const yaml_event_t& event) {
    const auto& scalar = event.data.scalar;
    std::string text(reinterpret_cast<const char*>(scalar.value), scalar.length);
    // Tags are ignored: a quoted or block scalar, or one tagged with the bare "!", is a string;
    // a plain one is what the core schema makes of its text.
    const bool plain = scalar.style == YAML_PLAIN_SCALAR_STYLE &&
                       !(scalar.tag != nullptr &&
                         std::string_view(reinterpret_cast<const char*>(scalar.tag)) == "!");
    Resolved resolved = plain ? resolve_plain(text) : Resolved{Kind::kString, text};
    Node node;
    node.kind = resolved.kind;
    node.text = std::move(text);
    auto [it, inserted] = scalar_values_.try_emplace(
        std::make_pair(resolved.kind, std::move(resolved.canonical)), next_value_);
    if (inserted) ++next_value_;
    node.value = it->second;
    return place(push(std::move(node)), scalar.anchor);
  }

  bool open(Kind kind, const yaml_char_t* anchor) {
    if (open_.size() >= kMaxDepth) return false;
    Node node;
    node.kind = kind;
    const NodeId id = push(std::move(node));
    if (!place(id, anchor)) return false;
    open_.push_back(id);
    return true;
  }

  bool close() {
    if (open_.empty()) return false;
    const NodeId id = open_.back();
    open_.pop_back();
    Node& node = document_.nodes[id];
    std::vector<std::uint32_t> shape{static_cast<std::uint32_t>(node.kind)};
    if (node.kind == Kind::kSequence) {
      for (NodeId child : node.children) shape.push_back(document_.nodes[child].value);
    } else {
      if (node.children.size() % 2 != 0) return false;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> members;
      for (std::size_t i = 0; i < node.children.size(); i += 2) {
        members.emplace_back(document_.nodes[node.children[i]].value,
                             document_.nodes[node.children[i + 1]].value);
      }
      std::sort(members.begin(), members.end());
      for (std::size_t i = 1; i < members.size(); ++i) {
        if (members[i].first == members[i - 1].first) return false;  // a repeated key
      }
      for (const auto& [key, value] : members) {
        shape.push_back(key);
        shape.push_back(value);
      }
    }
    auto [it, inserted] = collection_values_.try_emplace(std::move(shape), next_value_);
    if (inserted) ++next_value_;
    node.value = it->second;
    return true;
  }

  bool add_alias(const yaml_event_t& event) {
    auto it = anchors_.find(reinterpret_cast<const char*>(event.data.alias.anchor));
    // An alias inside its own anchored collection would make the document infinite.
    if (it == anchors_.end() || document_.nodes[it->second].value == kPending) return false;
    return place(it->second, nullptr);
  }

  NodeId push(Node node) {
    document_.nodes.push_back(std::move(node));
    return static_cast<NodeId>(document_.nodes.size() - 1);
  }

  // Puts the node into the open collection (or makes it the root) and records its anchor; a
  // later anchor of the same name hides the earlier one.
  bool place(NodeId id, const yaml_char_t* anchor) {
    if (anchor != nullptr) anchors_[reinterpret_cast<const char*>(anchor)] = id;
    if (!open_.empty()) {
      document_.nodes[open_.back()].children.push_back(id);
      return true;
    }
    if (has_root_) return false;
    has_root_ = true;
    document_.root = id;
    return true;
  }

  Document document_;
  std::vector<NodeId> open_;
  bool has_root_ = false;
  std::unordered_map<std::string, NodeId> anchors_;
  std::map<std::pair<Kind, std::string>, std::uint32_t> scalar_values_;
  std::map<std::vector<std::uint32_t>, std::uint32_t> collection_values_;
  std::uint32_t next_value_ = 0;
};

// The single document of a YAML stream; nothing when the text is not exactly one valid
// document.
std::optional<Document> load_single_document(std::string_view text) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return std::nullopt;
  struct ParserGuard {
    yaml_parser_t* p;
    ~ParserGuard() { yaml_parser_delete(p); }
  } parser_guard{&parser};
  static constexpr unsigned char kNothing[1] = {0};
  yaml_parser_set_input_string(
      &parser, text.empty() ? kNothing : reinterpret_cast<const unsigned char*>(text.data()),
      text.size());
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);

  DocumentBuilder builder;
  int documents = 0;
  for (;;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) return std::nullopt;
    struct EventGuard {
      yaml_event_t* e;
      ~EventGuard() { yaml_event_delete(e); }
    } event_guard{&event};
    switch (event.type) {
      case YAML_STREAM_END_EVENT:
        if (documents != 1) return std::nullopt;
        return std::move(builder).finish();
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) return std::nullopt;
        break;
      default:
        if (!builder.add(event)) return std::nullopt;
        break;
    }
  }
}

// ---- Reading the chain events specification ---------------------------------------------------

// Walks the document for the chain events specification. Through aliases one node can be
// reached many times; a document that makes the walk visit more than twice its nodes (which no
// document without aliases does) plus this allowance counts as one without event types, so a
// small file cannot expand into a large one.
constexpr std::size_t kAliasAllowance = std::size_t{1} << 16;

class SpecReader {
 public:
  explicit SpecReader(const Document& document)
      : document_(document), budget_(2 * document.nodes.size() + kAliasAllowance) {}

  ChainEventsSpec read() {
    const Node& root = node(document_.root);
    if (root.kind != Kind::kMapping) return {};
    const Node* elements = member(root, "elements");
    if (elements == nullptr || elements->kind != Kind::kSequence) return {};
    ChainEventsSpec spec;
    for (NodeId entry_id : elements->children) {
      const Node& entry = node(entry_id);
      if (entry.kind != Kind::kMapping) continue;
      const Node* event = member(entry, "event");
      if (event == nullptr || event->kind != Kind::kString) continue;
      std::set<std::string> required;
      const Node* fields = member(entry, "required");
      if (fields != nullptr && fields->kind == Kind::kSequence) {
        for (NodeId field_id : fields->children) {
          const Node& field = node(field_id);
          if (field.kind == Kind::kString) required.insert(field.text);
        }
      }
      if (exhausted_) return {};
      // A later entry for the same event replaces the earlier one.
      spec[event->text] = std::move(required);
    }
    if (exhausted_) return {};
    return spec;
  }

 private:
  const Node& node(NodeId id) {
    if (budget_ == 0) {
      exhausted_ = true;
      return kEmpty;
    }
    --budget_;
    return document_.nodes[id];
  }

  // The value of the member whose key is the string `key`; keys are unique.
  const Node* member(const Node& map, std::string_view key) {
    for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
      const Node& k = node(map.children[i]);
      if (k.kind == Kind::kString && k.text == key) return &node(map.children[i + 1]);
    }
    return nullptr;
  }

  static inline const Node kEmpty{};
  const Document& document_;
  std::size_t budget_;
  bool exhausted_ = false;
};

}  // namespace

ChainEventsSpec parse_chain_events_spec(std::string_view yaml_text) {
  if (!is_printable_utf8(yaml_text)) return {};
  std::optional<Document> document = load_single_document(yaml_text);
  if (!document) return {};
  return SpecReader(*document).read();
}

}  // namespace telmir::element
