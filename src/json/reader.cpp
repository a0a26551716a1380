// The strict JSON reader. One `Reader` serves reading, counting and validating: whatever it
// does with what it reads, it accepts and refuses exactly the same texts with the same messages.

#include "json/reader.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>

#include "json/placed_build.h"
#include "json/reader_faults.h"
#include "json/scratch.h"
#include "json/text_scan.h"

namespace telmir::json {
namespace {

using detail::Buffer;
using detail::describe_fault;
using detail::Fault;
using detail::hex4;
using detail::is_digit;
using detail::is_ws;
using detail::kEscapes;
using detail::off_ptr;
using detail::put_utf8;
using detail::RepeatedKeys;
using detail::scan_plain;
using detail::Scratch;
using detail::utf8_sequence;

constexpr int kMaxDepth = 128;

// A reader that only checks the text.
struct Checking {
  static constexpr bool kBuild = false;
  static constexpr bool kCount = false;
};

// `Sink` is what the reader does with what it reads: nothing (Checking), count the elements of
// each container (Counter), or build the document (Scratch, PlacedBuild).
template <class Sink>
class Reader {
  static constexpr bool kBuild = Sink::kBuild;
  // Whether the sink hears of containers and their elements.
  static constexpr bool kTree = Sink::kBuild || Sink::kCount;

 public:
  Reader(std::string_view text, bool padded, Sink* s, FilePosition start = {}) noexcept
      : start_(start),
        begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        s_(s),
        padded_(padded) {}

  // Of a top-level object, only the members named in `keys` are built; any other value there,
  // and a top-level value that is not an object, is checked and read as null.
  void keep_only(std::span<const std::string_view> keys) noexcept {
    keep_ = keys;
    selecting_ = true;
  }

  bool document(Value& root) {
    if (static_cast<std::uint64_t>(end_ - begin_) > std::numeric_limits<std::uint32_t>::max()) {
      return error(begin_, Fault::kTooLarge);
    }
    skip_ws();
    if (p_ == end_) return error(p_, Fault::kEmpty);
    if (selecting_ && *p_ != '{') {
      check_value(0);
    } else {
      root = value(0);
    }
    if (failed_) return false;
    skip_ws();
    if (p_ != end_) return error(p_, Fault::kAfterValue);
    return true;
  }

  std::string message() const {
    std::uint64_t line = start_.line;
    const char* line_start = begin_;
    for (const char* q = begin_; q < error_at_; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    return fmt::format("{} at line {} column {} (byte {})", what(), line,
                       error_at_ - line_start + 1,
                       start_.byte + static_cast<std::uint64_t>(error_at_ - begin_));
  }

 private:
  template <class>
  friend class Reader;

  [[gnu::cold]] bool error(const char* at, Fault fault, std::uint32_t arg = 0) noexcept {
    failed_ = true;
    error_at_ = at;
    fault_ = fault;
    arg_ = arg;
    return false;
  }
  [[gnu::cold]] Value fail_at(const char* at, Fault fault) noexcept {
    error(at, fault);
    return Value();
  }

  std::string what() const { return describe_fault(fault_, error_at_, end_, arg_); }

  void skip_ws() noexcept {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }

  // A member or item: strings, the most common, without the call through `value`.
  [[gnu::always_inline]] Value element(int depth) {
    if (p_ != end_ && *p_ == '"') {
      const Str str = string();
      if constexpr (kBuild) return Value::make_string({off_ptr(str.off), str.len});
      return Value();
    }
    return value(depth);
  }

  // Values are returned in registers; a failure sets `failed_`.
  Value value(int depth) {
    if (p_ == end_) return fail_at(p_, Fault::kExpectedValue);
    switch (*p_) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"': {
        const Str str = string();
        if constexpr (kBuild) return Value::make_string({off_ptr(str.off), str.len});
        return Value();
      }
      case 't':
        return literal("true", Value::make_bool(true));
      case 'f':
        return literal("false", Value::make_bool(false));
      case 'n':
        return literal("null", Value());
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return number();
      default:
        return fail_at(p_, Fault::kExpectedValue);
    }
  }

  Value literal(std::string_view word, Value v) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return fail_at(p_, Fault::kLiteral);
    }
    p_ += word.size();
    return v;
  }

  Value number() {
    const char* start = p_;
    const char* p = p_;
    if (*p == '-') {
      ++p;
      if (p == end_ || !is_digit(*p)) return fail_at(p, Fault::kMinusDigits);
    }
    if (*p == '0') {
      ++p;
      if (p != end_ && is_digit(*p)) return fail_at(start, Fault::kLeadingZero);
    } else {
      while (p != end_ && is_digit(*p)) ++p;
    }
    if (p != end_ && *p == '.') {
      ++p;
      if (p == end_ || !is_digit(*p)) {
        return fail_at(p, Fault::kFractionDigits);
      }
      while (p != end_ && is_digit(*p)) ++p;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p != end_ && (*p == '+' || *p == '-')) ++p;
      if (p == end_ || !is_digit(*p)) return fail_at(p, Fault::kExponentDigits);
      while (p != end_ && is_digit(*p)) ++p;
    }
    p_ = p;
    if constexpr (kBuild) {
      const auto n = static_cast<std::size_t>(p - start);
      if (n == 1) return ValueAccess::digit(*start);
      auto& strings = s_->strings();
      char* dst = strings.reserve(n + 16);
#if defined(__SSE2__)
      // Most numbers are short: one 16-byte block, when that much can be read.
      if (n <= 16 && (padded_ || end_ - start >= 16)) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(start)));
      } else {
        std::memcpy(dst, start, n);
      }
#else
      std::memcpy(dst, start, n);
#endif
      const std::size_t off = strings.size();
      strings.commit(n);
      return Value::make_number({off_ptr(off), n});
    }
    return Value();
  }

  struct Str {
    std::size_t off;  // in the scratch strings
    std::size_t len;
  };

  // At the opening quote. The common string, plain up to its closing quote, is handled here;
  // escapes, non-ASCII bytes and faults go to `string_rest`. A failure sets `failed_`.
  [[gnu::always_inline]] Str string() {
    const char* p = p_ + 1;
    char* out = nullptr;
    if constexpr (kBuild) {
      // Decoded text is never longer than its source; the copy runs up to 16 bytes ahead.
      out = s_->strings().reserve(static_cast<std::size_t>(end_ - p) + 32);
    }
    char* const out_start = out;
    p = scan_plain<kBuild>(p, end_, padded_, out);
    if (p != end_ && *p == '"') [[likely]] {
      p_ = p + 1;
      return end_string(out_start, out);
    }
    return string_rest(p, out_start, out);
  }

  Str end_string(char* out_start, char* out) noexcept {
    if constexpr (kBuild) {
      const std::size_t off = s_->strings().size();
      const auto len = static_cast<std::size_t>(out - out_start);
      s_->strings().commit(len);
      return {off, len};
    }
    return {0, 0};
  }

  [[gnu::noinline]] Str string_rest(const char* p, char* out_start, char* out) {
    const char* open = p_;
    for (;;) {
      if (p == end_) {
        error(open, Fault::kUnterminated);
        return {0, 0};
      }
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        p_ = p + 1;
        return end_string(out_start, out);
      }
      if (c == '\\') {
        if (!escape(p, p, out)) return {0, 0};
      } else if (c < 0x20) {
        error(p, Fault::kControl);
        return {0, 0};
      } else {
        const std::size_t n = utf8_sequence(p, end_);
        if (n == 0) {
          error(p, Fault::kUtf8);
          return {0, 0};
        }
        if constexpr (kBuild) {
          for (std::size_t i = 0; i < n; ++i) *out++ = p[i];
        }
        p += n;
      }
      p = scan_plain<kBuild>(p, end_, padded_, out);
    }
  }

  // At the backslash `q`; leaves `p` after the escape.
  bool escape(const char* q, const char*& p, char*& out) {
    if (end_ - q < 2) return error(q, Fault::kUnterminated);
    const char e = q[1];
    if (e == 'u') return unicode_escape(q, p, out);
    const char decoded = kEscapes.decoded[static_cast<unsigned char>(e)];
    if (decoded == 0) return error(q, Fault::kEscape);
    if constexpr (kBuild) *out++ = decoded;
    p = q + 2;
    return true;
  }

  bool unicode_escape(const char* q, const char*& p, char*& out) {
    if (end_ - q < 6) return error(q, Fault::kFewerHex);
    const long cp = hex4(q + 2);
    if (cp < 0) return error(q, Fault::kNotHex);
    std::uint32_t code = static_cast<std::uint32_t>(cp);
    const char* after = q + 6;
    if (code >= 0xDC00 && code <= 0xDFFF) {
      return error(q, Fault::kLowSurrogate, code);
    }
    if (code >= 0xD800 && code <= 0xDBFF) {
      long low = -1;
      if (end_ - after >= 6 && after[0] == '\\' && after[1] == 'u') low = hex4(after + 2);
      if (low < 0xDC00 || low > 0xDFFF) {
        return error(q, Fault::kHighSurrogate, code);
      }
      code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
      after += 6;
    }
    if constexpr (kBuild) out = put_utf8(out, code);
    p = after;
    return true;
  }

  Value array(int depth) {
    if (depth >= kMaxDepth) return fail_at(p_, Fault::kDepth);
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      if constexpr (kBuild) return s_->empty_array();
      return Value();
    }
    std::size_t mark = 0;
    if constexpr (kTree) mark = s_->item_mark();
    for (;;) {
      const Value item = element(depth + 1);
      if (failed_) return Value();
      if constexpr (kTree) s_->push_item(item);
      skip_ws();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (p_ != end_ && *p_ == ']') {
        ++p_;
        break;
      }
      return fail_at(p_, Fault::kInArray);
    }
    if constexpr (kTree) return s_->close_array(mark);
    return Value();
  }

  // Whether the key just read may repeat an earlier one of its object. In a small object a
  // 64-bit filter of fingerprints says which keys to compare; a larger object always has its
  // keys checked once it is closed, in time linear in their number.
  bool may_repeat_key(std::size_t mark, std::uint64_t& seen, std::size_t keys, const char* key_open,
                      std::size_t off, std::size_t len) noexcept {
    if (keys > RepeatedKeys::kSmall) return true;
    // Every escape shrinks the text, so a key as long as its source is its source.
    const bool raw = len == static_cast<std::size_t>(p_ - key_open - 2);
    const std::string_view key(raw ? key_open + 1 : s_->strings().data() + off, len);
    const std::uint64_t bit = std::uint64_t{1} << detail::key_bit(key);
    const bool collided = (seen & bit) != 0;
    seen |= bit;
    // Only a fingerprint collision needs a look at the keys so far.
    return collided && s_->has_key(mark, {s_->strings().data() + off, len});
  }

  Value object(int depth) {
    if (depth >= kMaxDepth) return fail_at(p_, Fault::kDepth);
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      if constexpr (kBuild) return s_->empty_object();
      return Value();
    }
    std::size_t mark = 0;
    if constexpr (kTree) mark = s_->member_mark();
    std::uint64_t seen = 0;
    std::size_t keys = 0;
    bool may_repeat = false;
    for (;;) {
      if (p_ == end_ || *p_ != '"') {
        return fail_at(p_, Fault::kExpectedKey);
      }
      const char* key_open = p_;
      const auto [off, len] = string();
      if (failed_) return Value();
      const bool dropped = depth == 0 && selecting_ && !kept(off, len);
      if constexpr (kBuild) {
        if (!may_repeat && !dropped) {
          may_repeat = may_repeat_key(mark, seen, ++keys, key_open, off, len);
        }
      }
      skip_ws();
      if (p_ == end_ || *p_ != ':') {
        return fail_at(p_, Fault::kExpectedColon);
      }
      ++p_;
      skip_ws();
      if (dropped) {
        if constexpr (kBuild) s_->strings().reset(off);
        check_value(depth + 1);
        if (failed_) return Value();
      } else {
        const Value v = element(depth + 1);
        if (failed_) return Value();
        if constexpr (kTree) s_->push_member({off_ptr(off), len}, v);
      }
      skip_ws();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (p_ != end_ && *p_ == '}') {
        ++p_;
        break;
      }
      return fail_at(p_, Fault::kInObject);
    }
    if constexpr (kTree) return s_->close_object(mark, may_repeat);
    return Value();
  }

  bool kept(std::size_t off, std::size_t len) noexcept {
    if constexpr (kBuild) {
      const std::string_view key(s_->strings().data() + off, len);
      for (std::string_view k : keep_) {
        if (k == key) return true;
      }
    }
    return false;
  }

  // Checks the value at the current position, building nothing; a fault is this reader's.
  [[gnu::noinline]] void check_value(int depth) {
    Checking checking;
    Reader<Checking> check(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)),
                           padded_, &checking, start_);
    check.p_ = p_;
    check.value(depth);
    p_ = check.p_;
    if (check.failed_) {
      failed_ = true;
      error_at_ = check.error_at_;
      fault_ = check.fault_;
      arg_ = check.arg_;
    }
  }

  std::span<const std::string_view> keep_;
  bool selecting_ = false;
  FilePosition start_;
  const char* begin_;
  const char* p_;
  const char* end_;
  Sink* s_;
  bool padded_;
  bool failed_ = false;
  Fault fault_ = Fault::kEmpty;
  std::uint32_t arg_ = 0;
  const char* error_at_ = nullptr;
};

}  // namespace

Result<Record> detail::parse_placed(std::string_view text, bool padded, FilePosition start) {
  detail::Counter counter;
  {
    Reader<detail::Counter> reader(text, padded, &counter, start);
    Value root;
    if (!reader.document(root)) return fail(reader.message());
  }
  detail::PlacedBuild build(counter, text.size());
  Reader<detail::PlacedBuild> reader(text, padded, &build, start);
  Value root;
  if (!reader.document(root)) return fail(reader.message());
  return build.finish(root);
}

namespace {

Result<Record> parse_text(std::string_view text, bool padded, RecordArena* arena,
                          FilePosition start) {
  // A record this large would not be placed in an arena's piece anyway.
  if (text.size() >= detail::kPlacedFrom) return detail::parse_placed(text, padded, start);
  Scratch& s = detail::scratch();
  s.start();
  Reader<Scratch> reader(text, padded, &s, start);
  Value root;
  if (!reader.document(root)) return fail(reader.message());
  return s.finish(root, arena);
}

}  // namespace

Result<Record> parse(std::string_view text, FilePosition start) {
  return parse_text(text, false, nullptr, start);
}

Result<Record> parse_padded(std::string_view text, FilePosition start) {
  return parse_text(text, true, nullptr, start);
}

Result<Record> parse_padded(std::string_view text, RecordArena& arena, FilePosition start) {
  return parse_text(text, true, &arena, start);
}

Result<Record> parse_top_members(std::string_view text, std::span<const std::string_view> keys) {
  Scratch& s = detail::scratch();
  s.start();
  Reader<Scratch> reader(text, false, &s);
  reader.keep_only(keys);
  Value root;
  if (!reader.document(root)) return fail(reader.message());
  return s.finish(root);
}

Result<void> validate(std::string_view text, FilePosition start) {
  Checking checking;
  Reader<Checking> reader(text, false, &checking, start);
  Value root;
  if (!reader.document(root)) return fail(reader.message());
  return {};
}

}  // namespace telmir::json
