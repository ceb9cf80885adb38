#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/char_scan.h"

namespace nimbrel::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Escape table: 0 = copy as is, 'u' = \u00XX, otherwise the letter after the backslash.
struct EscapeTable {
  char code[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) code[c] = 'u';
    code[int{'\b'}] = 'b';
    code[int{'\t'}] = 't';
    code[int{'\n'}] = 'n';
    code[int{'\f'}] = 'f';
    code[int{'\r'}] = 'r';
    code[int{'"'}] = '"';
    code[int{'\\'}] = '\\';
  }
};
constexpr EscapeTable kEscapes;

// "00" "01" ... "99".
struct DigitPairs {
  char text[200] = {};
  constexpr DigitPairs() {
    for (int i = 0; i < 100; ++i) {
      text[2 * i] = static_cast<char>('0' + i / 10);
      text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr DigitPairs kDigitPairs;

// Appends to a std::string through a raw cursor. While the sink lives, the string's size marks the
// end of a window of room ahead of the cursor; `reserve` widens the window before each piece is
// written, so inner loops store bytes without per-byte capacity checks. The destructor trims the
// string to what was written (also when an allocation failure unwinds).
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out) {
    const size_t used = out.size();
    set_window(std::max(out.capacity(), used));
    cur_ = out_.data() + used;
  }
  ~Sink() { out_.resize(static_cast<size_t>(cur_ - out_.data())); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Makes room for `n` more bytes and returns where they go.
  char* reserve(size_t n) {
    if (static_cast<size_t>(limit_ - cur_) < n) grow(n);
    return cur_;
  }
  // Marks bytes up to `p` (from the last reserve) as written.
  void advance_to(char* p) { cur_ = p; }

  void put(char c) {
    reserve(1);
    *cur_++ = c;
  }
  void put(const char* s, size_t n) {
    reserve(n);
    std::memcpy(cur_, s, n);
    cur_ += n;
  }

 private:
  void grow(size_t n) {
    const size_t used = static_cast<size_t>(cur_ - out_.data());
    set_window(std::max(out_.size() * 2, used + n));
    cur_ = out_.data() + used;
  }
  // Makes the string `size` bytes long; bytes past the cursor are scratch room, overwritten
  // before they are kept.
  void set_window(size_t size) {
    out_.resize_and_overwrite(size, [](char*, size_t n) { return n; });
    limit_ = out_.data() + size;
  }

  std::string& out_;
  char* cur_ = nullptr;
  char* limit_ = nullptr;
};

size_t decimal_length(uint64_t u) {
  size_t n = 1;
  for (;;) {
    if (u < 10) return n;
    if (u < 100) return n + 1;
    if (u < 1000) return n + 2;
    if (u < 10000) return n + 3;
    u /= 10000;
    n += 4;
  }
}

// Writes the decimal digits of `u` ending just before `end`.
void write_digits_backward(uint64_t u, char* end) {
  while (u >= 100) {
    const unsigned pair = static_cast<unsigned>(u % 100);
    u /= 100;
    end -= 2;
    std::memcpy(end, kDigitPairs.text + 2 * pair, 2);
  }
  if (u >= 10) {
    end -= 2;
    std::memcpy(end, kDigitPairs.text + 2 * u, 2);
  } else {
    *--end = static_cast<char>('0' + u);
  }
}

inline __attribute__((always_inline)) void put_unsigned(uint64_t u, bool negative, Sink& sink) {
  const size_t digits = decimal_length(u);
  const size_t n = digits + (negative ? 1 : 0);
  char* p = sink.reserve(n);
  if (negative) *p = '-';
  write_digits_backward(u, p + n);
  sink.advance_to(p + n);
}

using scan::load32;
using scan::load64;

// Bytes a caller may write right after a string body without reserving again: the closing quote
// and, after a key, ':' and ' '.
constexpr size_t kStringTail = 3;

// The general case of put_string_body: strings of 16 bytes or more, or with bytes to escape.
// Plain runs are copied in blocks, escapes one by one.
__attribute__((noinline)) char* put_string_body_slow(const char* p, const char* end, char* dst,
                                                     Sink& sink) {
#if defined(NIMBREL_JSON_SSE2)
  const char* const begin = p;
  char* const dst_begin = dst;
#endif
  for (;;) {
#if defined(NIMBREL_JSON_SSE2)
    // Copy 16 bytes per step while no byte needs escaping; the room reserved for the rest of the
    // string covers each block store.
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
      if (const unsigned mask = scan::escape_mask(v)) {
        const int skip = __builtin_ctz(mask);
        dst += skip;
        p += skip;
        goto escape;
      }
      p += 16;
      dst += 16;
    }
    if (p < end && end - begin >= 16 && dst - dst_begin == p - begin) {
      // No escape so far, so the 16 bytes before the end of the output mirror the last 16 bytes
      // of the string: copy those in one block (rewriting already copied bytes unchanged).
      const size_t rest = static_cast<size_t>(end - p);
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
      if ((scan::escape_mask(v) >> (16 - rest)) == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + rest - 16), v);
        return dst + rest;
      }
    }
#endif
    while (p < end && !kEscapes.code[static_cast<unsigned char>(*p)]) *dst++ = *p++;
    if (p == end) return dst;
#if defined(NIMBREL_JSON_SSE2)
  escape:
#endif
    {
      // Room for the escape, the rest of the string and what follows it.
      sink.advance_to(dst);
      const unsigned char c = static_cast<unsigned char>(*p++);
      dst = sink.reserve(6 + static_cast<size_t>(end - p) + kStringTail);
      const char code = kEscapes.code[c];
      *dst++ = '\\';
      if (code == 'u') {
        const char esc[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        std::memcpy(dst, esc, 5);
        dst += 5;
      } else {
        *dst++ = code;
      }
    }
  }
}

// Appends the body of a string literal (no quotes) at dst and returns its end. The caller reserved
// `end - p` bytes plus the tail it writes after the body. Strings shorter than 16 bytes without
// escapes (most keys and many values) are checked and copied with a few overlapping loads and
// stores.
inline char* put_string_body(const char* p, const char* end, char* dst, Sink& sink) {
#if defined(NIMBREL_JSON_SSE2)
  const size_t n = static_cast<size_t>(end - p);
  if (n >= 8 && n < 16) {
    const uint64_t head = load64(p), tail = load64(end - 8);
    const __m128i v = _mm_set_epi64x(static_cast<long long>(tail), static_cast<long long>(head));
    if (scan::escape_mask(v) == 0) {
      std::memcpy(dst, &head, 8);
      std::memcpy(dst + n - 8, &tail, 8);
      return dst + n;
    }
  } else if (n >= 4 && n < 8) {
    const uint32_t head = load32(p), tail = load32(end - 4);
    const __m128i v = _mm_cvtsi64_si128(static_cast<long long>(head | uint64_t{tail} << 32));
    if ((scan::escape_mask(v) & 0xFF) == 0) {
      std::memcpy(dst, &head, 4);
      std::memcpy(dst + n - 4, &tail, 4);
      return dst + n;
    }
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) {
      if (kEscapes.code[static_cast<unsigned char>(p[i])])
        return put_string_body_slow(p, end, dst, sink);
      dst[i] = p[i];
    }
    return dst + n;
  }
#endif
  return put_string_body_slow(p, end, dst, sink);
}

inline __attribute__((always_inline)) void put_string(std::string_view s, Sink& sink) {
  char* dst = sink.reserve(s.size() + 2);
  *dst++ = '"';
  dst = put_string_body(s.data(), s.data() + s.size(), dst, sink);
  *dst++ = '"';
  sink.advance_to(dst);
}

void put_double(double d, Sink& sink) {
  if (!std::isfinite(d)) {
    sink.put("null", 4);
    return;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde+XX" (the exponent has two or three
  // digits).
  char sci[64];
  const char* const sci_end =
      std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  const char* const e = sci_end[-4] == 'e' ? sci_end - 4 : sci_end - 5;
  int exp = 0;
  for (const char* q = e + 2; q < sci_end; ++q) exp = exp * 10 + (*q - '0');
  if (e[1] == '-') exp = -exp;
  // The significant digits: p[0], then p[2, e) when there is a fraction.
  const char lead = p[0];
  const char* const frac = p + 2;
  const int nfrac = e > p + 1 ? static_cast<int>(e - frac) : 0;
  const int nd = 1 + nfrac;

  // Longest form: "-0.00000" + 17 digits, or "-" + 17 digits + 15 zeros + ".0".
  char buf[48];
  char* o = buf;
  if (negative) *o++ = '-';
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      *o++ = '0';
      *o++ = '.';
      for (int i = 0; i < -exp - 1; ++i) *o++ = '0';
      *o++ = lead;
      std::memcpy(o, frac, static_cast<size_t>(nfrac));
      o += nfrac;
    } else if (nd <= exp + 1) {
      // Integral: all digits, zeros up to the decimal point, ".0".
      *o++ = lead;
      std::memcpy(o, frac, static_cast<size_t>(nfrac));
      o += nfrac;
      for (int i = 0; i < exp + 1 - nd; ++i) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else {
      // The decimal point falls inside the digits, after exp + 1 of them.
      *o++ = lead;
      std::memcpy(o, frac, static_cast<size_t>(exp));
      o += exp;
      *o++ = '.';
      std::memcpy(o, frac + exp, static_cast<size_t>(nfrac - exp));
      o += nfrac - exp;
    }
  } else {
    // Scientific: to_chars's mantissa as is, then the exponent without leading zeros.
    o = std::copy(p, e, o);
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    const unsigned magnitude = static_cast<unsigned>(exp < 0 ? -exp : exp);
    const size_t len = decimal_length(magnitude);
    write_digits_backward(magnitude, o + len);
    o += len;
  }
  sink.put(buf, static_cast<size_t>(o - buf));
}

// Writes `v`; kIndent 0 is the compact form, otherwise the pretty form with that indent.
template <int kIndent>
class ValueWriter {
 public:
  explicit ValueWriter(Sink& sink) : sink_(sink) {}

  // Scalars are written inline in the container loops; only nested containers recurse.
  __attribute__((always_inline)) void write(const Value& v, int level) {
    switch (v.kind()) {
      case Kind::kNull: sink_.put("null", 4); break;
      case Kind::kBool: v.as_bool() ? sink_.put("true", 4) : sink_.put("false", 5); break;
      case Kind::kUnsigned: put_unsigned(v.as_unsigned(), false, sink_); break;
      case Kind::kNegative:
        put_unsigned(0 - static_cast<uint64_t>(v.as_negative()), true, sink_);
        break;
      case Kind::kDouble:
        if (const std::string* literal = v.integer_literal()) [[unlikely]] {
          sink_.put(literal->data(), literal->size());
        } else {
          put_double(v.as_double(), sink_);
        }
        break;
      case Kind::kString: put_string(v.as_string(), sink_); break;
      case Kind::kArray: write_array(v.as_array(), level); break;
      case Kind::kObject: write_object(v.as_object(), level); break;
    }
  }

 private:
  void newline_indent(int level) {
    const size_t n = static_cast<size_t>(kIndent * level);
    char* p = sink_.reserve(n + 1);
    *p = '\n';
    std::memset(p + 1, ' ', n);
    sink_.advance_to(p + 1 + n);
  }

  __attribute__((noinline)) void write_array(const Array& a, int level) {
    sink_.put('[');
    if (a.empty()) {
      sink_.put(']');
      return;
    }
    for (size_t i = 0; i < a.size(); ++i) {
      if (i) sink_.put(',');
      if constexpr (kIndent != 0) newline_indent(level + 1);
      write(a[i], level + 1);
    }
    if constexpr (kIndent != 0) newline_indent(level);
    sink_.put(']');
  }

  __attribute__((noinline)) void write_object(const Object& o, int level) {
    sink_.put('{');
    if (o.empty()) {
      sink_.put('}');
      return;
    }
    bool first = true;
    for (const auto& [key, value] : o) {
      if (!first) sink_.put(',');
      first = false;
      if constexpr (kIndent != 0) newline_indent(level + 1);
      put_key(key);
      write(value, level + 1);
    }
    if constexpr (kIndent != 0) newline_indent(level);
    sink_.put('}');
  }

  // The key's string literal and the separator after it, reserved together.
  void put_key(std::string_view key) {
    constexpr size_t kSeparator = kIndent != 0 ? 2 : 1;
    char* dst = sink_.reserve(key.size() + 2 + kSeparator);
    *dst++ = '"';
    dst = put_string_body(key.data(), key.data() + key.size(), dst, sink_);
    *dst++ = '"';
    *dst++ = ':';
    if constexpr (kIndent != 0) *dst++ = ' ';
    sink_.advance_to(dst);
  }

  Sink& sink_;
};

}  // namespace

void write_string(std::string_view s, std::string& out) {
  Sink sink(out);
  put_string(s, sink);
}

void write_double(double d, std::string& out) {
  Sink sink(out);
  put_double(d, sink);
}

void write_compact(const Value& v, std::string& out) {
  Sink sink(out);
  ValueWriter<0>(sink).write(v, 0);
}

std::string to_compact(const Value& v) {
  std::string out;
  write_compact(v, out);
  return out;
}

void write_pretty(const Value& v, std::string& out) {
  Sink sink(out);
  ValueWriter<2>(sink).write(v, 0);
}

std::string to_pretty(const Value& v) {
  std::string out;
  write_pretty(v, out);
  return out;
}

}  // namespace nimbrel::json
