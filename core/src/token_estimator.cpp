#include "token_estimator.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "bpe/tokenizer.h"

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace nimbrel {

Result<TiktokenEstimator> TiktokenEstimator::o200k_base() {
  auto tokenizer = bpe::Tokenizer::o200k_base();
  if (!tokenizer) return Fail(NimbrelError::Estimator(std::move(tokenizer.error())));
  return TiktokenEstimator(std::make_shared<const bpe::Tokenizer>(std::move(*tokenizer)));
}

uint64_t TiktokenEstimator::count_bytes(std::string_view bytes) const {
  return tokenizer_->count(bytes);
}

const TokenEstimator& process_estimator() {
  // The slot is filled once; a failed build leaves it empty for good and the heuristic serves.
  static const std::optional<TiktokenEstimator> slot = [] {
    auto built = TiktokenEstimator::o200k_base();
    return built ? std::optional<TiktokenEstimator>(std::move(*built)) : std::nullopt;
  }();
  static const ByteHeuristicEstimator heuristic;
  if (slot) return *slot;
  return heuristic;
}

// Where a text may be cut.
//
// Counting first splits the text at special tokens ("<|endoftext|>", "<|endofprompt|>"); the
// pre-tokenizer then splits each stretch between them into the pieces that the pattern below
// matches, leftmost first, each alternative tried in order at each start:
//   1, 2  [^\r\n\p{L}\p{N}]?  then a run of letters (and marks), then an optional 's 't 're ...
//   3     \p{N}{1,3}
//   4     ' '?[^\s\p{L}\p{N}]+[\r\n/]*          (punctuation, with one leading space)
//   5     \s*[\r\n]+        6  \s+(?!\S)        7  \s+
// Let T[i] be an ASCII letter, T[i-1] a double quote, and T[i-2] a space or an ASCII punctuation
// character other than '>' and '/' (`is_cut_place`).
//
// No special token touches T[i-2, i]: they hold no quote, so T[i-1] is outside them; one ending at
// i-2 would end with '>', and one starting at i would start with '<'. So the three bytes lie in one
// stretch S, which is all that the pre-tokenizer sees.
//
// A piece of S starts at i. The piece holding T[i-2] can only come from alternative 4: 1 and 2
// would take T[i-2] as their leading character and then need a letter at i-1, 3 needs a digit, and
// 5, 6, 7 take only white space, so T[i-2] would be a space ending their match: 5 ends at a line
// break, 6 cannot end before a quote, and 7 never gets there (at the space itself 4 matches first,
// and a longer run of white space is matched by 5 or by 6, which leaves its last space over).
// There T[i-2] is the leading space or part of the run, not of the tail [\r\n/]* (which is why '/'
// is left out), and the run never gives back what it took (the tail cannot fail), so it goes on
// over the quote and stops before the letter: the piece ends at i.
//
// The pieces before i are those of S cut at i on its own, and those from i on are those of the
// rest on its own. The pattern looks back at nothing, so matching from i sees only what follows.
// Going the other way, the only matches that reach position i from before it are those of
// alternative 4 running over the quote (1 and 2 would need the quote to be a letter or the leading
// character of a match starting at i-1, which is inside a piece; 3, 5, 6, 7 cannot pass a quote),
// and they stop there exactly as they stop at the end of the text. Every byte looked at is ASCII,
// so the replacement of invalid UTF-8 is not cut in two either, and special tokens are found alike
// in the two parts. Hence count(T) = count(T[0, i)) + count(T[i, end)).
namespace {

bool is_ascii_letter(unsigned char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < 26; }

// A space or ASCII punctuation other than '>' and '/' (see above).
bool is_mark(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '>' && c != '/' && !is_ascii_letter(c) &&
         !(c >= '0' && c <= '9');
}

uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint64_t load_up_to_8(const char* p, size_t n) {
  if (n >= 8) return load8(p);
  uint64_t v = 0;
  std::memcpy(&v, p, n);
  return v;
}

uint64_t mix(uint64_t h) {
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 32;
  return h;
}

// Among the cut places, a chunk ends where a hash of the eight bytes on each side has its top
// kCutBits bits clear. A chunk that has grown past kMaxChunk ends at the next cut place whatever
// the hash says, so that texts without varied content still come in pieces.
constexpr int kCutBits = 4;
constexpr size_t kMaxChunk = 4096;

bool hash_says_cut(std::string_view t, size_t i) {
  const uint64_t before = i >= 8 ? load8(t.data() + i - 8) : load_up_to_8(t.data(), i);
  const uint64_t after = load_up_to_8(t.data() + i, t.size() - i);
  return (mix((before ^ std::rotl(after, 31)) * 0x9E3779B97F4A7C15ULL) >> (64 - kCutBits)) == 0;
}

// Whether i (>= 2) is a cut place of t.
bool is_cut_place(std::string_view t, size_t i) {
  return i < t.size() && is_ascii_letter(static_cast<unsigned char>(t[i])) && t[i - 1] == '"' &&
         is_mark(static_cast<unsigned char>(t[i - 2]));
}

// The cut places among 16 bytes: bit k is set when p[k] is an ASCII letter, p[k-1] a double quote
// and p[k-2] a mark (`is_mark`). `before` carries the quotes and marks of the 16 bytes before p
// from one call to the next (zero at the start of the text). SSE2 (part of the x86-64 baseline)
// where available, a byte loop elsewhere.
struct CarriedClasses {
  uint32_t quotes = 0, marks = 0;
};

#if defined(__SSE2__) && defined(__x86_64__)
uint32_t cut_places16(const char* p, CarriedClasses& before) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // x <= limit as unsigned bytes, by min: SSE2 has no unsigned byte comparison.
  auto at_most = [](__m128i x, char limit) {
    return _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(limit)), x);
  };
  const __m128i letter =
      at_most(_mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a')), 25);
  const __m128i digit = at_most(_mm_sub_epi8(v, _mm_set1_epi8('0')), 9);
  const __m128i printable = at_most(_mm_sub_epi8(v, _mm_set1_epi8(0x20)), 0x7E - 0x20);
  const __m128i excluded =
      _mm_or_si128(_mm_or_si128(letter, digit), _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                              _mm_cmpeq_epi8(v, _mm_set1_epi8('/'))));
  const auto letters = static_cast<uint32_t>(_mm_movemask_epi8(letter));
  const auto quotes = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
  const auto marks = static_cast<uint32_t>(_mm_movemask_epi8(_mm_andnot_si128(excluded, printable)));
  const uint32_t quote_before = (quotes << 1) | (before.quotes >> 15);
  const uint32_t mark_two_before = (marks << 2) | (before.marks >> 14);
  before = {quotes, marks};
  return letters & quote_before & mark_two_before & 0xFFFF;
}
#else
uint32_t cut_places16(const char* p, CarriedClasses& before) {
  uint32_t quotes = 0, marks = 0, letters = 0;
  for (int k = 0; k < 16; ++k) {
    const auto b = static_cast<unsigned char>(p[k]);
    quotes |= uint32_t{b == '"'} << k;
    marks |= uint32_t{is_mark(b)} << k;
    letters |= uint32_t{is_ascii_letter(b)} << k;
  }
  const uint32_t quote_before = (quotes << 1) | (before.quotes >> 15);
  const uint32_t mark_two_before = (marks << 2) | (before.marks >> 14);
  before = {quotes, marks};
  return letters & quote_before & mark_two_before & 0xFFFF;
}
#endif

// Calls `chunk(begin, end)` for each chunk of a non-empty text, in order. The cut places are found
// 16 bytes at a time; only at those is anything more looked at.
template <typename F>
void for_each_chunk(std::string_view t, F&& chunk) {
  size_t begin = 0;
  CarriedClasses before;
  for (size_t q = 0; q < t.size(); q += 16) {
    uint32_t places;
    if (t.size() - q >= 16) {
      places = cut_places16(t.data() + q, before);
    } else {
      char tail[16] = {};  // zero bytes are in no class
      std::memcpy(tail, t.data() + q, t.size() - q);
      places = cut_places16(tail, before);
    }
    for (; places != 0; places &= places - 1) {
      const size_t i = q + static_cast<size_t>(std::countr_zero(places));
      if (i - begin < kMaxChunk && !hash_says_cut(t, i)) continue;
      chunk(begin, i);
      begin = i;
    }
  }
  chunk(begin, t.size());
}

// The key of a chunk's bytes, for finding equal chunks: a hash of every word of it, four words at
// a time in four independent lanes. Equal keys are only candidates; the bytes are compared in
// full before a count is taken.
uint64_t chunk_key(std::string_view bytes) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  const char* p = bytes.data();
  const size_t n = bytes.size();
  uint64_t a = n, b = 1, c = 2, d = 3;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a = (std::rotl(a, 23) ^ load8(p + i)) * kMul;
    b = (std::rotl(b, 23) ^ load8(p + i + 8)) * kMul;
    c = (std::rotl(c, 23) ^ load8(p + i + 16)) * kMul;
    d = (std::rotl(d, 23) ^ load8(p + i + 24)) * kMul;
  }
  for (; i + 8 <= n; i += 8) a = (std::rotl(a, 23) ^ load8(p + i)) * kMul;
  if (i < n) b = (std::rotl(b, 23) ^ load_up_to_8(p + i, n - i)) * kMul;
  return mix(mix(mix(a ^ std::rotl(b, 17)) ^ std::rotl(c, 31)) ^ std::rotl(d, 47));
}

// How many chunks with the key of a new chunk are compared with it before it is counted instead:
// keys of unequal chunks rarely agree, and a text made to collide must not cost a comparison with
// every other chunk.
constexpr int kMaxCompares = 8;

// The base's chunks by key: open addressing over chunk positions (with where each chunk starts),
// at most half full.
class ChunkIndex {
 public:
  struct Entry {
    uint32_t chunk = kEmpty;
    uint32_t begin = 0;
  };

  // Indexes `chunks`, a text's chunks in order (each has a key and a size).
  template <typename Chunk>
  explicit ChunkIndex(std::span<const Chunk> chunks) {
    size_t capacity = 16;
    while (capacity < chunks.size() * 2) capacity *= 2;
    slots_.assign(capacity, Entry{});
    uint32_t begin = 0;
    for (size_t k = 0; k < chunks.size(); ++k) {
      size_t s = chunks[k].key & (capacity - 1);
      while (slots_[s].chunk != kEmpty) s = (s + 1) & (capacity - 1);
      slots_[s] = Entry{static_cast<uint32_t>(k), begin};
      begin += chunks[k].size;
    }
  }

  // Calls `try_entry(entry)` for each chunk whose key may be `key` until it returns true.
  template <typename Try>
  void probe(uint64_t key, Try&& try_entry) const {
    const size_t mask = slots_.size() - 1;
    for (size_t s = key & mask; slots_[s].chunk != kEmpty; s = (s + 1) & mask)
      if (try_entry(slots_[s])) return;
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  std::vector<Entry> slots_;
};

}  // namespace

ChunkedCount ChunkedCount::of(const TokenEstimator& estimator, std::string_view text) {
  return of(estimator, text, {}, ChunkedCount{});
}

ChunkedCount ChunkedCount::of(const TokenEstimator& estimator, std::string_view text,
                              std::string_view base, const ChunkedCount& base_count) {
  ChunkedCount out;
  out.text_size_ = text.size();
  if (text.empty()) return out;
  if (!estimator.counts_add_up_over_chunks()) {
    out.tokens_ = estimator.count_bytes(text);
    out.counted_bytes_ = text.size();
    return out;
  }
  if (text.size() >= UINT32_MAX) {  // beyond what a chunk records
    out.tokens_ = estimator.count_bytes(text);
    out.counted_bytes_ = text.size();
    return out;
  }
  const std::vector<Chunk>& old = base_count.chunks_;
  const bool have_base = base_count.text_size_ == base.size() && !old.empty();
  const ChunkIndex index(have_base ? std::span<const Chunk>(old) : std::span<const Chunk>());
  out.chunks_.reserve(text.size() / 256 + 1);
  for_each_chunk(text, [&](size_t begin, size_t end) {
    const std::string_view bytes = text.substr(begin, end - begin);
    Chunk chunk{chunk_key(bytes), static_cast<uint32_t>(bytes.size()), 0};
    bool found = false;
    if (have_base) {
      int compares = 0;
      index.probe(chunk.key, [&](const ChunkIndex::Entry& e) {
        const Chunk& c = old[e.chunk];
        if (c.key != chunk.key || c.size != chunk.size) return false;
        found = base.substr(e.begin, c.size) == bytes;
        if (found) chunk.tokens = c.tokens;
        return found || ++compares == kMaxCompares;
      });
    }
    if (!found) {
      chunk.tokens = static_cast<uint32_t>(estimator.count_bytes(bytes));
      out.counted_bytes_ += bytes.size();
    }
    out.tokens_ += chunk.tokens;
    out.chunks_.push_back(chunk);
  });
  return out;
}

uint64_t count_after_edit(const TokenEstimator& estimator, std::string_view text,
                          std::string_view base, uint64_t base_tokens) {
  if (!estimator.counts_add_up_over_chunks()) return estimator.count_bytes(text);
  const size_t shorter = std::min(text.size(), base.size());
  size_t prefix = 0;  // eight bytes at a time while they agree, then byte by byte
  while (prefix + 8 <= shorter && load8(text.data() + prefix) == load8(base.data() + prefix))
    prefix += 8;
  while (prefix < shorter && text[prefix] == base[prefix]) ++prefix;
  size_t suffix = 0;  // common to both ends, not overlapping the common prefix
  const char* text_end = text.data() + text.size();
  const char* base_end = base.data() + base.size();
  while (suffix + 8 <= shorter - prefix && load8(text_end - suffix - 8) == load8(base_end - suffix - 8))
    suffix += 8;
  while (suffix < shorter - prefix && text_end[-1 - static_cast<ptrdiff_t>(suffix)] ==
                                          base_end[-1 - static_cast<ptrdiff_t>(suffix)])
    ++suffix;

  // A cut place whose three bytes lie in the common prefix is one in both texts, and so is one
  // whose three bytes lie in the common suffix; the stretch between them differs.
  size_t begin = prefix >= 1 ? prefix - 1 : 0;
  while (begin >= 2 && !is_cut_place(text, begin)) --begin;
  if (begin < 2) begin = 0;
  size_t end = text.size() - suffix + 2;
  while (end < text.size() && !is_cut_place(text, end)) ++end;
  if (end > text.size()) end = text.size();
  const size_t base_stop = end + base.size() - text.size();

  const size_t stretch = end - begin, base_stretch = base_stop - begin;
  if (stretch + base_stretch >= text.size()) return estimator.count_bytes(text);
  return base_tokens - estimator.count_bytes(base.substr(begin, base_stretch)) +
         estimator.count_bytes(text.substr(begin, stretch));
}

}  // namespace nimbrel
