#include "json/reader.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <unordered_map>

#include "utf8/utf8.h"

namespace nimbrel::json {

std::string ParseError::message() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// strtod in the "C" locale, whatever the process locale is.
double strtod_c(const char* s, char** end) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return strtod_l(s, end, c_locale);
}

// Objects with more members than this get a hash index for the duplicate-key check.
constexpr size_t kIndexThreshold = 32;

// Recursive-descent parser. With kBuild false it only checks the text and builds nothing.
template <bool kBuild>
class Parser {
 public:
  explicit Parser(std::string_view text)
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  std::expected<Value, ParseError> run() {
    skip_ws();
    Value v;
    if (!parse_value(v, 0)) return std::unexpected(std::move(error_));
    skip_ws();
    if (p_ != end_) {
      fail("trailing characters");
      return std::unexpected(std::move(error_));
    }
    return v;
  }

 private:
  const char* p_;
  const char* begin_;
  const char* end_;
  ParseError error_;

  // Records an error at the current position (or at the end of input). Always returns false.
  bool fail(const char* description) { return fail_at(description, p_); }
  bool fail_at(const char* description, const char* at) {
    error_.description = description;
    size_t line = 1;
    const char* line_start = begin_;
    const char* stop = at < end_ ? at : end_;
    for (const char* q = begin_; q < stop; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    error_.line = line;
    error_.column = at < end_ ? static_cast<size_t>(at - line_start) + 1
                              : static_cast<size_t>(end_ - line_start);
    return false;
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool parse_value(Value& out, int depth) {
    if (p_ == end_) return fail("EOF while parsing a value");
    switch (*p_) {
      case '{': return parse_object(out, depth + 1);
      case '[': return parse_array(out, depth + 1);
      case '"': {
        if constexpr (kBuild) {
          std::string s;
          if (!parse_string(&s)) return false;
          out = Value(std::move(s));
          return true;
        } else {
          return parse_string(nullptr);
        }
      }
      case 't': return parse_literal("true", out, Value(true));
      case 'f': return parse_literal("false", out, Value(false));
      case 'n': return parse_literal("null", out, Value());
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number(out);
        return fail("expected value");
    }
  }

  bool parse_literal(std::string_view word, Value& out, Value v) {
    for (char c : word) {
      if (p_ == end_) return fail("EOF while parsing a value");
      if (*p_ != c) return fail("expected ident");
      ++p_;
    }
    if constexpr (kBuild) out = std::move(v);
    return true;
  }

  bool parse_number(Value& out) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) return fail("EOF while parsing a value");
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return fail("invalid number");
    }
    const char* int_end = p_;
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_) return fail("EOF while parsing a value");
      if (!(*p_ >= '0' && *p_ <= '9')) return fail("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail("EOF while parsing a value");
      if (!(*p_ >= '0' && *p_ <= '9')) return fail("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if constexpr (!kBuild) {
      if (!is_float) return true;
    }
    if (!is_float) {
      uint64_t mag = 0;
      auto [ptr, ec] = std::from_chars(digits, int_end, mag);
      if (ec == std::errc() && ptr == int_end) {
        if (!negative) {
          if constexpr (kBuild) out = Value::from_unsigned(mag);
          return true;
        }
        if (mag == 0) {
          // "-0" is integer zero.
          if constexpr (kBuild) out = Value::from_unsigned(0);
          return true;
        }
        if (mag <= (uint64_t(1) << 63)) {
          if constexpr (kBuild) out = Value::from_negative(static_cast<int64_t>(0 - mag));
          return true;
        }
      }
      // Beyond 64 bits: read as a double below.
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as (signed) zero or a subnormal; overflow is an error.
      std::string token(start, p_);
      d = strtod_c(token.c_str(), nullptr);
      if (std::isinf(d)) return fail_at("number out of range", start);
    } else if (ec != std::errc() || ptr != p_) {
      return fail_at("invalid number", start);
    }
    if constexpr (kBuild) out = Value::from_double(d);
    return true;
  }

  // Parses a string literal starting at '"'. Appends the decoded text to *out when given.
  bool parse_string(std::string* out) {
    ++p_;  // opening quote
    const char* run = p_;
    for (;;) {
      // Fast scan over plain ASCII.
      while (p_ < end_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if (p_ == end_) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out) out->append(run, p_);
        ++p_;
        return true;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        size_t bad = 0;
        std::string_view all(begin_, end_ - begin_);
        size_t len = utf8::sequence_length(all, p_ - begin_, &bad);
        if (len == 0) return fail("invalid unicode code point");
        p_ += len;
        continue;
      }
      // Backslash escape.
      if (out) out->append(run, p_);
      ++p_;
      if (p_ == end_) return fail("EOF while parsing a string");
      char e = *p_++;
      char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': {
          char32_t cp = 0;
          if (!parse_unicode_escape(&cp)) return false;
          if (out) utf8::append(*out, cp);
          break;
        }
        default:
          --p_;
          return fail("invalid escape");
      }
      if (simple && out) out->push_back(simple);
      run = p_;
    }
  }

  bool read_hex4(unsigned* v) {
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail("EOF while parsing a string");
      char c = *p_;
      unsigned d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return fail("invalid escape");
      *v = (*v << 4) | d;
      ++p_;
    }
    return true;
  }

  // After "\u": reads the escape (and a following low surrogate escape for a high surrogate).
  bool parse_unicode_escape(char32_t* cp) {
    unsigned hi;
    if (!read_hex4(&hi)) return false;
    if (hi >= 0xDC00 && hi <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (hi < 0xD800 || hi > 0xDBFF) {
      *cp = hi;
      return true;
    }
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
      if (p_ == end_) return fail("EOF while parsing a string");
      return fail("unexpected end of hex escape");
    }
    p_ += 2;
    unsigned lo;
    if (!read_hex4(&lo)) return false;
    if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
    *cp = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
    return true;
  }

  bool parse_array(Value& out, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++p_;  // '['
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing a list");
    if (*p_ == ']') {
      ++p_;
      if constexpr (kBuild) out = Value(Array());
      return true;
    }
    // Items collect on a scratch stack shared by all arrays, then move into one exactly sized
    // vector: no regrowth of the array itself.
    const size_t base = item_stack_.size();
    for (;;) {
      if constexpr (kBuild) {
        // Parse into a local: nested arrays grow the same stack and may move its storage.
        Value item;
        if (!parse_value(item, depth)) return false;
        item_stack_.push_back(std::move(item));
      } else {
        Value ignored;
        if (!parse_value(ignored, depth)) return false;
      }
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing a list");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ == ']') return fail("trailing comma");
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        break;
      }
      return fail("expected `,` or `]`");
    }
    if constexpr (kBuild) {
      Array items(std::make_move_iterator(item_stack_.begin() + base),
                  std::make_move_iterator(item_stack_.end()));
      item_stack_.resize(base);
      out = Value(std::move(items));
    }
    return true;
  }

  bool parse_object(Value& out, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++p_;  // '{'
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
      if constexpr (kBuild) out = Value(Object());
      return true;
    }
    const size_t base = member_stack_.size();
    std::unordered_map<std::string, size_t> index;  // key -> stack slot, only for large objects
    for (;;) {
      if (p_ == end_) return fail("EOF while parsing an object");
      if (*p_ != '"') return fail("key must be a string");
      std::string key;
      if (!parse_string(kBuild ? &key : nullptr)) return false;
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing an object");
      if (*p_ != ':') return fail("expected `:`");
      ++p_;
      skip_ws();
      if constexpr (kBuild) {
        Value v;
        if (!parse_value(v, depth)) return false;
        *member_slot(base, index, std::move(key)) = std::move(v);
      } else {
        Value ignored;
        if (!parse_value(ignored, depth)) return false;
      }
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing an object");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ == '}') return fail("trailing comma");
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        break;
      }
      return fail("expected `,` or `}`");
    }
    if constexpr (kBuild) {
      Object obj;
      obj.members().assign(std::make_move_iterator(member_stack_.begin() + base),
                           std::make_move_iterator(member_stack_.end()));
      member_stack_.resize(base);
      out = Value(std::move(obj));
    }
    return true;
  }

  // The slot the value of `key` goes to. A repeated key reuses its first slot, so it keeps its
  // first position and ends with the last value.
  Value* member_slot(size_t base, std::unordered_map<std::string, size_t>& index,
                     std::string key) {
    const size_t count = member_stack_.size() - base;
    if (count < kIndexThreshold) {
      for (size_t i = base; i < member_stack_.size(); ++i) {
        if (member_stack_[i].first == key) {
          member_stack_[i].second = Value();
          return &member_stack_[i].second;
        }
      }
      if (count + 1 == kIndexThreshold) {
        for (size_t i = base; i < member_stack_.size(); ++i) index.emplace(member_stack_[i].first, i);
        index.emplace(key, member_stack_.size());
      }
      member_stack_.emplace_back(std::move(key), Value());
      return &member_stack_.back().second;
    }
    auto [it, inserted] = index.emplace(key, member_stack_.size());
    if (!inserted) {
      member_stack_[it->second].second = Value();
      return &member_stack_[it->second].second;
    }
    member_stack_.emplace_back(std::move(key), Value());
    return &member_stack_.back().second;
  }

  std::vector<Value> item_stack_;
  std::vector<Member> member_stack_;
};

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text) { return Parser<true>(text).run(); }

std::expected<void, ParseError> validate(std::string_view text) {
  auto r = Parser<false>(text).run();
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace nimbrel::json
