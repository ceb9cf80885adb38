// The string literals of a JSON text, as the credential search and redaction read them.
//
// The readers here are lenient on purpose: they also walk text that is not JSON, taking its quotes
// as JSON's. Outside a literal a double quote opens one; inside, a backslash starts an escape
// sequence and a double quote closes the literal. An escape is "\u" with up to four hex digits,
// otherwise the backslash and the byte after it.
//
// Thread-safety: free functions are pure; a LiteralCursor is used by one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::match {

// Bytes [begin, end) of a text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// First '"' or '\\' at or after `i`, or std::string_view::npos.
std::size_t find_quote_or_backslash(std::string_view text, std::size_t i);

// Length of the escape sequence whose backslash is at text[i]: "\u" with up to four hex digits,
// otherwise the backslash and the byte after it (clamped to the text).
std::size_t escape_length(std::string_view text, std::size_t i);

// Calls on_literal(begin, end, closed, escaped) for every string literal of a JSON text, left to
// right: begin is its opening quote, end is one past its closing quote (or the text's end when it
// is left open, closed = false), escaped tells whether it holds a backslash. Stops early when
// on_literal returns true.
template <typename OnLiteral>
void for_each_literal(std::string_view text, OnLiteral&& on_literal) {
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t i = 0;
  for (;;) {
    const std::size_t open = text.find('"', i);
    if (open == kNone) return;
    std::size_t j = open + 1;
    bool escaped = false;
    for (;;) {
      j = find_quote_or_backslash(text, j);
      if (j == kNone || text[j] == '"') break;
      escaped = true;
      j += escape_length(text, j);
    }
    if (j == kNone) {
      on_literal(open, text.size(), false, escaped);
      return;
    }
    if (on_literal(open, j + 1, true, escaped)) return;
    i = j + 1;
  }
}

// Walks the string literals of a JSON text from left to right to tell, for ascending positions,
// whether a position lies inside a literal and inside which escape sequence. Views `text`, which
// must outlive the cursor.
class LiteralCursor {
 public:
  explicit LiteralCursor(std::string_view text) : text_(text) {}

  struct Place {
    bool in_literal = false;          // inside a literal, after its opening quote
    std::size_t content_end = 0;      // that literal's closing quote (or the text's end)
    std::optional<Span> escape;       // the escape sequence `pos` lies strictly inside
  };

  // Where `pos` lies. Positions must not decrease from one call to the next.
  Place locate(std::size_t pos);

 private:
  static constexpr std::size_t kNone = std::string_view::npos;

  std::string_view text_;
  std::size_t i_ = 0;             // every position before it has been classified
  bool in_literal_ = false;       // the state at i_
  std::size_t literal_end_ = kNone;  // closing quote of the current literal, once looked up
  Span escape_;                   // the last escape sequence passed in the current literal
};

// `s` with its JSON escape sequences decoded. Lenient, since it also reads text that is not JSON: a
// surrogate escape that is not half of a pair becomes U+FFFD, and a backslash that does not start a
// valid escape stays as it is, with the byte after it. Never fails.
std::string unescape(std::string_view s);

// `unescape` that remembers where each decoded escape came from, so that a stretch of the decoded
// text can be mapped back to the bytes of `s` that spell it.
class Unescaped {
 public:
  explicit Unescaped(std::string_view s);

  const std::string& text() const { return text_; }

  // The bytes of `s` that spell the decoded bytes [begin, end) (begin < end <= text().size()): an
  // escape sequence any of whose decoded bytes lies in the stretch is taken whole.
  Span source(std::size_t begin, std::size_t end) const;

  // One decoded escape sequence: it decodes to text_[decoded, decoded_end) and is spelled by
  // s[source, source_end). Bytes between two of them decode to themselves.
  struct Escape {
    std::size_t decoded, decoded_end, source, source_end;
  };

 private:
  // The escape whose decoded bytes hold `pos`, else the last one before it (nullptr: none).
  const Escape* at_or_before(std::size_t pos) const;
  // Where the bytes spelling decoded byte `pos` begin, and one past where they end.
  std::size_t source_begin(std::size_t pos) const;
  std::size_t source_after(std::size_t pos) const;

  std::string text_;
  std::vector<Escape> escapes_;
};

}  // namespace nimbrel::match
