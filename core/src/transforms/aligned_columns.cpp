/*
 * Rewrites text whose lines line up in columns into a shorter form, and reads that form back. The
 * encoder cuts each line into cells at spaces and grows blocks of consecutive lines whose cells
 * start or end at the same offsets. It keeps a block only when a header plus the rows, with cells
 * one space apart and ls modes in octal, come out shorter than the lines. Lines that would be
 * misread get a leading backslash. Decoding walks the lines once and pads each row's cells back to
 * their offsets into a sink, so the same walk builds the text in decode and compares it with the
 * source in round_trips.
 */
#include "transforms/aligned_columns.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "transforms/text_sinks.h"

namespace nimbrel::aligned_columns {
namespace {

constexpr size_t npos = std::string_view::npos;
constexpr std::string_view kBlock = "#columns ";

void append_decimal(std::string& out, uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// A line that must be written behind a "\" wherever it stands outside a block.
bool needs_escape(std::string_view line) {
  // The decoder takes a "#columns " line as a header and strips one leading "\" from any other
  // line, so escaping this slightly wider set still gives each line back.
  return line.starts_with('\\') || line.starts_with("#columns");
}

// ---- Permissions ----------------------------------------------------------------------------------

constexpr std::string_view kFileTypes = "-dlcbpsD";
constexpr std::string_view kPermissionSuffixes = "+.@";

// "-rwsr-x--T+" → "-4751+"; nothing when `cell` is not an ls mode.
std::optional<std::string> octal_mode(std::string_view cell) {
  // Example: "drwxrwxrwt" has the sticky letter in the others' place, so special is 1 and the
  // result is "d1777"; "-rw-r--r--" gives "-644".
  if (cell.size() != 10 && cell.size() != 11) return std::nullopt;
  if (kFileTypes.find(cell[0]) == npos) return std::nullopt;
  if (cell.size() == 11 && kPermissionSuffixes.find(cell[10]) == npos) return std::nullopt;
  unsigned special = 0, mode = 0;
  constexpr char kSpecialSet[3] = {'s', 's', 't'};
  for (int who = 0; who < 3; ++who) {
    const char r = cell[1 + 3 * who], w = cell[2 + 3 * who], x = cell[3 + 3 * who];
    if ((r != 'r' && r != '-') || (w != 'w' && w != '-')) return std::nullopt;
    unsigned bits = (r == 'r' ? 4u : 0u) | (w == 'w' ? 2u : 0u);
    const char set = kSpecialSet[who];
    const char unset = static_cast<char>(set - 'a' + 'A');
    if (x == 'x' || x == set) bits |= 1;
    else if (x != '-' && x != unset) return std::nullopt;
    // Setuid, setgid and sticky give 4, 2 and 1 in the leading digit.
    if (x == set || x == unset) special |= 4u >> who;
    mode = mode * 8 + bits;
  }
  std::string out(1, cell[0]);
  // The special digit is written only when it is non-zero, so every mode has one spelling.
  if (special) out.push_back(static_cast<char>('0' + special));
  for (int shift = 6; shift >= 0; shift -= 3) out.push_back(static_cast<char>('0' + ((mode >> shift) & 7)));
  if (cell.size() == 11) out.push_back(cell[10]);
  return out;
}

// The reverse of `octal_mode`, written into `out` (11 bytes); false when `cell` is not one of its
// results.
bool ls_mode(std::string_view cell, char* out, size_t& size) {
  if (cell.size() < 4 || kFileTypes.find(cell[0]) == npos) return false;
  size_t digits = 0;
  while (1 + digits < cell.size() && cell[1 + digits] >= '0' && cell[1 + digits] <= '7') ++digits;
  if (digits != 3 && digits != 4) return false;
  // octal_mode never writes a '0' special digit, so refusing one keeps the mapping one to one.
  if (digits == 4 && cell[1] == '0') return false;
  const size_t rest = cell.size() - 1 - digits;
  if (rest > 1 || (rest == 1 && kPermissionSuffixes.find(cell.back()) == npos)) return false;
  const unsigned special = digits == 4 ? static_cast<unsigned>(cell[1] - '0') : 0;
  const size_t first = 1 + digits - 3;
  out[0] = cell[0];
  constexpr char kSpecialSet[3] = {'s', 's', 't'};
  for (int who = 0; who < 3; ++who) {
    const unsigned bits = static_cast<unsigned>(cell[first + who] - '0');
    out[1 + 3 * who] = bits & 4 ? 'r' : '-';
    out[2 + 3 * who] = bits & 2 ? 'w' : '-';
    const bool exec = bits & 1;
    if (special & (4u >> who))
      out[3 + 3 * who] = exec ? kSpecialSet[who] : static_cast<char>(kSpecialSet[who] - 'a' + 'A');
    else
      out[3 + 3 * who] = exec ? 'x' : '-';
  }
  size = 10;
  if (rest == 1) out[size++] = cell.back();
  return true;
}

// ---- Encoding -------------------------------------------------------------------------------------

// One column of a block's layout, with the alignments every row so far allows.
struct Column {
  // Offsets within the line; left and right tell whether every row applied so far has this cell
  // starting at start or ending at end.
  uint32_t start, end;
  bool left, right;
  bool permissions = false;
};

struct Block {
  size_t first, last;  // lines [first, last)
  std::vector<Column> columns;
  // 1 for a row written in columns, 0 for a line kept as it is behind "\".
  std::vector<char> fits;  // per line of the block
};

// run() reads the text once into line and cell offsets, then finds blocks and writes from them;
// text_ is a view, so the text must outlive the Encoder.
class Encoder {
 public:
  explicit Encoder(std::string_view text) : text_(text) {}

  std::optional<std::string> run() {
    read_lines();
    find_blocks();
    if (blocks_.empty()) return std::nullopt;
    return write();
  }

 private:
  size_t lines() const { return line_begin_.size() - 1; }
  std::string_view line(size_t i) const {
    // The -1 drops the line feed; the sentinel begin of size + 1 lets the last line, which has
    // none, come out whole.
    return text_.substr(line_begin_[i], line_begin_[i + 1] - 1 - line_begin_[i]);
  }
  size_t tokens_of(size_t i) const { return (line_tok_[i + 1] - line_tok_[i]) / 2; }
  // The start and end of token c of line i, from the line's start.
  uint32_t start(size_t i, size_t c) const { return bounds_[line_tok_[i] + 2 * c] - line_begin_[i]; }
  uint32_t end(size_t i, size_t c) const { return bounds_[line_tok_[i] + 2 * c + 1] - line_begin_[i]; }
  std::string_view token(size_t i, size_t c) const {
    return text_.substr(bounds_[line_tok_[i] + 2 * c], end(i, c) - start(i, c));
  }

  // Cells are cut at spaces only.
  void read_lines() {
    size_t pos = 0;
    for (;;) {
      const size_t nl = text_.find('\n', pos);
      const size_t stop = nl == npos ? text_.size() : nl;
      line_begin_.push_back(static_cast<uint32_t>(pos));
      line_tok_.push_back(static_cast<uint32_t>(bounds_.size()));
      for (size_t i = pos; i < stop;) {
        while (i < stop && text_[i] == ' ') ++i;
        // Trailing spaces belong to no cell but stay in line(i), so the last column, copied to the
        // line's end, keeps them.
        if (i == stop) break;
        const size_t b = i;
        while (i < stop && text_[i] != ' ') ++i;
        bounds_.push_back(static_cast<uint32_t>(b));
        bounds_.push_back(static_cast<uint32_t>(i));
      }
      if (nl == npos) break;
      pos = nl + 1;
    }
    // A text ending in a line feed gets an empty last line. This sentinel still fits 32 bits
    // because encode refuses texts of UINT32_MAX bytes or more.
    line_begin_.push_back(static_cast<uint32_t>(text_.size() + 1));
    line_tok_.push_back(static_cast<uint32_t>(bounds_.size()));
  }

  // A row starts with its first cell: one that starts with "\" would read as a line kept as it was.
  bool can_be_row(size_t i) const { return token(i, 0)[0] != '\\'; }

  // Whether line i fits `columns`; when `apply`, narrows the layout to it. A line with fewer
  // cells than the layout has columns merges the layout's last columns into its rest column.
  bool fit(size_t i, std::vector<Column>& columns, bool apply) const {
    const size_t n = std::min(tokens_of(i), columns.size());
    if (n < 2 || !can_be_row(i)) return false;
    for (size_t c = 0; c + 1 < n; ++c) {
      const bool left = columns[c].left && start(i, c) == columns[c].start;
      const bool right = columns[c].right && end(i, c) == columns[c].end;
      if (!left && !right) return false;
    }
    // The last used column must be left-aligned, since the decoder puts the rest of the row at its
    // start. Example: with columns starting at 0, 8 and 20, a two-cell line fits only if its
    // second cell starts at 8 and every earlier row's did too.
    if (!columns[n - 1].left || start(i, n - 1) != columns[n - 1].start) return false;
    if (!apply) return true;
    // Flags are ANDed over every applied row and the layout only shrinks, so the final layout
    // still fits every row marked as fitting.
    for (size_t c = 0; c + 1 < n; ++c) {
      columns[c].left = columns[c].left && start(i, c) == columns[c].start;
      columns[c].right = columns[c].right && end(i, c) == columns[c].end;
    }
    columns.resize(n);
    return true;
  }

  // Blocks grow line by line while lines fit; one line that does not fit stays in the block when
  // the line after it fits again.
  void find_blocks() {
    size_t i = 0;
    while (i < lines()) {
      if (tokens_of(i) < 2 || !can_be_row(i)) {
        ++i;
        continue;
      }
      // The first line is a row by definition; each of its cells opens a column that both
      // alignments still allow.
      Block b{i, i + 1, {}, {1}};
      for (size_t c = 0; c < tokens_of(i); ++c) b.columns.push_back({start(i, c), end(i, c), true, true});
      size_t rows = 1;
      size_t j = i + 1;
      while (j < lines()) {
        if (fit(j, b.columns, true)) {
          b.fits.push_back(1);
          ++rows;
        } else if (j + 1 < lines() && fit(j + 1, b.columns, false)) {
          b.fits.push_back(0);
        } else {
          break;
        }
        ++j;
      }
      b.last = j;
      if (rows < 2) {
        ++i;
        continue;
      }
      mark_permissions(b);
      if (saves(b)) blocks_.push_back(std::move(b));
      // A block refused by saves is skipped too: its lines are not tried again as block starts.
      i = j;
    }
  }

  // A column (not the last) whose every cell is an ls mode is written in octal.
  void mark_permissions(Block& b) const {
    // The last column holds the rest of the line, and the decoder refuses octal there.
    for (size_t c = 0; c + 1 < b.columns.size(); ++c) {
      bool all = true;
      for (size_t i = b.first; i < b.last && all; ++i)
        if (b.fits[i - b.first]) all = octal_mode(token(i, c)).has_value();
      b.columns[c].permissions = all;
    }
  }

  size_t row_bytes(const Block& b, size_t i) const {
    const size_t k = b.columns.size();
    // Example: "a  bb  c d" with three columns, the last at 7, gives 3 bytes of rest, 2 separating
    // spaces and 1 + 2 for the cells: 8, as in "a bb c d". An octal cell is counted as 5 bytes.
    size_t bytes = line(i).size() - start(i, k - 1) + k - 1;
    for (size_t c = 0; c + 1 < k; ++c)
      bytes += b.columns[c].permissions ? 5 : token(i, c).size();
    return bytes;
  }

  bool saves(const Block& b) const {
    // Line feeds between rows cost the same either way; 24 plus 7 per column stands for the header
    // line, and a kept line costs one byte more for its backslash.
    size_t before = 0, after = 24 + 7 * b.columns.size();
    for (size_t i = b.first; i < b.last; ++i) {
      before += line(i).size();
      after += b.fits[i - b.first] ? row_bytes(b, i) : line(i).size() + 1;
    }
    return after < before;
  }

  void write_header(std::string& out, const Block& b) const {
    out.append(kBlock);
    append_decimal(out, b.last - b.first);
    out.append(" rows:");
    for (const Column& c : b.columns) {
      out.push_back(' ');
      if (c.permissions) out.push_back('p');
      // A column both alignments fit is written left-aligned; the last is always left-aligned.
      const bool left = c.left || &c == &b.columns.back();
      // A left column records where its cells start and a right one where they end; the decoder
      // subtracts the cell's size for '>'.
      out.push_back(left ? '<' : '>');
      append_decimal(out, left ? c.start : c.end);
    }
  }

  void write_row(std::string& out, const Block& b, size_t i) const {
    const size_t k = b.columns.size();
    for (size_t c = 0; c + 1 < k; ++c) {
      // octal_mode cannot come back empty here: mark_permissions checked this cell in every
      // fitting row.
      if (b.columns[c].permissions)
        out.append(*octal_mode(token(i, c)));
      else
        out.append(token(i, c));
      out.push_back(' ');
    }
    out.append(line(i).substr(start(i, k - 1)));
  }

  std::string write() const {
    std::string out;
    out.reserve(text_.size() * 3 / 4 + kMarker.size() + 1);
    out.append(kMarker);
    out.push_back('\n');
    size_t next_block = 0;
    for (size_t i = 0; i < lines();) {
      if (i) out.push_back('\n');
      if (next_block < blocks_.size() && blocks_[next_block].first == i) {
        const Block& b = blocks_[next_block++];
        write_header(out, b);
        for (size_t j = b.first; j < b.last; ++j) {
          out.push_back('\n');
          if (b.fits[j - b.first]) {
            write_row(out, b, j);
          } else {
            // A kept line inside a block always gets the backslash, because the decoder counts it
            // as a row and strips that byte.
            out.push_back('\\');
            out.append(line(j));
          }
        }
        i = b.last;
        continue;
      }
      if (needs_escape(line(i))) out.push_back('\\');
      out.append(line(i));
      ++i;
    }
    return out;
  }

  std::string_view text_;
  std::vector<uint32_t> line_begin_;  // per line, plus a sentinel
  std::vector<uint32_t> line_tok_;    // per line: its first entry in bounds_, plus a sentinel
  std::vector<uint32_t> bounds_;      // begin and end of every cell-sized token
  std::vector<Block> blocks_;
};

// ---- Decoding -------------------------------------------------------------------------------------

enum class Outcome : unsigned char { kOk, kMalformed, kStopped };

// Canonical decimal (no sign, no leading zero but "0") up to `max`; false when it is not one.
bool parse_number(std::string_view s, uint64_t max, uint64_t& out) {
  // Eighteen digits keep v * 10 from overflowing 64 bits; refusing leading zeros gives each number
  // one spelling.
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return v <= max;
}

struct Spec {
  bool left;
  bool permissions;
  uint64_t at;
};

// "#columns N rows: <0 >14 ..." with at least two columns, the last left-aligned.
bool parse_block(std::string_view line, uint64_t& rows, std::vector<Spec>& specs) {
  line.remove_prefix(kBlock.size());
  const size_t colon = line.find(" rows:");
  if (colon == npos || !parse_number(line.substr(0, colon), std::numeric_limits<uint32_t>::max(), rows) ||
      rows == 0)
    return false;
  line.remove_prefix(colon + 6);
  specs.clear();
  while (!line.empty()) {
    if (line[0] != ' ') return false;
    line.remove_prefix(1);
    size_t stop = line.find(' ');
    std::string_view s = line.substr(0, stop);
    line.remove_prefix(stop == npos ? line.size() : stop);
    Spec spec{};
    if (s.starts_with('p')) {
      spec.permissions = true;
      s.remove_prefix(1);
    }
    if (s.empty() || (s[0] != '<' && s[0] != '>')) return false;
    spec.left = s[0] == '<';
    if (!parse_number(s.substr(1), std::numeric_limits<uint32_t>::max(), spec.at)) return false;
    specs.push_back(spec);
  }
  // This is the shape the encoder writes: the last column holds the rest of the row and is never
  // octal.
  return specs.size() >= 2 && specs.back().left && !specs.back().permissions;
}

template <typename Sink>
Outcome decode_row(std::string_view row, const std::vector<Spec>& specs, Sink& sink) {
  // Spec positions count from the row's start in the output, and the sink's size here marks that
  // start.
  const uint64_t line_start = sink.size();
  for (size_t c = 0; c < specs.size(); ++c) {
    std::string_view cell;
    if (c + 1 < specs.size()) {
      const size_t space = row.find(' ');
      // A space at 0 would mean an empty cell, while the encoder writes exactly one space after
      // each cell.
      if (space == npos || space == 0) return Outcome::kMalformed;
      cell = row.substr(0, space);
      row.remove_prefix(space + 1);
    } else {
      if (row.empty() || row[0] == ' ') return Outcome::kMalformed;
      cell = row;
    }
    char mode[11];
    if (specs[c].permissions) {
      size_t size = 0;
      if (!ls_mode(cell, mode, size)) return Outcome::kMalformed;
      cell = std::string_view(mode, size);
    }
    const uint64_t written = sink.size() - line_start;
    const uint64_t gap = c == 0 ? 0 : 1;
    uint64_t at = specs[c].at;
    if (!specs[c].left) {
      // Example: ">14" with the cell "120" puts its start at 11.
      if (at < cell.size()) return Outcome::kMalformed;
      at -= cell.size();
    }
    // Cells after the first need at least one space before them: with 5 bytes written, a second
    // cell at 5 is refused.
    if (at < written + gap) return Outcome::kMalformed;
    if (!sink.append_spaces(at - written) || !sink.append(cell)) return Outcome::kStopped;
  }
  return Outcome::kOk;
}

// The source's lines are the lines outside blocks and the rows of blocks, joined by line feeds;
// block header lines add none.
template <typename Sink>
Outcome decode_into(std::string_view text, Sink& sink) {
  if (!is_form(text)) return Outcome::kMalformed;
  size_t pos = kMarker.size() + 1;
  uint64_t block_rows = 0;
  std::vector<Spec> specs;
  bool any = false;
  for (;;) {
    const size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == npos ? npos : nl - pos);
    // Headers are recognised only between blocks, so a row inside a block may start with
    // "#columns".
    if (block_rows == 0 && line.starts_with(kBlock)) {
      // A header on the last line is refused, since a block has at least one row.
      if (!parse_block(line, block_rows, specs) || nl == npos) return Outcome::kMalformed;
    } else {
      if (any && !sink.append("\n")) return Outcome::kStopped;
      any = true;
      const bool row = block_rows > 0;
      if (row) --block_rows;
      // Inside a block, an escaped line still counts as one of the rows.
      if (line.starts_with('\\')) {
        if (!sink.append(line.substr(1))) return Outcome::kStopped;
      } else if (row) {
        if (Outcome o = decode_row(line, specs, sink); o != Outcome::kOk) return o;
      } else if (!sink.append(line)) {
        return Outcome::kStopped;
      }
    }
    // Text that ends while rows are still owed to a block is malformed.
    if (nl == npos) return block_rows == 0 ? Outcome::kOk : Outcome::kMalformed;
    pos = nl + 1;
  }
}

}  // namespace

std::optional<std::string> encode(std::string_view text) {
  // The Encoder's 32-bit offsets, sentinel included, need the size below UINT32_MAX.
  if (text.empty() || text.starts_with("#aligned_columns") ||
      text.size() >= std::numeric_limits<uint32_t>::max())
    return std::nullopt;
  // Nothing comes back when no block makes the text shorter.
  return Encoder(text).run();
}

// Writes the form with no blocks, escaping lines as write does outside blocks, so decode gives the
// text back; empty text is accepted.
std::string carry(std::string_view text) {
  std::string out;
  out.reserve(text.size() + kMarker.size() + 16);
  out.append(kMarker);
  out.push_back('\n');
  for (size_t pos = 0;;) {
    const size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == npos ? npos : nl - pos);
    if (needs_escape(line)) out.push_back('\\');
    out.append(line);
    if (nl == npos) return out;
    out.push_back('\n');
    pos = nl + 1;
  }
}

bool is_form(std::string_view text) {
  return text.starts_with(kMarker) && text.size() > kMarker.size() && text[kMarker.size()] == '\n';
}

Result<std::string> decode(std::string_view text) {
  // The Builder carries a limit taken from the input size; any append it refuses ends decoding as
  // kStopped, reported below.
  text_sinks::Builder b{{}, text_sinks::expansion_limit(text.size())};
  b.out.reserve(std::min<uint64_t>(b.limit, 2 * uint64_t{text.size()}));
  switch (decode_into(text, b)) {
    case Outcome::kOk: return std::move(b.out);
    case Outcome::kMalformed:
      return Fail(NimbrelError::InvalidInput("aligned_columns: malformed text"));
    case Outcome::kStopped: break;
  }
  return Fail(NimbrelError::InvalidInput("aligned_columns: expands beyond " +
                                         std::to_string(b.limit) + " bytes"));
}

bool round_trips(std::string_view source, std::string_view candidate) {
  // Same walk as decode, with the source given to the comparer; it passes only on kOk and when
  // complete() holds.
  text_sinks::Comparer c{source};
  return decode_into(candidate, c) == Outcome::kOk && c.complete();
}

}  // namespace nimbrel::aligned_columns
