#include "canonical/canonical.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "json/number.h"

namespace telmir::canonical {

namespace {

// Per byte: 0 copies it, otherwise the letter after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();
constexpr char kHex[] = "0123456789abcdef";

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// True when any of the eight bytes needs an escape (below 0x20, '"' or '\\').
bool word_needs_escape(std::uint64_t w) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  const std::uint64_t quote = (q - kOnes) & ~q & kHigh;
  const std::uint64_t backslash = (b - kOnes) & ~b & kHigh;
  return (below_space | quote | backslash) != 0;
}

// The number of leading bytes that need no escape.
std::size_t plain_prefix(std::string_view s) noexcept {
  const char* p = s.data();
  const char* end = p + s.size();
  // Most text needs no escape: skip it eight bytes at a time.
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if (word_needs_escape(w)) break;
    p += 8;
  }
  while (p != end && kEscape[static_cast<unsigned char>(*p)] == 0) ++p;
  return static_cast<std::size_t>(p - s.data());
}

// True when the digit string (no sign, no leading zeros) is at most `limit` as a number.
bool digits_at_most(std::string_view digits, std::string_view limit) noexcept {
  if (digits.size() != limit.size()) return digits.size() < limit.size();
  return digits <= limit;
}

// The first eight bytes of a key as a big-endian number, shorter keys padded with zero bytes.
// When two keys' prefixes differ, they order the keys as their bytes do (a zero byte is the
// smallest, so a padded key sorts as the shorter one); only equal prefixes need the keys.
std::uint64_t key_prefix(std::string_view key) noexcept {
  std::uint64_t v = 0;
  if (key.size() >= 8) {
    std::memcpy(&v, key.data(), 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }
  // Byte by byte in registers: bytes stored and then loaded as one word would stall the load.
  for (std::size_t i = 0; i < 8; ++i) {
    v = (v << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
  }
  return v;
}

// One member of an object being written: its key's prefix and its index in the object.
struct SortEntry {
  std::uint64_t prefix;
  std::uint32_t index;
};

// Text goes into a scratch buffer through a bare cursor: each piece first makes sure of the
// room it needs, so writing a byte is a store. The buffer is kept per thread at its largest
// size (never filled with zeros again) and its text is appended to the caller's string at the
// end.
class Sink {
 public:
  explicit Sink(std::string& buffer)
      : buffer_(buffer), p_(buffer.data()), end_(buffer.data() + buffer.size()) {}

  void ensure(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
  }
  void put(char c) noexcept { *p_++ = c; }
  void put(std::string_view s) noexcept {
    // Most pieces are keys and short values: copied with a few fixed-size moves (two of them
    // overlapping) instead of a call.
    const std::size_t n = s.size();
    const char* from = s.data();
    if (n >= 8 && n <= 16) {
      copy_fixed<8>(from, n);
    } else if (n >= 4 && n < 8) {
      copy_fixed<4>(from, n);
    } else if (n < 4) {
      for (std::size_t i = 0; i < n; ++i) p_[i] = from[i];
    } else {
      std::memcpy(p_, from, n);
    }
    p_ += n;
  }
  std::size_t size() const noexcept { return static_cast<std::size_t>(p_ - buffer_.data()); }
  std::string_view text() const noexcept { return {buffer_.data(), size()}; }

  // A string with its quotes and escapes.
  void string(std::string_view s) {
    const std::size_t plain = plain_prefix(s);
    if (plain == s.size()) {
      ensure(s.size() + 2);
      put('"');
      put(s);
      put('"');
      return;
    }
    // Six bytes at most for each byte after the plain part.
    ensure(2 + plain + 6 * (s.size() - plain));
    put('"');
    put(s.substr(0, plain));
    for (std::size_t i = plain; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      const char e = kEscape[c];
      if (e == 0) {
        put(s[i]);
      } else if (e == 'u') {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(std::string_view(esc, sizeof esc));
      } else {
        put('\\');
        put(e);
      }
    }
    put('"');
  }

  bool number(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    std::string_view digits = text.substr(negative ? 1 : 0);
    const bool integer = !digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit);
    ensure(text.size() + 1);
    if (integer) {
      const std::size_t first = digits.find_first_not_of('0');
      if (first == std::string_view::npos) {  // 0, -0
        put('0');
        return true;
      }
      digits.remove_prefix(first);
      const bool fits = negative ? digits_at_most(digits, "9223372036854775808")
                                 : digits_at_most(digits, "18446744073709551615");
      if (!fits) {
        // Beyond both 64-bit ranges: the text as it stands.
        put(text);
        return true;
      }
      if (negative) put('-');
      put(digits);
      return true;
    }
    // Never write something that is not a JSON number.
    const std::optional<double> value = json::parse_double(text);
    if (!value || !std::isfinite(*value)) return false;
    const std::string formatted = json::format_double(*value);
    ensure(formatted.size());
    put(formatted);
    return true;
  }

 private:
  void grow(std::size_t n) {
    const std::size_t used = size();
    buffer_.resize(std::max(2 * buffer_.size(), used + n + 1024));
    p_ = buffer_.data() + used;
    end_ = buffer_.data() + buffer_.size();
  }

  // The first and the last W bytes of n (W <= n <= 2W), which together cover all of them.
  template <std::size_t W>
  void copy_fixed(const char* from, std::size_t n) noexcept {
    char head[W];
    char tail[W];
    std::memcpy(head, from, W);
    std::memcpy(tail, from + n - W, W);
    std::memcpy(p_, head, W);
    std::memcpy(p_ + n - W, tail, W);
  }

  std::string& buffer_;
  char* p_;
  char* end_;
};

// The writer reads read values (`json::Value`) and built values (`json::Node`) alike, through
// these two views.
struct ValueView {
  using Member = json::Member;
  static json::Kind kind(const json::Value& v) noexcept { return v.kind(); }
  static bool as_bool(const json::Value& v) noexcept { return v.as_bool(); }
  static std::string_view number(const json::Value& v) noexcept { return v.number_text(); }
  static std::string_view string(const json::Value& v) noexcept { return v.as_string(); }
  static std::span<const json::Value> items(const json::Value& v) noexcept { return v.items(); }
  static std::span<const Member> members(const json::Value& v) noexcept { return v.members(); }
  static std::string_view key(const Member& m) noexcept { return m.key; }
  static const json::Value& value(const Member& m) noexcept { return m.value; }
};

struct NodeView {
  using Member = json::Node::Members::value_type;
  static json::Kind kind(const json::Node& v) noexcept { return v.kind(); }
  static bool as_bool(const json::Node& v) noexcept { return v.as_bool(); }
  static std::string_view number(const json::Node& v) noexcept { return v.text(); }
  static std::string_view string(const json::Node& v) noexcept { return v.text(); }
  static std::span<const json::Node> items(const json::Node& v) noexcept { return v.items(); }
  static std::span<const Member> members(const json::Node& v) noexcept { return v.members(); }
  static std::string_view key(const Member& m) noexcept { return m.first; }
  static const json::Node& value(const Member& m) noexcept { return m.second; }
};

template <class View, class V>
class Writer {
 public:
  using Member = typename View::Member;

  Writer(Sink& out, std::vector<SortEntry>& order, std::span<ValuePosition> positions)
      : out_(out), order_(order), positions_(positions) {}

  bool write(const V& v) {
    switch (View::kind(v)) {
      case json::Kind::kNull:
        out_.ensure(4);
        out_.put("null");
        return true;
      case json::Kind::kBool:
        out_.ensure(5);
        out_.put(View::as_bool(v) ? std::string_view("true") : std::string_view("false"));
        return true;
      case json::Kind::kNumber:
        return out_.number(View::number(v));
      case json::Kind::kString:
        out_.string(View::string(v));
        return true;
      case json::Kind::kArray:
        return write_array(View::items(v));
      case json::Kind::kObject:
        return write_object(View::members(v));
    }
    return true;
  }

 private:
  bool write_array(std::span<const V> items) {
    ++depth_;
    out_.ensure(1);
    out_.put('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) {
        out_.ensure(1);
        out_.put(',');
      }
      if (!write(items[i])) return false;
    }
    out_.ensure(1);
    out_.put(']');
    --depth_;
    return true;
  }

  bool write_member(const Member& m, bool first) {
    if (!first) {
      out_.ensure(1);
      out_.put(',');
    }
    out_.string(View::key(m));
    out_.ensure(1);
    out_.put(':');
    if (depth_ == 1 && !positions_.empty()) note_position(View::key(m));
    return write(View::value(m));
  }

  void note_position(std::string_view key) {
    for (ValuePosition& p : positions_) {
      if (p.key == key) p.at = out_.size();
    }
  }

  bool write_object(std::span<const Member> members) {
    ++depth_;
    out_.ensure(1);
    out_.put('{');
    // Member entries go on one scratch stack shared by all nesting levels; nested objects push
    // above this level's slice and pop back to it.
    const std::size_t base = order_.size();
    bool sorted = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const SortEntry e{key_prefix(View::key(members[i])), static_cast<std::uint32_t>(i)};
      if (i != 0 && sorted && !comes_before(order_.back(), e, members)) sorted = false;
      order_.push_back(e);
    }
    const auto slice = order_.begin() + static_cast<std::ptrdiff_t>(base);
    // Records written in canonical form come back sorted and need no sort. Equal keys (which
    // only a built value can have) stay in their order, so the last of them is the one
    // written: a repeated key keeps its last value.
    if (!sorted) {
      std::sort(slice, order_.end(), [&](const SortEntry& a, const SortEntry& b) {
        return comes_before(a, b, members);
      });
    }
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const Member& m = members[order_[base + i].index];
      if (i + 1 < members.size() && order_[base + i + 1].prefix == order_[base + i].prefix &&
          View::key(members[order_[base + i + 1].index]) == View::key(m)) {
        continue;
      }
      if (!write_member(m, first)) return false;
      first = false;
    }
    order_.resize(base);
    out_.ensure(1);
    out_.put('}');
    --depth_;
    return true;
  }

  // Key order, then position among equal keys.
  static bool comes_before(const SortEntry& a, const SortEntry& b,
                           std::span<const Member> members) noexcept {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const std::string_view ka = View::key(members[a.index]);
    const std::string_view kb = View::key(members[b.index]);
    if (ka.size() > 8 || kb.size() > 8) {
      const int c = ka.compare(kb);
      if (c != 0) return c < 0;
    } else if (ka.size() != kb.size()) {
      return ka.size() < kb.size();  // equal prefixes: one is the other padded with zero bytes
    }
    return a.index < b.index;
  }

  Sink& out_;
  std::vector<SortEntry>& order_;
  std::span<ValuePosition> positions_;
  int depth_ = 0;
};

template <class View, class V>
Result<void> append_with(const V& value, std::string& out, std::span<ValuePosition> positions) {
  // The scratch text and the sort stack are kept per thread, so rendering a record allocates
  // nothing once they have grown to the largest record.
  thread_local std::string buffer(4096, '\0');
  thread_local std::vector<SortEntry> order;
  order.clear();
  Sink sink(buffer);
  Writer<View, V> writer(sink, order, positions);
  if (!writer.write(value)) {
    for (ValuePosition& p : positions) p.at = std::string::npos;
    return fail(std::string(kUnsupportedNumber));
  }
  const std::size_t start = out.size();
  for (ValuePosition& p : positions) {
    if (p.at != std::string::npos) p.at += start;
  }
  out.append(sink.text());
  return {};
}

template <class View, class V>
Result<std::string> render_with(const V& value) {
  std::string out;
  Result<void> r = append_with<View>(value, out, {});
  if (!r) return fail(std::move(r.error()));
  return out;
}

}  // namespace

Result<void> append_canonical_json(const json::Value& value, std::string& out) {
  return append_with<ValueView>(value, out, {});
}

Result<void> append_canonical_json(const json::Node& node, std::string& out,
                                   std::span<ValuePosition> positions) {
  for (ValuePosition& p : positions) p.at = std::string::npos;
  return append_with<NodeView>(node, out, positions);
}

Result<std::string> canonical_json(const json::Value& value) {
  return render_with<ValueView>(value);
}

Result<std::string> canonical_json(const json::Node& node) { return render_with<NodeView>(node); }

namespace {

// OpenSSL's SHA-256 uses the processor's SHA instructions where it has them (several times
// faster than a portable implementation, and every record hash of every chain goes through
// here). The algorithm is fetched once; should that fail, libsodium computes the same digest.
const EVP_MD* fetched_sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

std::string sha256_digest(std::string_view bytes) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  unsigned int length = 0;
  // One digest context per thread, set up again for each digest (which allocates nothing).
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local const Context context;
  const EVP_MD* md = fetched_sha256();
  if (md == nullptr || context.ctx == nullptr ||
      EVP_DigestInit_ex2(context.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.ctx, hash, &length) != 1 || length != sizeof hash) {
    // SHA-256 needs no set-up, but libsodium asks to be initialised before any call.
    static const bool sodium_ready = sodium_init() >= 0;
    (void)sodium_ready;
    crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  std::string out = "sha256:";
  out.resize(7 + 2 * sizeof hash);
  for (std::size_t i = 0; i < sizeof hash; ++i) {
    out[7 + 2 * i] = kHex[hash[i] >> 4];
    out[8 + 2 * i] = kHex[hash[i] & 0xF];
  }
  return out;
}

}  // namespace telmir::canonical
