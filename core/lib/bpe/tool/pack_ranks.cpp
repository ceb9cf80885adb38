// Build-time tool: packs a `.tiktoken` rank file into the rank image read by bpe::RankTable.
//
//   pack_ranks INPUT.tiktoken OUTPUT.bin
//
// The input is one `BASE64 SP RANK LF` line per token with ranks 0, 1, 2, ... in order. The tool
// rejects anything else (bad base64, ranks out of order, duplicate tokens, a missing single byte),
// so a damaged file fails the build instead of producing a tokenizer that counts wrong.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include "bpe/rank_table.h"

namespace {

using nimbrel::bpe::hash_bytes;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "pack_ranks: %s\n", message.c_str());
  std::exit(1);
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with '=' padding; false on any malformed input.
bool decode_base64(std::string_view in, std::string& out) {
  out.clear();
  if (in.empty() || in.size() % 4 != 0) return false;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = base64_value(c)) < 0) {
        return false;
      }
    }
    const uint32_t w =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | v[3];
    out.push_back(char(w >> 16));
    if (pad < 2) out.push_back(char(w >> 8));
    if (pad < 1) out.push_back(char(w));
  }
  return true;
}

std::vector<std::string> read_tokens(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die(std::string("cannot open ") + path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> tokens;
  size_t pos = 0;
  std::string token;
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) die("last line has no line feed");
    const std::string_view line(text.data() + pos, eol - pos);
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos)
      die("line " + std::to_string(tokens.size() + 1) + " has no space");
    if (!decode_base64(line.substr(0, sp), token))
      die("line " + std::to_string(tokens.size() + 1) + " has bad base64");
    if (line.substr(sp + 1) != std::to_string(tokens.size()))
      die("line " + std::to_string(tokens.size() + 1) + " does not hold the next rank");
    tokens.push_back(token);
    pos = eol + 1;
  }
  return tokens;
}

// The seam tables of the image (see rank_table.h).
struct SeamTables {
  std::vector<uint64_t> filter;
  std::vector<uint8_t> cont_pairs = std::vector<uint8_t>(nimbrel::bpe::kContinuationPairs);
  std::vector<uint64_t> bmp_single = std::vector<uint64_t>(65536 / 64);
  std::vector<uint64_t> bmp_plain = std::vector<uint64_t>(65536 / 64);
  uint32_t filter_bits;

  explicit SeamTables(uint32_t bits) : filter((size_t{1} << bits) / 64), filter_bits(bits) {}

  void add_key(const unsigned char* p, size_t n) {
    const auto b = nimbrel::bpe::seam_filter_probe(hash_bytes(p, n), filter_bits);
    filter[b.word] |= b.mask;
  }

  // Records the seam keys of the token t and the flags of its first two bytes.
  void add_token(const std::string& t) {
    using namespace nimbrel::bpe;
    const auto* p = reinterpret_cast<const unsigned char*>(t.data());
    const size_t n = t.size();
    if (n >= 2 && is_continuation(p[0])) cont_pairs[continuation_pair(p[0], p[1])] |= kStartsToken;
    for (size_t m = 1; m < n; ++m) {
      if (!is_continuation(p[m - 1]) || is_continuation(p[m])) continue;  // not a seam
      const size_t end = m + utf8_length(p[m]);
      if (end <= n) {
        add_key(p, end);
      } else {
        add_key(p, m + 1);
        cont_pairs[continuation_pair(p[m - 1], p[m])] |= kEndsShortKey;
      }
    }
  }

  // Marks the three-byte characters that merge into one token (the whole is a token and so is one
  // of its two pairs: three bytes merge only through a pair), and among them the plain ones, where
  // no token starts at the first continuation byte. Run after add_token has seen every token.
  void add_chars(const std::vector<std::string>& tokens) {
    using namespace nimbrel::bpe;
    std::unordered_set<std::string> pairs;
    for (const std::string& t : tokens)
      if (t.size() == 2) pairs.insert(t);
    for (const std::string& t : tokens) {
      const auto* p = reinterpret_cast<const unsigned char*>(t.data());
      if (t.size() != 3 || p[0] < 0xE0 || p[0] >= 0xF0 || !is_continuation(p[1]) ||
          !is_continuation(p[2]))
        continue;
      if (!pairs.contains(t.substr(0, 2)) && !pairs.contains(t.substr(1, 2))) continue;
      const uint32_t c = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      bmp_single[c >> 6] |= uint64_t{1} << (c & 63);
      if (!(cont_pairs[continuation_pair(p[1], p[2])] & kStartsToken))
        bmp_plain[c >> 6] |= uint64_t{1} << (c & 63);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace nimbrel::bpe;
  if (argc != 3) die("usage: pack_ranks INPUT.tiktoken OUTPUT.bin");
  const std::vector<std::string> tokens = read_tokens(argv[1]);

  RankImageHeader header{};
  std::memcpy(header.magic, kRankImageMagic, sizeof header.magic);
  header.byte_order = kRankImageByteOrder;
  header.token_count = static_cast<uint32_t>(tokens.size());
  header.slot_bits = 1;
  while ((size_t{1} << header.slot_bits) < tokens.size() * 5 / 2) ++header.slot_bits;  // load < 0.4
  if (tokens.size() >= (size_t{1} << kSlotRankBits)) die("too many tokens");
  header.filter_bits = 21;  // 2 Mbit: about one bit in ten set for 200k tokens
  // 1 Mbit for about 92k seam keys of o200k_base: a false hit for about one seam in seventy.
  header.seam_filter_bits = 20;
  SeamTables seams(header.seam_filter_bits);
  if (header.slot_bits > kFilterShift) die("slot index bits overlap the filter bits");

  std::vector<uint32_t> pair_ranks(65536, kNoRank);
  std::vector<uint64_t> filter((size_t{1} << header.filter_bits) / 64, 0);
  std::vector<uint64_t> slots(size_t{1} << header.slot_bits, 0);
  std::string blob;
  std::vector<bool> single_byte(256, false);
  const size_t mask = slots.size() - 1;
  for (uint32_t rank = 0; rank < tokens.size(); ++rank) {
    const std::string& t = tokens[rank];
    const auto* p = reinterpret_cast<const unsigned char*>(t.data());
    if (t.empty() || t.size() >= (size_t{1} << kSlotLenBits)) die("token length out of range");
    if (t.size() > header.max_token_len) header.max_token_len = static_cast<uint32_t>(t.size());
    if (t.size() == 1) single_byte[p[0]] = true;
    if (t.size() == 2) pair_ranks[(uint32_t{p[0]} << 8) | p[1]] = rank;
    const uint64_t h = hash_bytes(p, t.size());
    const uint64_t bit = (h >> kFilterShift) & ((uint64_t{1} << header.filter_bits) - 1);
    filter[bit >> 6] |= uint64_t{1} << (bit & 63);
    size_t i = h & mask;
    while (slots[i] != 0) {
      const uint64_t s = slots[i];
      const size_t len = (s >> kSlotLenShift) & ((1u << kSlotLenBits) - 1);
      const size_t off = (s >> kSlotOffsetShift) & ((uint64_t{1} << kSlotOffsetBits) - 1);
      if (len == t.size() && blob.compare(off, len, t) == 0)
        die("token of rank " + std::to_string(rank) + " appears twice");
      i = (i + 1) & mask;
    }
    if (blob.size() + t.size() >= (size_t{1} << kSlotOffsetBits)) die("token bytes too large");
    slots[i] =
        pack_slot(rank, static_cast<uint32_t>(t.size()), static_cast<uint32_t>(blob.size()), h);
    blob += t;
    seams.add_token(t);
  }
  for (bool present : single_byte)
    if (!present) die("a single byte is missing from the ranks");
  seams.add_chars(tokens);
  header.blob_size = static_cast<uint32_t>(blob.size());

  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(&header), sizeof header);
  out.write(reinterpret_cast<const char*>(pair_ranks.data()), pair_ranks.size() * sizeof(uint32_t));
  out.write(reinterpret_cast<const char*>(filter.data()), filter.size() * sizeof(uint64_t));
  out.write(reinterpret_cast<const char*>(slots.data()), slots.size() * sizeof(uint64_t));
  out.write(reinterpret_cast<const char*>(seams.filter.data()), seams.filter.size() * 8);
  out.write(reinterpret_cast<const char*>(seams.cont_pairs.data()), seams.cont_pairs.size());
  out.write(reinterpret_cast<const char*>(seams.bmp_single.data()), seams.bmp_single.size() * 8);
  out.write(reinterpret_cast<const char*>(seams.bmp_plain.data()), seams.bmp_plain.size() * 8);
  out.write(blob.data(), blob.size());
  if (!out.flush()) die(std::string("cannot write ") + argv[2]);
  return 0;
}
