// SHA-256 (FIPS 180-4).
//
// `Hasher` digests a message fed in pieces of any size; `digest` and `hex_digest` do the same for a
// message held in one buffer. The hex form is 64 lower-case digits, two per digest byte, in digest
// order. Where the processor has the x86 SHA extensions the blocks are compressed with them, else
// by portable code; both give the same digests. Thread-safety: a `Hasher` is a plain value, one per
// thread; the free functions are pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::sha256 {

inline constexpr std::size_t kDigestSize = 32;
inline constexpr std::size_t kBlockSize = 64;

using Digest = std::array<std::uint8_t, kDigestSize>;

// How a Hasher compresses blocks: the fastest way this processor has, or the portable code alone
// (for tests that compare the two).
enum class Engine { kFastest, kPortable };

// Whether kFastest uses the processor's SHA instructions on this machine.
bool has_sha_instructions();

class Hasher {
 public:
  explicit Hasher(Engine engine = Engine::kFastest);

  // Appends `data` to the message.
  void update(std::string_view data);
  // Pads the message, returns its digest and starts a new, empty message.
  Digest finish();
  // Forgets everything fed so far.
  void reset();

 private:
  void compress_blocks(const std::uint8_t* blocks, std::size_t count);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, kBlockSize> buffer_;
  std::size_t buffered_ = 0;      // bytes waiting in buffer_, always < kBlockSize
  std::uint64_t total_bytes_ = 0;  // message length so far
  bool sha_instructions_ = false;
};

Digest digest(std::string_view data);

// The 64 lower-case hex digits of `d`.
std::string to_hex(const Digest& d);

// to_hex(digest(data)).
std::string hex_digest(std::string_view data);

}  // namespace nimbrel::sha256
