// Padded base64 with a strict decoder.
#include "platform/webapp/base64.hpp"

#include <array>

namespace tesk::webapp {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

// Bit 31 of a decoding table entry marks a character outside the alphabet.
constexpr uint32_t kInvalid = uint32_t{1} << 31;

// For each of the four places in a group, every character's six bits already shifted to their
// place in the group's 24 bits, so a group decodes with four look-ups and three ORs.
constexpr std::array<std::array<uint32_t, 256>, 4> make_shifted() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (int place = 0; place < 4; ++place) {
    for (int c = 0; c < 256; ++c) {
      const int d = kTable[static_cast<size_t>(c)];
      t[static_cast<size_t>(place)][static_cast<size_t>(c)] =
          d < 0 ? kInvalid : static_cast<uint32_t>(d) << (18 - 6 * place);
    }
  }
  return t;
}
constexpr auto kShifted = make_shifted();
}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<uint8_t>{};
  // Only the last group may end in padding: "x===" never decodes, "xx==" gives one byte and
  // "xxx=" two. The pad characters then stand for zero bits.
  size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t groups = text.size() / 4;
  std::vector<uint8_t> out(groups * 3 - pad);
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  uint8_t* to = out.data();
  uint32_t bad = 0;  // the high bit is set once any character was outside the alphabet
  for (size_t g = 0; g + 1 < groups; ++g, in += 4, to += 3) {
    const uint32_t v = kShifted[0][in[0]] | kShifted[1][in[1]] | kShifted[2][in[2]] | kShifted[3][in[3]];
    bad |= v;
    to[0] = static_cast<uint8_t>(v >> 16);
    to[1] = static_cast<uint8_t>(v >> 8);
    to[2] = static_cast<uint8_t>(v);
  }
  uint32_t v = kShifted[0][in[0]] | kShifted[1][in[1]];
  if (pad < 2) v |= kShifted[2][in[2]];
  if (pad < 1) v |= kShifted[3][in[3]];
  bad |= v;
  if (bad & kInvalid) return std::nullopt;
  to[0] = static_cast<uint8_t>(v >> 16);
  if (pad < 2) to[1] = static_cast<uint8_t>(v >> 8);
  if (pad < 1) to[2] = static_cast<uint8_t>(v);
  return out;
}

}  // namespace tesk::webapp
