// SHA-256 against the FIPS 180-4 / NIST CAVS example vectors, and streaming against one-shot.
#include "sha256/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel::sha256 {
namespace {

struct Vector {
  std::string message;
  const char* hex;
};

// The published examples plus the SHA256ShortMsg byte vectors around the padding boundaries
// (55, 56 and 64 bytes change how many blocks the padding takes).
std::vector<Vector> NistVectors() {
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("\xbd"), "68325720aabd7c82f30f554b313d0570c95accbb7dc4b5aae11204c08ffe732b"},
      {std::string("\xc9\x8c\x8e\x55"), "7abc22c0ae5af26ce93dbb94433a0e0b2e119d014f8e7f65bd56c61ccccd9504"},
      {std::string(55, '\0'), "02779466cdec163811d078815c633f21901413081449002f24aa3e80f0b88ef7"},
      {std::string(56, '\0'), "d4817aa5497628e7c77e6b606107042bbba3130888c5f47a375e6179be789fbb"},
      {std::string(57, '\0'), "65a16cb7861335d5ace3c60718b5052e44660726da4cd13bb745381b235a1785"},
      {std::string(64, '\0'), "f5a5fd42d16a20302798ef6ed309979b43003d2320d9f0e8ea9831a92759fb4b"},
      {std::string(1000, 'A'), "c2e686823489ced2017f6059b8b239318b6364f6dcd835d0a519105a1eadd6e4"},
      {std::string(1005, 'U'), "f4d62ddec0f3dd90ea1380fa16a5ff8dc4c54b21740650f24afc4120903552b0"},
  };
}

std::string hex_digest_with(Engine engine, std::string_view message) {
  Hasher h(engine);
  h.update(message);
  return to_hex(h.finish());
}

// Both ways of compressing blocks: with the processor's SHA instructions (where it has them) and
// the portable code.
constexpr Engine kEngines[] = {Engine::kFastest, Engine::kPortable};

TEST(Sha256, MatchesNistVectors) {
  for (const auto& v : NistVectors()) {
    SCOPED_TRACE(v.message.size());
    EXPECT_EQ(hex_digest(v.message), v.hex);
    for (const Engine engine : kEngines) EXPECT_EQ(hex_digest_with(engine, v.message), v.hex);
  }
}

// Long messages of varied bytes, so that every round and schedule word of many blocks is exercised
// and the two ways of compressing blocks are compared beyond the fixed vectors.
TEST(Sha256, TheTwoBlockFunctionsAgree) {
  std::string message;
  uint32_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1103515245u + 12345u;
    message.push_back(char(x >> 23));
  }
  for (size_t length : {0, 1, 63, 64, 65, 127, 128, 1000, 4096, 20000}) {
    const std::string_view m = std::string_view(message).substr(0, length);
    EXPECT_EQ(hex_digest_with(Engine::kFastest, m), hex_digest_with(Engine::kPortable, m)) << length;
  }
}

// Feeding a message in pieces of every size from 1 to 130 crosses every buffer boundary case.
TEST(Sha256, StreamingInPiecesMatchesOneShot) {
  std::string message;
  for (int i = 0; i < 300; ++i) message.push_back(char(i * 31 + 7));
  const std::string expected = hex_digest(message);
  for (const Engine engine : kEngines) {
    for (size_t piece = 1; piece <= 130; ++piece) {
      Hasher h(engine);
      for (size_t at = 0; at < message.size(); at += piece)
        h.update(std::string_view(message).substr(at, piece));
      EXPECT_EQ(to_hex(h.finish()), expected) << "piece size " << piece;
    }
  }
}

TEST(Sha256, FinishStartsAFreshMessage) {
  Hasher h;
  h.update("garbage");
  h.reset();
  h.update("abc");
  EXPECT_EQ(to_hex(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(h.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace nimbrel::sha256
