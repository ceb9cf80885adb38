#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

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

// Room for any scalar but a string: the longest number is a double, "-0.00000" and 17 digits, or
// a sign, 17 digits, "e-" and three exponent digits; put_double also stores its digits in blocks
// that reach up to 34 bytes past where the number starts.
constexpr size_t kScalarRoom = 40;

// Appends to a std::string through a cursor that the writing code keeps in a local variable (a
// cursor kept in an object would be reloaded after every byte stored, since a char store may
// alias it). The string's size marks the end of a window of room ahead of the cursor; `room`
// widens the window before each piece is written, so inner loops store bytes without per-byte
// checks. The destructor trims the string to what was written (also when an allocation failure
// unwinds).
class Out {
 public:
  explicit Out(std::string& s) : s_(s), used_(s.size()) {
    set_window(std::max(s.capacity(), used_));
  }
  ~Out() { s_.resize(used_); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  // Where the next byte goes.
  char* cursor() { return s_.data() + used_; }
  // Makes room for `n` bytes at `p` and returns where they go (the buffer may have moved).
  __attribute__((always_inline)) char* room(char* p, size_t n) {
    if (static_cast<size_t>(limit_ - p) < n) [[unlikely]] return grow(p, n);
    return p;
  }
  // Marks the bytes before `p` as written.
  void finish(char* p) { used_ = static_cast<size_t>(p - s_.data()); }

 private:
  __attribute__((noinline)) char* grow(char* p, size_t n) {
    finish(p);
    set_window(std::max(s_.size() * 2, used_ + n));
    return s_.data() + used_;
  }
  // Makes the string `size` bytes long; bytes past the cursor are scratch room, overwritten
  // before they are kept.
  void set_window(size_t size) {
    s_.resize_and_overwrite(size, [](char*, size_t n) { return n; });
    limit_ = s_.data() + size;
  }

  std::string& s_;
  size_t used_;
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
inline void write_digits_backward(uint64_t u, char* end) {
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

// Writes `u` (with a '-' when `negative`) at p, which has room for it; returns the end.
inline __attribute__((always_inline)) char* put_unsigned(uint64_t u, bool negative, char* p) {
  if (negative) *p++ = '-';
  p += decimal_length(u);
  write_digits_backward(u, p);
  return p;
}

using scan::load32;
using scan::load64;

// The general case of put_string_body: strings of 16 bytes or more, or with bytes to escape.
// Plain runs are copied in blocks, escapes one by one; `tail` is the room the caller needs after
// the body.
__attribute__((noinline)) char* put_string_body_slow(const char* p, const char* end, char* dst,
                                                     size_t tail, Out& out) {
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
      const unsigned char c = static_cast<unsigned char>(*p++);
      dst = out.room(dst, 6 + static_cast<size_t>(end - p) + tail);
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

// Appends the body of a string literal (no quotes) at dst and returns its end. The caller made
// room for `end - p` bytes plus the `tail` it writes after the body. Strings shorter than 16 bytes
// without escapes (most keys and many values) are checked and copied with a few overlapping loads
// and stores.
inline __attribute__((always_inline)) char* put_string_body(const char* p, const char* end,
                                                            char* dst, size_t tail, Out& out) {
#if defined(NIMBREL_JSON_SSE2)
  const size_t n = static_cast<size_t>(end - p);
  if (n >= 8 && n < 16) {
    const uint64_t head = load64(p), tail8 = load64(end - 8);
    const __m128i v = _mm_set_epi64x(static_cast<long long>(tail8), static_cast<long long>(head));
    if (scan::escape_mask(v) == 0) {
      std::memcpy(dst, &head, 8);
      std::memcpy(dst + n - 8, &tail8, 8);
      return dst + n;
    }
  } else if (n >= 4 && n < 8) {
    const uint32_t head = load32(p), tail4 = load32(end - 4);
    const __m128i v = _mm_cvtsi64_si128(static_cast<long long>(head | uint64_t{tail4} << 32));
    if ((scan::escape_mask(v) & 0xFF) == 0) {
      std::memcpy(dst, &head, 4);
      std::memcpy(dst + n - 4, &tail4, 4);
      return dst + n;
    }
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) {
      if (kEscapes.code[static_cast<unsigned char>(p[i])])
        return put_string_body_slow(p, end, dst, tail, out);
      dst[i] = p[i];
    }
    return dst + n;
  }
#endif
  return put_string_body_slow(p, end, dst, tail, out);
}

// Writes the string literal of `s` at p, making room for it and for `tail` bytes after it.
inline __attribute__((always_inline)) char* put_string(std::string_view s, char* p, size_t tail,
                                                       Out& out) {
  p = out.room(p, s.size() + 2 + tail);
  *p++ = '"';
  p = put_string_body(s.data(), s.data() + s.size(), p, tail + 1, out);
  *p++ = '"';
  return p;
}

#if defined(__SIZEOF_INT128__)
using u128 = unsigned __int128;

// 10^i for i in [0, 19].
constexpr uint64_t kPowersOfTen[] = {1ull,
                                     10ull,
                                     100ull,
                                     1000ull,
                                     10000ull,
                                     100000ull,
                                     1000000ull,
                                     10000000ull,
                                     100000000ull,
                                     1000000000ull,
                                     10000000000ull,
                                     100000000000ull,
                                     1000000000000ull,
                                     10000000000000ull,
                                     100000000000000ull,
                                     1000000000000000ull,
                                     10000000000000000ull,
                                     100000000000000000ull,
                                     1000000000000000000ull,
                                     10000000000000000000ull};

// m * 10^s exactly, for m < 2^53 and s in [0, 22].
inline u128 times_power_of_ten(uint64_t m, int s) {
  if (s <= 19) return u128{m} * kPowersOfTen[s];
  return u128{m * kPowersOfTen[s - 19]} * kPowersOfTen[19];
}

// The shortest digits of a double d with 2^-17 <= d < 2^52 (about 7.6e-6 to 4.5e15), exactly as
// std::to_chars chooses them: the fewest significant digits that read back as d, and of those the
// nearest to d (ties to even). Sets *digits (no trailing zeros), *count (their number) and *exp10
// (the decimal exponent of the first digit); returns false outside that range, leaving the case to
// the general routine.
//
// With d = m / 2^q, x = m * 10^s is d * 10^s * 2^q, exact in 128 bits in this range; s is chosen
// for 17 digits before the decimal point. Rounding x / 2^q to a multiple of 100, 10 or 1 gives the
// nearest 15-, 16- or 17-digit decimal. Fifteen digits never hold two decimals within half a gap
// between doubles, so when the 15-digit one reads back it is the answer (less trailing zeros);
// otherwise the answer has 16 or 17 digits, and the nearest of that length is the first that
// reads back.
bool shortest_digits(double d, uint64_t* digits, int* count, int* exp10) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  const int biased = static_cast<int>(bits >> 52);  // d > 0: no sign bit
  const int e2 = biased - 1023;                      // floor(log2(d)) for a normal d
  if (biased == 0 || e2 < -17 || e2 > 51) return false;
  const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  const int q = 52 - e2;  // in [1, 69]
  // floor(log10(d)) is close to e2 * log10(2), and is settled by the size of the 17-digit part.
  int e10 = (e2 * 78913) >> 18;
  int s = 16 - e10;
  if (s > 22) return false;
  u128 x = times_power_of_ten(m, s);
  uint64_t whole = static_cast<uint64_t>(x >> q);
  if (whole >= kPowersOfTen[17] || whole < kPowersOfTen[16]) {
    e10 += whole >= kPowersOfTen[17] ? 1 : -1;
    s = 16 - e10;
    if (s > 22) return false;
    x = times_power_of_ten(m, s);
    whole = static_cast<uint64_t>(x >> q);
  }
  const u128 rest = x & ((u128{1} << q) - 1);
  const u128 gap = times_power_of_ten(1, s);  // the gap between d and its neighbours, times 2 ...
  // ... except below a power of two, where the next double down is half as far.
  const bool narrow_below = m == uint64_t{1} << 52;
  // Rounds x / 2^q to a multiple of `unit` and sets *digits when that reads back as d.
  const auto try_round = [&](auto unit_constant) {
    constexpr uint64_t unit = decltype(unit_constant)::value;
    const uint64_t kept = whole / unit;
    const uint64_t cut = whole % unit;
    // Twice the cut-off part against the unit, both scaled by 2^q.
    const u128 cut_twice = (u128{2 * cut} << q) + 2 * rest;
    const u128 unit_scaled = u128{unit} << q;
    const bool up = cut_twice > unit_scaled || (cut_twice == unit_scaled && (kept & 1));
    // |candidate - d| * 10^s * 2^q.
    const u128 distance = up ? unit_scaled - (u128{cut} << q) - rest : (u128{cut} << q) + rest;
    const bool below = !up;
    const u128 reach = below && narrow_below ? distance * 4 : distance * 2;
    // A candidate exactly half a gap away reads as the double with an even mantissa.
    if (!(reach < gap || (reach == gap && (below && narrow_below ? true : (m & 1) == 0)))) {
      return false;
    }
    uint64_t v = kept + (up ? 1 : 0);
    int n = 17 - static_cast<int>(decimal_length(unit)) + 1;
    int e = e10;
    if (v == kPowersOfTen[n]) {  // rounded up to the next power of ten
      v = 1;
      n = 1;
      ++e;
    }
    while (v % 10 == 0) {
      v /= 10;
      --n;
    }
    *digits = v;
    *count = n;
    *exp10 = e;
    return true;
  };
  // Half a gap between doubles is below 11.2 units of the 17th digit, so a 15-digit decimal can
  // read back only when the last two of the 17 digits are near 00.
  const uint64_t last_two = whole % 100;
  if ((last_two <= 12 || last_two >= 88) && try_round(std::integral_constant<uint64_t, 100>{})) {
    return true;
  }
  return try_round(std::integral_constant<uint64_t, 10>{}) ||
         try_round(std::integral_constant<uint64_t, 1>{});
}
#endif

// Writes the 8 decimal digits of x < 10^8, leading zeros included, at p.
inline void write_eight_digits(uint32_t x, char* p) {
  const uint32_t high = x / 10000, low = x % 10000;
  std::memcpy(p, kDigitPairs.text + 2 * (high / 100), 2);
  std::memcpy(p + 2, kDigitPairs.text + 2 * (high % 100), 2);
  std::memcpy(p + 4, kDigitPairs.text + 2 * (low / 100), 2);
  std::memcpy(p + 6, kDigitPairs.text + 2 * (low % 100), 2);
}

// Writes `d` at p, which has kScalarRoom bytes of room; returns the end.
char* put_double(double d, char* o) {
  if (!std::isfinite(d)) {
    std::memcpy(o, "null", 4);
    return o + 4;
  }
  const bool negative = std::signbit(d);
  // The shortest round-trip significant digits, digits[0, nd), and the decimal exponent of the
  // first. The buffer leaves room to copy the digits in fixed-size blocks.
  char buffer[48];
  const char* digits = buffer;
  int nd = 0;
  int exp = 0;
#if defined(__SIZEOF_INT128__)
  uint64_t fast_digits;
  if (shortest_digits(negative ? -d : d, &fast_digits, &nd, &exp)) {
    // All 17 digits with leading zeros, then the significant ones from where they start.
    const uint64_t high = fast_digits / 100000000;  // < 10^9
    buffer[0] = static_cast<char>('0' + high / 100000000);
    write_eight_digits(static_cast<uint32_t>(high % 100000000), buffer + 1);
    write_eight_digits(static_cast<uint32_t>(fast_digits % 100000000), buffer + 9);
    digits = buffer + 17 - nd;
  } else
#endif
  {
    // In scientific form: "-d.ddde+XX" (the exponent has two or three digits).
    char sci[64];
    const char* const sci_end =
        std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
    const char* p = negative ? sci + 1 : sci;
    const char* const e = sci_end[-4] == 'e' ? sci_end - 4 : sci_end - 5;
    for (const char* q = e + 2; q < sci_end; ++q) exp = exp * 10 + (*q - '0');
    if (e[1] == '-') exp = -exp;
    buffer[nd++] = p[0];
    for (const char* q = p + 2; q < e; ++q) buffer[nd++] = *q;
  }

  // Digit runs are copied in blocks of 16 or 24 bytes (at most 17 digits, at most 16 on either
  // side of a decimal point); the bytes past a run are overwritten or lie in the room past the
  // end.
  if (negative) *o++ = '-';
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      // "0.", zeros up to the first digit, the digits.
      std::memcpy(o, "0.000000", 8);
      o += 1 - exp;
      std::memcpy(o, digits, 24);
      o += nd;
    } else if (nd <= exp + 1) {
      // Integral: all digits, zeros up to the decimal point, ".0".
      std::memcpy(o, digits, 16);
      std::memset(o + nd, '0', 16);
      o += exp + 1;
      std::memcpy(o, ".0", 2);
      o += 2;
    } else {
      // The decimal point falls inside the digits, after exp + 1 of them.
      std::memcpy(o, digits, 16);
      o[exp + 1] = '.';
      std::memcpy(o + exp + 2, digits + exp + 1, 16);
      o += nd + 1;
    }
  } else {
    // Scientific: d[.ddd]e±X, the exponent without leading zeros.
    *o++ = digits[0];
    if (nd > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, 16);
      o += nd - 1;
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    const unsigned magnitude = static_cast<unsigned>(exp < 0 ? -exp : exp);
    const size_t len = decimal_length(magnitude);
    write_digits_backward(magnitude, o + len);
    o += len;
  }
  return o;
}

// Writes values; kIndent 0 is the compact form, otherwise the pretty form with that indent. Every
// function takes the cursor and returns it advanced.
template <int kIndent>
class ValueWriter {
 public:
  explicit ValueWriter(Out& out) : out_(out) {}

  // Scalars are written inline in the container loops; only nested containers recurse. The caller
  // made kScalarRoom bytes of room at p.
  __attribute__((always_inline)) char* write(const Value& v, int level, char* p) {
    switch (v.kind()) {
      case Kind::kNull:
        std::memcpy(p, "null", 4);
        return p + 4;
      case Kind::kBool:
        if (v.as_bool()) {
          std::memcpy(p, "true", 4);
          return p + 4;
        }
        std::memcpy(p, "false", 5);
        return p + 5;
      case Kind::kUnsigned: return put_unsigned(v.as_unsigned(), false, p);
      case Kind::kNegative:
        return put_unsigned(0 - static_cast<uint64_t>(v.as_negative()), true, p);
      case Kind::kDouble:
        if (const std::string* literal = v.integer_literal()) [[unlikely]] {
          p = out_.room(p, literal->size());
          std::memcpy(p, literal->data(), literal->size());
          return p + literal->size();
        }
        return put_double(v.as_double(), p);
      case Kind::kString: return put_string(v.as_string(), p, 0, out_);
      case Kind::kArray: return write_array(v.as_array(), level, p);
      case Kind::kObject: return write_object(v.as_object(), level, p);
    }
    return p;
  }

 private:
  // Room for the separator before an element, its line break and indentation, and a scalar.
  static constexpr size_t element_room(int level) {
    return 1 + (kIndent != 0 ? 1 + static_cast<size_t>(kIndent * level) : 0) + kScalarRoom;
  }

  // Writes a line break and the indentation of `level`; the caller made room for them.
  static char* newline_indent(int level, char* p) {
    const size_t n = static_cast<size_t>(kIndent * level);
    *p++ = '\n';
    std::memset(p, ' ', n);
    return p + n;
  }

  __attribute__((noinline)) char* write_array(const Array& a, int level, char* p) {
    p = out_.room(p, element_room(level) + 2);
    *p++ = '[';
    if (a.empty()) {
      *p++ = ']';
      return p;
    }
    for (size_t i = 0; i < a.size(); ++i) {
      p = out_.room(p, element_room(level + 1));
      if (i) *p++ = ',';
      if constexpr (kIndent != 0) p = newline_indent(level + 1, p);
      p = write(a[i], level + 1, p);
    }
    p = out_.room(p, element_room(level));
    if constexpr (kIndent != 0) p = newline_indent(level, p);
    *p++ = ']';
    return p;
  }

  __attribute__((noinline)) char* write_object(const Object& o, int level, char* p) {
    p = out_.room(p, element_room(level) + 2);
    *p++ = '{';
    if (o.empty()) {
      *p++ = '}';
      return p;
    }
    constexpr size_t kSeparator = kIndent != 0 ? 2 : 1;  // ":" or ": "
    bool first = true;
    for (const auto& [key, value] : o) {
      // The separator, the key with what follows it, and a scalar value.
      p = out_.room(p, element_room(level + 1) + key.size() + 2 + kSeparator);
      if (!first) *p++ = ',';
      first = false;
      if constexpr (kIndent != 0) p = newline_indent(level + 1, p);
      *p++ = '"';
      p = put_string_body(key.data(), key.data() + key.size(), p, 1 + kSeparator + kScalarRoom,
                          out_);
      *p++ = '"';
      *p++ = ':';
      if constexpr (kIndent != 0) *p++ = ' ';
      p = write(value, level + 1, p);
    }
    p = out_.room(p, element_room(level));
    if constexpr (kIndent != 0) p = newline_indent(level, p);
    *p++ = '}';
    return p;
  }

  Out& out_;
};

template <int kIndent>
void write_value(const Value& v, std::string& s) {
  Out out(s);
  char* p = out.room(out.cursor(), kScalarRoom);
  out.finish(ValueWriter<kIndent>(out).write(v, 0, p));
}

}  // namespace

void write_string(std::string_view s, std::string& out) {
  Out o(out);
  o.finish(put_string(s, o.cursor(), 0, o));
}

void write_double(double d, std::string& out) {
  Out o(out);
  o.finish(put_double(d, o.room(o.cursor(), kScalarRoom)));
}

void write_compact(const Value& v, std::string& out) { write_value<0>(v, out); }

std::string to_compact(const Value& v) {
  std::string out;
  write_compact(v, out);
  return out;
}

void write_pretty(const Value& v, std::string& out) { write_value<2>(v, out); }

std::string to_pretty(const Value& v) {
  std::string out;
  write_pretty(v, out);
  return out;
}

}  // namespace nimbrel::json
