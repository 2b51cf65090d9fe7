// The readers of single request values: UUID texts, Base64 in both
// alphabets and decimal integers. The first byte picks the reader, the rest
// is the text. Whatever a reader takes must be written again as the text it
// read (or, where the reader is lenient by its contract, as the canonical
// form of it), and read again to the same value.
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "driver.hpp"
#include "kernel/base64.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/id.hpp"
#include "kernel/text.hpp"

namespace {

void Uuid(std::string_view text) {
  auto id = kernel::Id::Parse(text);
  if (!id) return;
  fuzz::Check(!id->Empty());
  const std::string shown = id->ToString();
  fuzz::Check(shown.size() == text.size());
  // The separators are not examined; every digit comes back in lower case.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      fuzz::Check(shown[i] == '-');
    } else {
      fuzz::Check(shown[i] == static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
    }
  }
  auto again = kernel::Id::Parse(shown);
  fuzz::Check(again && *again == *id);
  auto bytes = kernel::Id::FromBytes(std::span<const std::uint8_t>(id->Data()));
  fuzz::Check(bytes && *bytes == *id);
}

void Base64(std::string_view text) {
  // The decoders are strict: what they take is exactly what the encoders write.
  if (auto std = kernel::base64::DecodeStd(text)) fuzz::Check(kernel::base64::EncodeStd(*std) == text);
  if (auto url = kernel::base64::DecodeURL(text)) fuzz::Check(kernel::base64::EncodeURL(*url) == text);
  // Any bytes survive either encoding.
  std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto std_back = kernel::base64::DecodeStd(kernel::base64::EncodeStd(raw));
  fuzz::Check(std_back && std::equal(std_back->begin(), std_back->end(), raw.begin(), raw.end()));
  auto url_back = kernel::base64::DecodeURL(kernel::base64::EncodeURL(raw));
  fuzz::Check(url_back && std::equal(url_back->begin(), url_back->end(), raw.begin(), raw.end()));
}

void Integer(std::string_view text) {
  auto v = kernel::text::ParseInt(text);
  fuzz::Check(kernel::handlers::ParseIntDefault(text, 7) == (v ? *v : 7));
  if (!v) return;
  const std::string shown = std::to_string(*v);
  fuzz::Check(kernel::text::ParseInt(shown) == v);
  // The canonical text (no "+", no leading zeros, no "-0") comes back as it was.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  const bool canonical = text.front() != '+' && (digits.size() == 1 || digits.front() != '0') && text != "-0";
  if (canonical) fuzz::Check(shown == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::RunPicked(data, size, {Uuid, Base64, Integer});
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  auto add = [&](std::uint8_t reader, std::string_view text) { seeds.push_back(fuzz::Picked(reader, text)); };
  for (auto t : {"018f3abc-def0-7abc-9def-0123456789ab", "018F3ABC-DEF0-7ABC-9DEF-0123456789AB",
                 "00000000-0000-0000-0000-000000000000", "018f3abcxdef0y7abcz9def_0123456789ab"}) {
    add(0, t);
  }
  for (auto t : {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg", "-_-_", "+/+/", "AAEC/w==", "Zh==", "Zm9=", "Zg=", "Z"}) add(1, t);
  for (auto t : {"0", "-0", "+0", "42", "+42", "-42", "007", "9223372036854775807", "-9223372036854775808",
                 "9223372036854775808", "-9223372036854775809", " 1", "1 ", "--1", "+-1", "1e3", "0x10"}) {
    add(2, t);
  }
  return seeds;
}
