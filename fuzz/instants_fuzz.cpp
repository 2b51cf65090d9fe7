// The readers of instants, calendar dates and clock times in request values
// and queue messages, and the SAML assertion's times. The first byte picks the reader, the rest is the text.
// What a reader takes names the instant it is read as: written again and
// read back it is the same one, and its year is the text's (or one off, by
// the offset); anything the value type cannot hold is refused.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity/fields.hpp"
#include "core/queue/wire.hpp"
#include "driver.hpp"
#include "identity/saml/messages.hpp"
#include "kernel/text.hpp"

namespace fields = core::entity::fields;

namespace {

// The year of an RFC 3339 text that was read (four digits at its start).
int YearOf(std::string_view text) { return std::stoi(std::string(text.substr(0, 4))); }

void SameYear(std::string_view read, std::string_view written) {
  const int a = YearOf(read), b = YearOf(written);
  fuzz::Check(a - b <= 1 && b - a <= 1);
}

void EntityInstant(std::string_view text) {
  auto t = fields::ParseInstant(text);
  if (!t) return;
  const std::string shown = fields::FormatInstant(*t);
  SameYear(kernel::text::TrimSpace(text), shown);
  auto again = fields::ParseInstant(shown);
  fuzz::Check(again && *again == std::chrono::floor<std::chrono::seconds>(*t));
  fuzz::Check(fields::FormatInstant(*again) == shown);
}

void Date(std::string_view text) {
  auto d = fields::ParseDate(text);
  if (!d) return;
  fuzz::Check(d->ok());
  fuzz::Check(fields::FormatDate(*d) == kernel::text::TrimSpace(text));
}

void Clock(std::string_view text) {
  auto t = fields::ParseClock(text);
  if (!t) return;
  fuzz::Check(t->count() >= 0 && t->count() < 24 * 3600);
  std::string given(kernel::text::TrimSpace(text));
  if (given.size() == 5) given += ":00";
  fuzz::Check(fields::FormatClock(*t) == given);
}

// The assertion's time attributes.
void SAMLTime(std::string_view text) {
  auto t = identity::saml::ParseSAMLTime(text);
  if (!t) return;
  SameYear(text, fields::FormatInstant(*t));
}

void QueueInstant(std::string_view text) {
  auto t = core::queue::ParseInstant(text);
  if (!t || !*t) return;
  const std::string shown = core::queue::FormatInstant(*t);
  SameYear(text, shown);
  auto again = core::queue::ParseInstant(shown);
  fuzz::Check(again && *again == *t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::RunPicked(data, size, {EntityInstant, Date, Clock, QueueInstant, SAMLTime});
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  auto add = [&](std::uint8_t reader, std::string_view text) { seeds.push_back(fuzz::Picked(reader, text)); };
  for (std::uint8_t reader : {0, 3, 4}) {
    for (auto t : {"2026-03-12T03:04:05Z", "2026-03-12T04:04:05.5+01:00", "2026-03-12T03:04:05.123456789Z",
                   "1000-01-01T00:00:00Z", "9999-12-31T23:59:59.999Z", "2024-02-29T23:59:59-23:59",
                   "0001-01-01T00:00:00Z", " 2026-03-12T03:04:05Z "}) {
      add(reader, t);
    }
  }
  for (auto t : {"2026-02-28", "2024-02-29", "2026-02-30", " 1999-12-31 ", "0000-01-01", "9999-12-31"}) add(1, t);
  for (auto t : {"00:00", "23:59", "23:59:59", "24:00", " 07:30 ", "12:60"}) add(2, t);
  return seeds;
}
