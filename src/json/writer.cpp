// The compact and indented writers.

#include "json/writer.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace telmir::json {
namespace {

void write_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

void write_compact_to(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::kNull:
      out.append("null");
      return;
    case Kind::kBool:
      out.append(v.as_bool() ? "true" : "false");
      return;
    case Kind::kNumber:
      out.append(v.number_text());
      return;
    case Kind::kString:
      write_string(v.as_string(), out);
      return;
    case Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_compact_to(item, out);
      }
      out.push_back(']');
      return;
    }
    case Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(m.key, out);
        out.push_back(':');
        write_compact_to(m.value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

void write_pretty_to(const Value& v, std::string& out, std::size_t indent) {
  switch (v.kind()) {
    case Kind::kArray: {
      const auto items = v.items();
      if (items.empty()) {
        out.append("[]");
        return;
      }
      out.append("[\n");
      for (std::size_t i = 0; i < items.size(); ++i) {
        out.append(indent + 2, ' ');
        write_pretty_to(items[i], out, indent + 2);
        out.append(i + 1 < items.size() ? ",\n" : "\n");
      }
      out.append(indent, ' ');
      out.push_back(']');
      return;
    }
    case Kind::kObject: {
      const auto members = v.members();
      if (members.empty()) {
        out.append("{}");
        return;
      }
      out.append("{\n");
      for (std::size_t i = 0; i < members.size(); ++i) {
        out.append(indent + 2, ' ');
        write_string(members[i].key, out);
        out.append(": ");
        write_pretty_to(members[i].value, out, indent + 2);
        out.append(i + 1 < members.size() ? ",\n" : "\n");
      }
      out.append(indent, ' ');
      out.push_back('}');
      return;
    }
    default:
      write_compact_to(v, out);
  }
}

}  // namespace

std::string write_compact(const Value& v) {
  std::string out;
  write_compact_to(v, out);
  return out;
}

void write_compact(const Value& v, std::string& out) { write_compact_to(v, out); }

std::string write_pretty(const Value& v) {
  std::string out;
  write_pretty_to(v, out, 0);
  return out;
}

}  // namespace telmir::json
