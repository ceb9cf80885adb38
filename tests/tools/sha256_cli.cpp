// Hashes test messages for the differential test against Python's hashlib.
//
// Each input line is "<piece>:<hex message>". The message is fed to the hasher in pieces of <piece>
// bytes (0: in one call); the output line is the lower-case hex digest.
#include <cstdio>
#include <iostream>
#include <string>

#include "sha256/sha256.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decode_hex(const std::string& hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(char(hi * 16 + lo));
  }
  return true;
}

}  // namespace

int main() {
  std::string line, message;
  while (std::getline(std::cin, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || !decode_hex(line.substr(colon + 1), message)) {
      std::cerr << "bad input line\n";
      return 2;
    }
    const size_t piece = std::stoul(line.substr(0, colon));
    nimbrel::sha256::Hasher h;
    if (piece == 0) {
      h.update(message);
    } else {
      for (size_t at = 0; at < message.size(); at += piece)
        h.update(std::string_view(message).substr(at, piece));
    }
    std::cout << nimbrel::sha256::to_hex(h.finish()) << '\n';
  }
  return 0;
}
