#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <locale.h>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "json/char_scan.h"
#include "json/writer.h"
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

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Objects with more members than this get a hash index for the duplicate-key check.
constexpr size_t kIndexThreshold = 32;

constexpr char kControlInString[] =
    "control character (\\u0000-\\u001F) found while parsing a string";

// Containers reserve at most this many elements ahead, whatever size their predecessor had.
constexpr size_t kMaxSizeHint = 1024;

// A finished container whose buffer takes at least this many bytes keeps its unused capacity.
constexpr size_t kKeepSlackBytes = size_t{1} << 20;

using scan::load32;
using scan::load64;

// A 32-bit hash of a member key. Equal keys give equal hashes, so comparing hashes first skips
// almost every full key comparison of the duplicate check. Keys up to 16 bytes (nearly all) are
// covered by at most two overlapping loads.
inline __attribute__((always_inline)) uint32_t key_hash(std::string_view key) {
  const char* p = key.data();
  const size_t n = key.size();
  uint64_t a, b;
  if (n > 16) {
    a = std::hash<std::string_view>{}(key);
    b = 0;
  } else if (n >= 8) {
    a = load64(p);
    b = load64(p + n - 8);
  } else if (n >= 4) {
    a = load32(p);
    b = load32(p + n - 4);
  } else if (n > 0) {
    const auto byte = [p](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    a = byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16;
    b = 0;
  } else {
    a = b = 0;
  }
  uint64_t h = (a ^ (n * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
  h ^= ((b << 29) | (b >> 35)) * 0x94D049BB133111EBull;
  return static_cast<uint32_t>(h >> 32);
}

// Offset of the first of `hashes[0, count)` equal to `hash` from offset `from` on, or count.
inline size_t find_hash(const uint32_t* hashes, size_t from, size_t count, uint32_t hash) {
  size_t i = from;
#if defined(NIMBREL_JSON_SSE2)
  const __m128i needle = _mm_set1_epi32(static_cast<int>(hash));
  for (; i + 4 <= count; i += 4) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hashes + i));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi32(block, needle)));
    if (mask) return i + static_cast<unsigned>(__builtin_ctz(mask)) / 4;
  }
#endif
  for (; i < count; ++i)
    if (hashes[i] == hash) return i;
  return count;
}

// Copies n <= 16 bytes with at most two overlapping loads and stores per width, instead of a call
// to memcpy: most keys and many string values are this short.
inline __attribute__((always_inline)) void copy_short(char* dst, const char* src, size_t n) {
  if (n >= 8) {
    uint64_t head = load64(src), tail = load64(src + n - 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head = load32(src), tail = load32(src + n - 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
  } else if (n > 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

// Whether `a` and `b` hold the same bytes; short texts (nearly all names) are compared with at
// most two overlapping loads per width instead of a call to memcmp.
inline __attribute__((always_inline)) bool same_text(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8) {
    if (n > 16) return std::memcmp(x, y, n) == 0;
    return ((load64(x) ^ load64(y)) | (load64(x + n - 8) ^ load64(y + n - 8))) == 0;
  }
  if (n >= 4) return ((load32(x) ^ load32(y)) | (load32(x + n - 4) ^ load32(y + n - 4))) == 0;
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// Sets the empty string `out` to `s`, copying short strings (which fit the string's inline buffer)
// inline rather than through memcpy.
inline __attribute__((always_inline)) void assign_string(std::string& out, std::string_view s) {
  if (s.size() <= 15) {
    out.resize_and_overwrite(s.size(), [&s](char* dst, size_t n) {
      copy_short(dst, s.data(), n);
      return n;
    });
  } else {
    out.assign(s.data(), s.size());
  }
}

// Whether the 8 bytes of `word` (in memory order) are all ASCII digits.
inline bool is_eight_digits(uint64_t word) {
  return ((word & 0xF0F0F0F0F0F0F0F0ull) |
          (((word + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) == 0x3333333333333333ull;
}

// How many of the 8 bytes of `word` (in memory order) are ASCII digits before the first that is
// not; `word` must hold a byte that is not. Byte by byte, a digit has high nibble 3 both as is
// and plus 6; a carry out of a byte only reaches bytes after it, so the first non-digit is found
// correctly.
inline size_t leading_digits(uint64_t word) {
  const uint64_t other = ((word & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull) |
                         (((word + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) ^
                          0x3030303030303030ull);
  return static_cast<size_t>(__builtin_ctzll(other)) / 8;
}

// 10^i for i in [0, 7].
constexpr uint64_t kPowersOfTenInt[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

// The value of 8 ASCII digits (first digit most significant), combined pairwise in three steps.
inline uint32_t eight_digits_value(uint64_t word) {
  word -= 0x3030303030303030ull;
  word = word * 10 + (word >> 8);  // pairs of digits in bytes 0, 2, 4, 6
  word = (((word & 0x000000FF000000FFull) * 0x000F424000000064ull) +
          (((word >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >> 32;
  return static_cast<uint32_t>(word);
}

// Powers of ten exactly representable as doubles.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A number as read, before it becomes a Value.
struct Number {
  Kind kind;
  uint64_t u;
  int64_t i;
  double d;
  std::string_view literal;  // the text of an integer literal beyond 64 bits, else empty
};

Value make_number(const Number& n) {
  switch (n.kind) {
    case Kind::kUnsigned: return Value::from_unsigned(n.u);
    case Kind::kNegative: return Value::from_negative(n.i);
    default:
      if (!n.literal.empty()) [[unlikely]]
        return Value::from_integer_literal(n.d, n.literal);
      return Value::from_double(n.d);
  }
}

// What a pass of the parser does with the values it reads.
enum class Mode {
  kValidate,  // checks the text only
  kBuild,     // builds the value
  kMatch,     // compares each value with an expected one (see Probe) and builds nothing
  kKeys,      // hands every member name to a KeyVisitor, stopping at a repeated key
  kRewrite,   // writes the compact form as it reads, stopping at a repeated key
};

// The slot of one value in kMatch mode: the value it must equal (nullptr when there is none, e.g.
// under a key the expected object lacks), and whether it did.
struct Probe {
  const Value* expected = nullptr;
  bool same = false;
};

// Recursive-descent parser.
//
// In kBuild mode values are built in place: each element is constructed directly in its array or
// object, never moved there from a temporary. Siblings tend to share a shape, so a container
// reserves the size of the last finished container of its kind at the same depth; containers end
// exactly sized, but for very large ones (see settle).
//
// In kMatch mode each value is compared with its expected counterpart as `equals` would compare
// the built value, without building it. A mismatch does not end the pass: a repeated key further
// on may replace the value that differed, so the verdict of an object is settled at its end.
template <Mode kMode>
class Parser {
  static constexpr bool kBuild = kMode == Mode::kBuild;
  static constexpr bool kMatch = kMode == Mode::kMatch;
  static constexpr bool kKeys = kMode == Mode::kKeys;
  static constexpr bool kRewrite = kMode == Mode::kRewrite;
  // Whether strings are decoded (escapes resolved) rather than only checked.
  static constexpr bool kDecode = kBuild || kMatch || kKeys || kRewrite;
  // Whether the names of each object are kept to find a repeated one.
  static constexpr bool kTrackNames = kKeys || kRewrite;
  // What a value is read into: built in place, compared, or ignored.
  using Slot = std::conditional_t<kMatch, Probe, Value>;

 public:
  explicit Parser(std::string_view text, ParseOptions options = {})
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()), options_(options) {}

  // kMatch mode: whether the text is one valid document equal to `expected`.
  bool run_match(const Value& expected) {
    if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") return false;
    skip_ws();
    Probe root{&expected};
    if (!parse_element(root, 0)) return false;
    skip_ws();
    return p_ == end_ && root.same;
  }

  // kKeys mode.
  KeyScan run_keys(KeyVisitor& visitor) {
    visitor_ = &visitor;
    auto r = run();
    if (repeated_key_) return KeyScan::kRepeatedKey;
    return r ? KeyScan::kDone : KeyScan::kInvalid;
  }

  // kRewrite mode: appends to `out`; on failure `out` holds a partial text.
  KeyScan run_rewrite(std::string& out) {
    out_ = &out;
    rewrite_from_ = p_;
    auto r = run();
    if (repeated_key_) return KeyScan::kRepeatedKey;
    if (!r) return KeyScan::kInvalid;
    out.append(rewrite_from_, static_cast<size_t>(end_ - rewrite_from_));
    return KeyScan::kDone;
  }

  std::expected<Value, ParseError> run() {
    // A byte-order mark is not JSON; text saved by some Windows editors starts with one, and
    // naming it saves the reader a hunt for an invisible character.
    if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") {
      fail("unexpected byte-order mark (U+FEFF)");
      return std::unexpected(std::move(error_));
    }
    skip_ws();
    Value root;
    if (!parse_element(root, 0)) return std::unexpected(std::move(error_));
    skip_ws();
    if (p_ != end_) {
      fail("trailing characters");
      return std::unexpected(std::move(error_));
    }
    return root;
  }

 private:
  const char* p_;
  const char* begin_;
  const char* end_;
  ParseOptions options_;
  ParseError error_;

  std::vector<uint32_t> key_hashes_;  // of the keys of the objects being parsed, outermost first
  std::vector<unsigned char> verdicts_;  // kMatch mode: see match_object
  // The names of the last object finished at each depth (see parse_object), and how many of the
  // first of them are plain: free of '"', '\\' and control characters, so that a key whose raw
  // text equals such a name followed by '"' is that name.
  struct Shape {
    std::vector<std::string> names;
    size_t plain = 0;
  };
  Shape shapes_[kMaxDepth + 1];
  // kKeys mode: the visitor, and the names of the objects being read (outermost first), packed
  // end to end with the end of each.
  KeyVisitor* visitor_ = nullptr;
  // kRewrite mode: the output, where the text not yet copied starts, and scratch for one value.
  std::string* out_ = nullptr;
  const char* rewrite_from_ = nullptr;
  std::string rewritten_;
  std::string key_text_;
  std::vector<size_t> key_ends_;
  bool repeated_key_ = false;
  std::string unescaped_;             // decoded text of the last string with escapes
  // Size (at most kMaxSizeHint) of the last finished array / object at each depth.
  uint16_t array_size_hint_[kMaxDepth + 1] = {};
  uint16_t object_size_hint_[kMaxDepth + 1] = {};

  // Records an error at the current position (or at the end of input). Always returns false.
  // What follows an element of a list (close = ']') or an object (close = '}'): a comma, which is
  // consumed with the white space after it (kMore), or the closing bracket, which is consumed
  // (kClosed). Anything else fails the parse (kFailed).
  enum class Next { kMore, kClosed, kFailed };
  Next after_element(char close) {
    const bool list = close == ']';
    skip_ws();
    if (p_ == end_) {
      fail(list ? "EOF while parsing a list" : "EOF while parsing an object");
      return Next::kFailed;
    }
    if (*p_ == ',') {
      ++p_;
      skip_ws();
      if (p_ < end_ && *p_ == close) {
        fail("trailing comma");
        return Next::kFailed;
      }
      return Next::kMore;
    }
    if (*p_ == close) {
      ++p_;
      return Next::kClosed;
    }
    fail(list ? "expected `,` or `]`" : "expected `,` or `}`");
    return Next::kFailed;
  }

  bool fail(const char* description) { return fail_at(description, p_); }
  __attribute__((noinline)) bool fail_at(const char* description, const char* at) {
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

  // Most gaps are empty, a single space, or a line break and indentation; other runs take the
  // block scan. Bytes above ' ' are never white space, which settles the common cases with one
  // comparison.
  __attribute__((always_inline)) void skip_ws() {
    if (p_ == end_ || static_cast<unsigned char>(*p_) > ' ') return;
    if constexpr (kRewrite) {
      const char* from = p_;
      skip_ws_run();
      replace(from, p_, {});
    } else {
      skip_ws_run();
    }
  }

  // skip_ws() past its first test: p_ is at a byte <= ' '.
  __attribute__((always_inline)) void skip_ws_run() {
    if (*p_ == ' ' && end_ - p_ >= 2 && static_cast<unsigned char>(p_[1]) > ' ') {
      ++p_;
      return;
    }
    if (*p_ == '\n') {
      p_ = scan::skip_newline_spaces(p_, end_);
      if (p_ == end_ || static_cast<unsigned char>(*p_) > ' ') return;
    }
    p_ = scan::skip_ws(p_, end_);
  }

  // Parses one value at nesting depth `depth` (of its enclosing container) into `slot`. When
  // building, the slot must hold a freshly made null, and the new value is constructed over it: a
  // null owns nothing, so it needs no destruction first. Scalars are parsed inline in the callers'
  // loops; only nested containers recurse.
  __attribute__((always_inline)) bool parse_element(Slot& slot, int depth) {
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ == '{' || *p_ == '[') return parse_container(slot, depth + 1);
    return parse_scalar(slot);
  }

  __attribute__((noinline, flatten)) bool parse_container(Slot& slot, int depth) {
    if constexpr (kMatch) {
      return *p_ == '{' ? match_object(slot, depth) : match_array(slot, depth);
    } else if (*p_ == '{') {
      if constexpr (kBuild) {
        Object obj;
        if (!parse_object(&obj, depth)) return false;
        ::new (static_cast<void*>(&slot)) Value(std::move(obj));
        return true;
      } else {
        return parse_object(nullptr, depth);
      }
    } else {
      if constexpr (kBuild) {
        Array arr;
        if (!parse_array(&arr, depth)) return false;
        ::new (static_cast<void*>(&slot)) Value(std::move(arr));
        return true;
      } else {
        return parse_array(nullptr, depth);
      }
    }
  }

  // A string, number or literal at p_ (< end_) into `slot`.
  __attribute__((always_inline)) bool parse_scalar(Slot& slot) {
    switch (*p_) {
      case '"': {
        [[maybe_unused]] const char* start = p_;
        std::string_view s;
        if (!parse_string(&s)) return false;
        if constexpr (kBuild) {
          ::new (static_cast<void*>(&slot)) Value(std::string());
          assign_string(slot.as_string(), s);
        } else if constexpr (kMatch) {
          const Value* e = slot.expected;
          slot.same = e && e->is_string() && e->as_string() == s;
        } else if constexpr (kRewrite) {
          put_string(start, s);
        }
        return true;
      }
      case 't':
        if (!parse_literal("true")) return false;
        if constexpr (kBuild) ::new (static_cast<void*>(&slot)) Value(true);
        if constexpr (kMatch) slot.same = is_bool(slot.expected, true);
        return true;
      case 'f':
        if (!parse_literal("false")) return false;
        if constexpr (kBuild) ::new (static_cast<void*>(&slot)) Value(false);
        if constexpr (kMatch) slot.same = is_bool(slot.expected, false);
        return true;
      case 'n':
        if (!parse_literal("null")) return false;
        if constexpr (kMatch) slot.same = slot.expected && slot.expected->is_null();
        return true;
      default:
        return parse_number(slot);
    }
  }

  static bool is_bool(const Value* v, bool b) { return v && v->is_bool() && v->as_bool() == b; }

  bool parse_number(Slot& slot) {
    if (*p_ != '-' && !is_digit(*p_)) return fail("expected value");
    Number n{};
    [[maybe_unused]] const char* start = p_;
    if (!read_number(&n)) return false;
    if constexpr (kBuild) ::new (static_cast<void*>(&slot)) Value(make_number(n));
    if constexpr (kMatch) slot.same = slot.expected && number_equals(n, *slot.expected);
    if constexpr (kRewrite) put_number(n, std::string_view(start, static_cast<size_t>(p_ - start)));
    return true;
  }

  // kRewrite mode. The output is the input with some stretches replaced: white space by nothing,
  // strings with escapes and numbers not in the writer's form by that form. Text from
  // rewrite_from_ on is copied when the next stretch is replaced (or at the end).
  void replace(const char* from, const char* to, std::string_view by) {
    out_->append(rewrite_from_, static_cast<size_t>(from - rewrite_from_));
    out_->append(by);
    rewrite_from_ = to;
  }

  // kRewrite mode, just after the string literal from `start` (its opening quote) to p_ was read
  // as `s`. A string without escapes is already in the writer's form (valid JSON text holds no
  // quote, backslash or control character unescaped); one with escapes is written anew.
  void put_string(const char* start, std::string_view s) {
    if (s.data() >= begin_ && s.data() < end_) return;
    rewritten_.clear();
    write_string(s, rewritten_);
    replace(start, p_, rewritten_);
  }

  // kRewrite mode: the number `text` (just read) in the writer's form. Integer text is already in
  // that form (no sign but '-', no leading zeros; literals beyond 64 bits are kept as read) but
  // "-0", which reads as 0; a fraction or an exponent makes a double, written in its shortest
  // form, which the text may or may not be.
  void put_number(const Number& n, std::string_view text) {
    if (n.kind == Kind::kDouble && n.literal.empty()) {
      rewritten_.clear();
      write_double(n.d, rewritten_);
      if (rewritten_ != text) replace(text.data(), text.data() + text.size(), rewritten_);
    } else if (n.kind == Kind::kUnsigned && text[0] == '-') {
      replace(text.data(), text.data() + text.size(), "0");
    }
  }

  // Whether the number read equals `v` as `equals` compares them: same kind and value.
  static bool number_equals(const Number& n, const Value& v) {
    if (v.kind() != n.kind) return false;
    switch (n.kind) {
      case Kind::kUnsigned: return v.as_unsigned() == n.u;
      case Kind::kNegative: return v.as_negative() == n.i;
      default: return v.as_double() == n.d;
    }
  }

  bool parse_literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) >= word.size() &&
        std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      return true;
    }
    for (char c : word) {
      if (p_ == end_) return fail("EOF while parsing a value");
      if (*p_ != c) return fail("expected ident");
      ++p_;
    }
    return true;
  }

  // Steps over the run of digits at p_ (at least one), appending them to *value (which wraps
  // around after 19 digits). Eight digits at a time where the input allows.
  void read_digits(uint64_t* value) {
    uint64_t v = *value;
    while (end_ - p_ >= 8) {
      const uint64_t word = load64(p_);
      if (!is_eight_digits(word)) {
        // The run ends within these 8 bytes: its n < 8 digits, moved to the top of the word
        // below '0' fill, make a number of 8 digits with the same value.
        const size_t n = leading_digits(word);
        if (n > 0) {
          const uint64_t padded = (word << (64 - 8 * n)) | (0x3030303030303030ull >> (8 * n));
          v = v * kPowersOfTenInt[n] + eight_digits_value(padded);
          p_ += n;
        }
        *value = v;
        return;
      }
      v = v * 100000000 + eight_digits_value(word);
      p_ += 8;
    }
    while (p_ < end_ && is_digit(*p_)) {
      v = v * 10 + static_cast<unsigned>(*p_ - '0');
      ++p_;
    }
    *value = v;
  }

  bool read_number(Number* out) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) return fail("EOF while parsing a value");
    // `mantissa` accumulates every digit of the integer and fraction parts; it is exact while
    // `mantissa_digits` <= 19.
    uint64_t mantissa = 0;
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else if (is_digit(*p_)) {
      read_digits(&mantissa);
    } else {
      return fail("invalid number");
    }
    const char* int_end = p_;
    size_t mantissa_digits = static_cast<size_t>(int_end - digits);
    bool is_float = false;
    int64_t exponent10 = 0;  // of the value mantissa * 10^exponent10
    if (p_ < end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_) return fail("EOF while parsing a value");
      if (!is_digit(*p_)) return fail("invalid number");
      const char* frac = p_;
      read_digits(&mantissa);
      mantissa_digits += static_cast<size_t>(p_ - frac);
      exponent10 = -static_cast<int64_t>(p_ - frac);
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      bool exp_negative = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
        exp_negative = *p_ == '-';
        ++p_;
      }
      if (p_ == end_) return fail("EOF while parsing a value");
      if (!is_digit(*p_)) return fail("invalid number");
      int64_t e = 0;
      do {
        if (e < 100000) e = e * 10 + (*p_ - '0');  // saturates; only small exponents matter here
        ++p_;
      } while (p_ < end_ && is_digit(*p_));
      exponent10 += exp_negative ? -e : e;
    }
    if (!is_float) {
      uint64_t mag = mantissa;
      bool fits = mantissa_digits <= 19;
      if (!fits) {
        auto [ptr, ec] = std::from_chars(digits, int_end, mag);
        fits = ec == std::errc() && ptr == int_end;
      }
      if (fits) {
        if (!negative || mag == 0) {  // "-0" is integer zero
          out->kind = Kind::kUnsigned;
          out->u = mag;
          return true;
        }
        if (mag <= (uint64_t(1) << 63)) {
          out->kind = Kind::kNegative;
          out->i = static_cast<int64_t>(0 - mag);
          return true;
        }
      }
      // Beyond 64 bits: read as a double that keeps its digits.
      if (!parse_double(start, out)) return false;
      out->literal = std::string_view(start, static_cast<size_t>(p_ - start));
      return true;
    } else if (mantissa_digits <= 19 && mantissa <= (uint64_t(1) << 53) && exponent10 >= -22 &&
               exponent10 <= 22) {
      // Both the mantissa and the power of ten are exact doubles, so one correctly rounded
      // multiplication or division gives the correctly rounded result.
      double d = static_cast<double>(mantissa);
      d = exponent10 < 0 ? d / kExactPowersOfTen[-exponent10] : d * kExactPowersOfTen[exponent10];
      out->kind = Kind::kDouble;
      out->d = negative ? -d : d;
      return true;
    }
    return parse_double(start, out);
  }

  // Reads the number text [start, p_) as a double.
  bool parse_double(const char* start, Number* out) {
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
    out->kind = Kind::kDouble;
    out->d = d;
    return true;
  }

  // Parses a string literal starting at '"'. When decoding, *out receives the decoded text, which
  // points into the input or, for a string with escapes, into unescaped_ (valid until the next
  // string is parsed).
  __attribute__((always_inline)) bool parse_string(std::string_view* out) {
    ++p_;  // opening quote
    const char* start = p_;
    for (;;) {
      p_ = scan::find_string_special(p_, end_);
      if (p_ == end_) return fail("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if constexpr (kDecode) *out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        if (!skip_utf8_run()) return false;
        continue;
      }
      if (c < 0x20) return fail(kControlInString);
      return parse_escaped_string(start, out);
    }
  }

  // Steps over the run of multi-byte UTF-8 sequences at p_ (text in most non-Latin scripts is one
  // long run), or fails at the first ill-formed one.
  bool skip_utf8_run() {
    do {
      const size_t len = scan::utf8_sequence_length(reinterpret_cast<const unsigned char*>(p_),
                                                    reinterpret_cast<const unsigned char*>(end_));
      if (len == 0) return fail("invalid unicode code point");
      p_ += len;
    } while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x80);
    return true;
  }

  // The rest of a string literal from its first backslash at p_; `start` is its first byte.
  __attribute__((noinline)) bool parse_escaped_string(const char* start, std::string_view* out) {
    if constexpr (kDecode) unescaped_.assign(start, p_);
    for (;;) {
      // p_ is at a backslash.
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
          if constexpr (kDecode) utf8::append(unescaped_, cp);
          break;
        }
        default:
          --p_;
          return fail("invalid escape");
      }
      if constexpr (kDecode) {
        if (simple) unescaped_.push_back(simple);
      }
      const char* run = p_;
      for (;;) {
        p_ = scan::find_string_special(p_, end_);
        if (p_ == end_) return fail("EOF while parsing a string");
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c >= 0x80) {
          if (!skip_utf8_run()) return false;
          continue;
        }
        if (c < 0x20) return fail(kControlInString);
        break;
      }
      if constexpr (kDecode) unescaped_.append(run, p_);
      if (*p_ == '"') {
        ++p_;
        if constexpr (kDecode) *out = unescaped_;
        return true;
      }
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
    if (hi >= 0xDC00 && hi <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
    if (hi < 0xD800 || hi > 0xDBFF) {
      *cp = hi;
      return true;
    }
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
      if (p_ == end_) return fail("EOF while parsing a string");
      return fail("lone leading surrogate in hex escape");
    }
    p_ += 2;
    unsigned lo;
    if (!read_hex4(&lo)) return false;
    if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
    *cp = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
    return true;
  }

  // Gives a finished container exactly its size, unless its elements take kKeepSlackBytes or
  // more, and records that size as the next hint. A container that large outgrew its hint and
  // doubled its way up (a document's long top-level list, typically); shrinking it would copy
  // every element into fresh memory the process must fault in, while for a moment holding both
  // copies, more than the slack it gives back.
  template <typename Vec>
  static void settle(Vec& v, uint16_t& hint) {
    if (v.capacity() != v.size() &&
        v.capacity() * sizeof(typename Vec::value_type) < kKeepSlackBytes) {
      v.shrink_to_fit();
    }
    hint = static_cast<uint16_t>(std::min(v.size(), kMaxSizeHint));
  }

  // At '['. When building, fills *out with the elements.
  bool parse_array(Array* out, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++p_;  // '['
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing a list");
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    if constexpr (kBuild) out->reserve(array_size_hint_[depth]);
    for (;;) {
      if constexpr (kBuild) {
        out->emplace_back();
        if (!parse_element(out->back(), depth)) return false;
      } else {
        Value ignored;
        if (!parse_element(ignored, depth)) return false;
      }
      const Next next = after_element(']');
      if (next == Next::kFailed) return false;
      if (next == Next::kClosed) break;
    }
    if constexpr (kBuild) settle(*out, array_size_hint_[depth]);
    return true;
  }

  // At '{'. When building, fills *out with the members.
  bool parse_object(Object* out, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++p_;  // '{'
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    std::vector<Member>* members = nullptr;
    const size_t hash_base = key_hashes_.size();
    // While building or tracking names: the names of the last object finished at this depth (its
    // "shape"), and whether this object's names so far are the first of them, position by
    // position. Siblings nearly always share their names, and a name that continues the shape
    // differs from all before it, so it needs no look-up; the first name off the shape starts the
    // hashed look-ups.
    Shape* shape = nullptr;
    bool on_shape = false;
    size_t names = 0;  // read so far
    if constexpr (kBuild) {
      members = &out->members();
      members->reserve(object_size_hint_[depth]);
    }
    if constexpr (kBuild || kTrackNames) {
      shape = &shapes_[depth];
      on_shape = true;
    }
    std::vector<uint32_t> index;  // open-addressing table of member offsets + 1, large objects only
    for (;;) {
      if (p_ == end_) return fail("EOF while parsing an object");
      if (*p_ != '"') return fail("key must be a string");
      [[maybe_unused]] const char* key_start = p_;
      std::string_view key;
      // Whether the key is the next name of the shape. The raw text of a plain name is compared
      // in place, before any scan for the key's end.
      bool continues_shape = false;
      if constexpr (kBuild || kTrackNames) {
        if (on_shape && names < shape->plain && skip_key(shape->names[names])) {
          key = std::string_view(key_start + 1, shape->names[names].size());
          continues_shape = true;
        }
      }
      if (!continues_shape) {
        if (!parse_string(&key)) return false;
        if constexpr (kBuild || kTrackNames) {
          continues_shape =
              on_shape && names < shape->names.size() && same_text(shape->names[names], key);
        }
      }
      // Offset of an earlier member with the same key, or -1 for a new key (appended now).
      ptrdiff_t repeated = -1;
      if constexpr (kBuild) {
        if (continues_shape) {
          members->emplace_back();
          assign_string(members->back().first, key);
        } else {
          if (on_shape) {
            on_shape = false;
            index_names(*members, hash_base, index);
          }
          repeated = add_member(*members, hash_base, index, key);
        }
      }
      if constexpr (kTrackNames) {
        if (continues_shape) {
          if constexpr (kKeys) visitor_->key(key);
        } else {
          if (on_shape) {
            on_shape = false;
            for (size_t i = 0; i < names; ++i) record_name(shape->names[i]);
            index_hashes(hash_base, names, index);
          }
          if (!note_name(hash_base, index, key)) return false;
        }
        if constexpr (kRewrite) put_string(key_start, key);
      }
      ++names;
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing an object");
      if (*p_ != ':') return fail("expected `:`");
      ++p_;
      skip_ws();
      if constexpr (kBuild) {
        if (repeated < 0) {
          if (!parse_element(members->back().second, depth)) return false;
        } else {
          if (options_.reject_repeated_keys) return fail_at("repeated object key", key_start);
          // The first position keeps the last value.
          Value v;
          if (!parse_element(v, depth)) return false;
          (*members)[static_cast<size_t>(repeated)].second = std::move(v);
        }
      } else {
        Value ignored;
        if (!parse_element(ignored, depth)) return false;
      }
      const Next next = after_element('}');
      if (next == Next::kFailed) return false;
      if (next == Next::kClosed) break;
    }
    if constexpr (kBuild) {
      if (!on_shape) {
        key_hashes_.resize(hash_base);
        shape->names.resize(members->size());
        for (size_t i = 0; i < members->size(); ++i) shape->names[i].assign((*members)[i].first);
        count_plain(*shape);
      }
      settle(*members, object_size_hint_[depth]);
    }
    if constexpr (kTrackNames) {
      if (!on_shape) {
        shape->names.resize(names);
        for (size_t i = 0; i < names; ++i) shape->names[i].assign(name_at(hash_base + i));
        count_plain(*shape);
        key_ends_.resize(hash_base);
        key_hashes_.resize(hash_base);
        key_text_.resize(hash_base ? key_ends_.back() : 0);
      }
    }
    return true;
  }

  // At the opening quote of a key: when the key is the plain name `name`, steps over it (quotes
  // included) and returns true; otherwise leaves p_ where it is.
  __attribute__((always_inline)) bool skip_key(std::string_view name) {
    const size_t n = name.size();
    if (static_cast<size_t>(end_ - p_) < n + 2 || p_[n + 1] != '"' ||
        !same_text(std::string_view(p_ + 1, n), name)) {
      return false;
    }
    p_ += n + 2;
    return true;
  }

  // Sets shape.plain to the number of leading plain names of the shape.
  static void count_plain(Shape& shape) {
    const auto is_plain = [](std::string_view name) {
      return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
      });
    };
    shape.plain = 0;
    while (shape.plain < shape.names.size() && is_plain(shape.names[shape.plain])) ++shape.plain;
  }

  // kMatch mode, at '['. Every element is compared with the expected element at its position.
  bool match_array(Probe& slot, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    const Array* expected =
        slot.expected && slot.expected->is_array() ? &slot.expected->as_array() : nullptr;
    bool same = expected != nullptr;
    size_t count = 0;
    ++p_;  // '['
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing a list");
    if (*p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        Probe element{expected && count < expected->size() ? &(*expected)[count] : nullptr};
        if (!parse_element(element, depth)) return false;
        same = same && element.same;
        ++count;
        const Next next = after_element(']');
        if (next == Next::kFailed) return false;
        if (next == Next::kClosed) break;
      }
    }
    slot.same = same && count == expected->size();
    return true;
  }

  // Verdicts on the members of the expected objects being matched, outermost first.
  enum Verdict : unsigned char { kUnseen, kSame, kDiffers };

  // kMatch mode, at '{'. Each key is looked up in the expected object (at the same position first,
  // where it nearly always is); a repeated key's last value is the one that counts, as when
  // building. The object matches when every key is expected, every expected key occurs and the
  // last value of each matches.
  bool match_object(Probe& slot, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    const Object* expected =
        slot.expected && slot.expected->is_object() ? &slot.expected->as_object() : nullptr;
    bool unexpected_key = expected == nullptr;
    size_t distinct = 0;
    const size_t base = verdicts_.size();
    if (expected) verdicts_.resize(base + expected->size(), kUnseen);
    std::unordered_map<std::string_view, size_t> index;  // of a large object's keys, on demand
    ++p_;  // '{'
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
    } else {
      for (size_t i = 0;; ++i) {
        if (p_ == end_) return fail("EOF while parsing an object");
        if (*p_ != '"') return fail("key must be a string");
        std::string_view key;
        if (!parse_string(&key)) return false;
        const size_t at = expected ? find_member(*expected, i, key, index) : 0;
        Probe member{expected && at < expected->size() ? &(*expected)[at].second : nullptr};
        if (expected && !member.expected) unexpected_key = true;
        skip_ws();
        if (p_ == end_) return fail("EOF while parsing an object");
        if (*p_ != ':') return fail("expected `:`");
        ++p_;
        skip_ws();
        if (!parse_element(member, depth)) return false;
        if (member.expected) {
          unsigned char& verdict = verdicts_[base + at];
          if (verdict == kUnseen) ++distinct;
          verdict = member.same ? kSame : kDiffers;
        }
        const Next next = after_element('}');
        if (next == Next::kFailed) return false;
        if (next == Next::kClosed) break;
      }
    }
    bool same = !unexpected_key && distinct == expected->size();
    if (expected) {
      for (size_t i = 0; same && i < expected->size(); ++i) same = verdicts_[base + i] == kSame;
      verdicts_.resize(base);
    }
    slot.same = same;
    return true;
  }

  // The position of `key` in `o`, or o.size(); `guess` is where it is most likely. Objects with
  // more than kIndexThreshold members are searched through `index`, built on the first miss.
  static size_t find_member(const Object& o, size_t guess, std::string_view key,
                            std::unordered_map<std::string_view, size_t>& index) {
    if (guess < o.size() && o[guess].first == key) return guess;
    if (o.size() <= kIndexThreshold) {
      for (size_t i = 0; i < o.size(); ++i)
        if (o[i].first == key) return i;
      return o.size();
    }
    if (index.empty()) {
      index.reserve(o.size());
      for (size_t i = o.size(); i-- > 0;) index[o[i].first] = i;  // the first of equal keys wins
    }
    auto it = index.find(key);
    return it == index.end() ? o.size() : it->second;
  }

  // Looks `key` up among `members`, whose key hashes start at key_hashes_[base]: returns the offset
  // of the member with that key, or appends a member with that key and a null value and returns -1.
  __attribute__((always_inline)) ptrdiff_t add_member(std::vector<Member>& members, size_t base,
                                                     std::vector<uint32_t>& index,
                                                     std::string_view key) {
    const auto key_at = [&members](size_t i) -> std::string_view { return members[i].first; };
    const ptrdiff_t found = find_key(base, members.size(), index, key, key_at);
    if (found >= 0) return found;
    members.emplace_back();
    assign_string(members.back().first, key);
    return -1;
  }

  // Records the hashes of the names of `members` (which follow a shape, so they are distinct),
  // and indexes them when there are enough for an index, so that find_key can take over.
  void index_names(const std::vector<Member>& members, size_t base, std::vector<uint32_t>& index) {
    for (const Member& m : members) key_hashes_.push_back(key_hash(m.first));
    index_hashes(base, members.size(), index);
  }

  // Builds the index of the `count` hashes from key_hashes_[base] when find_key would keep one.
  void index_hashes(size_t base, size_t count, std::vector<uint32_t>& index) {
    if (count >= kIndexThreshold) {
      size_t size = kIndexThreshold * 4;
      while (size < (count + 1) * 2) size *= 2;
      index.assign(size, 0);
      for (size_t i = 0; i < count; ++i) index_insert(index, key_hashes_[base + i], i);
    }
  }

  // kKeys and kRewrite modes: the name recorded at offset `at` of key_ends_.
  std::string_view name_at(size_t at) const {
    const size_t begin = at ? key_ends_[at - 1] : 0;
    return std::string_view(key_text_).substr(begin, key_ends_[at] - begin);
  }

  // kKeys and kRewrite modes: records a name known to be new, with its hash.
  void record_name(std::string_view key) {
    key_text_.append(key);
    key_ends_.push_back(key_text_.size());
    key_hashes_.push_back(key_hash(key));
  }

  // kKeys and kRewrite modes: records `key` as the next name of the object whose names start at
  // key_ends_[base] (and hands it to the visitor). Stops the pass (returns false) when the object
  // already had that name: from there on, what was read no longer follows the parsed value.
  bool note_name(size_t base, std::vector<uint32_t>& index, std::string_view key) {
    const auto key_at = [this, base](size_t i) { return name_at(base + i); };
    if (find_key(base, key_ends_.size() - base, index, key, key_at) >= 0) {
      repeated_key_ = true;
      return false;
    }
    key_text_.append(key);
    key_ends_.push_back(key_text_.size());
    if constexpr (kKeys) visitor_->key(key);
    return true;
  }

  // Looks `key` up among the `count` names read so far of the object being parsed, whose hashes
  // start at key_hashes_[base] and whose texts `key_at(i)` gives: returns the offset of the equal
  // name, or -1 after recording the hash of the new name (the caller records the name itself).
  // Small objects compare hashes in blocks; larger ones keep `index`, an open-addressing table of
  // offsets + 1.
  template <typename KeyAt>
  __attribute__((always_inline)) ptrdiff_t find_key(size_t base, size_t count,
                                                   std::vector<uint32_t>& index,
                                                   std::string_view key, KeyAt key_at) {
    const uint32_t hash = key_hash(key);
    if (count < kIndexThreshold) {
      const uint32_t* hashes = key_hashes_.data() + base;
      for (size_t i = find_hash(hashes, 0, count, hash); i < count;
           i = find_hash(hashes, i + 1, count, hash)) {
        if (key_at(i) == key) return static_cast<ptrdiff_t>(i);
      }
      if (count + 1 == kIndexThreshold) {
        // Index the names so far and the one about to be appended.
        index.assign(kIndexThreshold * 4, 0);
        for (size_t i = 0; i < count; ++i) index_insert(index, key_hashes_[base + i], i);
        index_insert(index, hash, count);
      }
    } else {
      const size_t mask = index.size() - 1;
      for (size_t h = hash & mask;; h = (h + 1) & mask) {
        const uint32_t entry = index[h];
        if (entry == 0) break;
        const size_t i = entry - 1;
        if (key_hashes_[base + i] == hash && key_at(i) == key) return static_cast<ptrdiff_t>(i);
      }
      if ((count + 1) * 2 > index.size()) {
        index.assign(index.size() * 2, 0);
        for (size_t i = 0; i < count; ++i) index_insert(index, key_hashes_[base + i], i);
      }
      index_insert(index, hash, count);
    }
    key_hashes_.push_back(hash);
    return -1;
  }

  static void index_insert(std::vector<uint32_t>& index, uint32_t hash, size_t offset) {
    const size_t mask = index.size() - 1;
    size_t h = hash & mask;
    while (index[h] != 0) h = (h + 1) & mask;
    index[h] = static_cast<uint32_t>(offset + 1);
  }
};

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text) {
  return Parser<Mode::kBuild>(text).run();
}

std::expected<Value, ParseError> parse(std::string_view text, ParseOptions options) {
  return Parser<Mode::kBuild>(text, options).run();
}

std::expected<void, ParseError> validate(std::string_view text) {
  auto r = Parser<Mode::kValidate>(text).run();
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

bool matches(std::string_view text, const Value& expected) {
  return Parser<Mode::kMatch>(text).run_match(expected);
}

KeyScan visit_keys(std::string_view text, KeyVisitor& visitor) {
  return Parser<Mode::kKeys>(text).run_keys(visitor);
}

KeyScan rewrite_compact(std::string_view text, std::string& out) {
  return Parser<Mode::kRewrite>(text).run_rewrite(out);
}

}  // namespace nimbrel::json
