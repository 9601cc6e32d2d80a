/*
 * Converts bytes to padded Base64 text and back. Both directions rest on one alphabet: the encoder
 * indexes it, and the decoder looks characters up in a reverse table computed from it at compile
 * time. Decoding gathers one group of up to four characters at a time and stops at the first bad
 * position, which becomes the error's text. The byte-list overloads only change types and leave
 * the work to the text versions.
 */
#include "agent/pkg/helpers/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace agent::helpers {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Has an entry for all 256 byte values, so any input byte is a valid index. Bytes outside the
// alphabet hold -1: 'B' gives 1, '=' gives -1.
constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

runtime::Error corrupt(size_t at) { return runtime::Error(fmt::format("illegal base64 data at input byte {}", at)); }

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // The inner cast matters where char is signed: byte 0xFF would otherwise widen to 0xFFFFFFFF and
  // overwrite its neighbours' bits in the group.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left; the absent ones count as zero bits. "M" (0x4D) gives 0x4D0000, so
    // indexes 19 and 16, and "TQ==".
    uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

runtime::Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t si = 0;
  auto skipBreaks = [&] {
    while (si < text.size() && (text[si] == '\n' || text[si] == '\r')) ++si;
  };
  // Each round decodes one group. Text without padding may end only between groups, and empty text
  // decodes to empty bytes.
  for (;;) {
    skipBreaks();
    if (si == text.size()) return out;
    uint32_t acc = 0;
    int have = 0;
    bool padded = false;
    while (have < 4) {
      skipBreaks();
      // Text that ends inside a group is reported near the group's start, by stepping back over
      // the characters taken: "TWF" fails at 3 - 3 = 0.
      if (si == text.size()) return runtime::Fail(corrupt(si - static_cast<size_t>(have)));
      const char c = text[si];
      if (c == '=') {
        // Padding may only follow two or three data characters, and "x=" needs a second "=".
        if (have < 2) return runtime::Fail(corrupt(si));
        if (have == 2) {
          ++si;
          skipBreaks();
          // Positions as our peers' decoders report them: the input's length when the second
          // "=" is missing, the byte before a wrong one.
          if (si == text.size()) return runtime::Fail(corrupt(text.size()));
          if (text[si] != '=') return runtime::Fail(corrupt(si - 1));
        }
        ++si;
        padded = true;
        break;
      }
      const int8_t v = kDecode[static_cast<uint8_t>(c)];
      if (v < 0) return runtime::Fail(corrupt(si));
      acc = acc << 6 | static_cast<uint32_t>(v);
      ++have;
      ++si;
    }
    // Aligns a short group as if four characters had been read, so the shifts below fit every
    // length. "TQ==" has 0x4D0 after two characters; shifted by 12 it is 0x4D0000, whose top byte
    // is "M".
    acc <<= 6 * (4 - have);
    out += static_cast<char>(acc >> 16 & 0xff);
    if (have >= 3) out += static_cast<char>(acc >> 8 & 0xff);
    if (have == 4) out += static_cast<char>(acc & 0xff);
    // Padding ends the whole text, so joined texts are refused: "TQ==TQ==" fails at byte 4.
    if (padded) {
      skipBreaks();
      if (si != text.size()) return runtime::Fail(corrupt(si));
      return out;
    }
  }
}

std::string EncodeBase64(const std::vector<uint8_t>& bytes) {
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

runtime::Result<std::vector<uint8_t>> DecodeBase64Bytes(std::string_view text) {
  auto raw = DecodeBase64(text);
  if (!raw) return runtime::Fail(raw.error());
  return std::vector<uint8_t>(raw->begin(), raw->end());
}

}  // namespace agent::helpers
