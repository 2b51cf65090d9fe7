/*
 * Encodes bytes as base64 and decodes the text strictly, with one shared routine for each
 * direction that takes the alphabet or its reverse table as an argument. The padded decoder checks
 * characters, length and padding over the whole text first, then passes the body without its
 * padding to the shared decoder; the unpadded one goes there directly.
 */
#include "kernel/base64.hpp"

#include <array>

namespace kernel::base64 {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;

constexpr Table Reverse(std::string_view alphabet) {
  Table t{};
  // Zero is the value of 'A', so -1 has to mark the bytes outside the alphabet.
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr Table kStdReverse = Reverse(kStd);
constexpr Table kURLReverse = Reverse(kURL);

std::string Encode(std::span<const std::uint8_t> data, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(v >> shift) & 0x3F]);
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 0x3F]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Error Illegal(std::size_t offset) { return Error("illegal base64 data at input byte " + std::to_string(offset)); }

// The characters before any padding, in groups of four (the last one shorter).
Result<std::vector<std::uint8_t>> DecodeBody(std::string_view body, const Table& table) {
  std::vector<std::uint8_t> out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    std::int8_t v = table[static_cast<unsigned char>(body[i])];
    if (v < 0) return Fail(Illegal(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Fewer than 8 bits wait between rounds. For "QQ" (16, 16) the second character makes 12 bits
    // holding 1040: 1040 >> 4 = 65 goes out and 4 zero bits stay.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // A lone last character has only six bits, too few for a byte; the zero check below would let
  // "A" through.
  if (body.size() % 4 == 1) return Fail(Illegal(body.size() - 1));
  // What an encoder leaves in the last character beyond the data is zero.
  if (acc != 0) return Fail(Illegal(body.size() - 1));
  return out;
}

}  // namespace

std::string EncodeStd(std::span<const std::uint8_t> data) { return Encode(data, kStd, true); }
std::string EncodeURL(std::span<const std::uint8_t> data) { return Encode(data, kURL, false); }

Result<std::vector<std::uint8_t>> DecodeStd(std::string_view text) {
  // Runs before the length check, so that a bad character is reported at its own offset and not at
  // the end of the text.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=' && kStdReverse[static_cast<unsigned char>(text[i])] < 0) return Fail(Illegal(i));
  }
  if (text.size() % 4 != 0) return Fail(Illegal(text.size()));
  // Counts two at most; in "A===" the third '=' stays in the body and is refused at offset 1.
  std::size_t pads = 0;
  while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  std::string_view body = text.substr(0, text.size() - pads);
  if (auto at = body.find('='); at != std::string_view::npos) return Fail(Illegal(at));
  return DecodeBody(body, kStdReverse);
}

Result<std::vector<std::uint8_t>> DecodeURL(std::string_view text) { return DecodeBody(text, kURLReverse); }

}  // namespace kernel::base64
