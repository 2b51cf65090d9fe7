/*
 * Joins the modules' request lists into one lasting list and fills in the placeholders of their
 * texts. The target, body and setup texts of one send go through Resolve with one Placeholders
 * value, which must already hold the seeded ids, the administrator's id and the send's number.
 * Resolve adds the fresh ids to that same value, so the texts resolved with it agree on them. The
 * next send needs an empty fresh map, or it would get the ids of the last one.
 */
#include "support/route_requests.hpp"

#include <chrono>
#include <cstdio>
#include <regex>
#include <stdexcept>

#include "identity/secret_protector.hpp"
#include "identity/totp/totp.hpp"
#include "kernel/base64.hpp"
#include "kernel/instant.hpp"
#include "kernel/uuid.hpp"

namespace testenv {

const std::vector<RouteRequest>& RouteRequests() {
  // Built at the first call and kept until the program ends, so references to its entries stay
  // valid. Threads that call it at the same time wait for the one build.
  static const std::vector<RouteRequest> all = [] {
    std::vector<RouteRequest> out;
    for (auto part : {IdentityRouteRequests, AccessRouteRequests, FilesRouteRequests, DirectoryRouteRequests,
                      OrgRouteRequests, FleetRouteRequests, FlightsRouteRequests, InspectionsRouteRequests,
                      RosterRouteRequests, CatalogsRouteRequests, HemsRouteRequests}) {
      for (auto& r : part()) out.push_back(std::move(r));
    }
    return out;
  }();
  return all;
}

namespace {

std::string SealedTOTPSecretHex() {
  auto key_bytes = kernel::base64::DecodeStd(kTOTPSecretKeyB64);
  identity::AESGCMProtector::Key key{};
  if (!key_bytes || key_bytes->size() != key.size()) throw std::runtime_error("the TOTP test key is no 32 bytes");
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  // What is sealed is the base32 text itself, not the bytes it decodes to.
  auto sealed = identity::AESGCMProtector(key).Encrypt(
      std::span(reinterpret_cast<const std::uint8_t*>(kTOTPSecret.data()), kTOTPSecret.size()));
  if (!sealed) throw std::runtime_error("sealing the TOTP test secret: " + sealed.error().Message());
  std::string hex;
  for (std::uint8_t b : *sealed) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", b);
    hex += buf;
  }
  return hex;
}

}  // namespace

std::vector<std::string> HelicopterOfItsOwn() {
  return {"INSERT INTO `helicopters` (`id`, `designation`, `identifier`, `type`) VALUES "
          "(UNHEX(REPLACE('{new.5}', '-', '')), 'Own {n}', 'D-O{n}', 'EC135')"};
}

std::string Resolve(const std::string& text, Placeholders& values) {
  // The name must follow the brace directly, so the braces of JSON are left alone: of {n}}}} only
  // {n} is taken.
  static const std::regex placeholder(R"(\{([a-z_]+)(?:\.([0-9]+))?\})");
  std::string out;
  auto at = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) {
    const auto& m = *it;
    out.append(at, m[0].first);
    at = m[0].second;
    const std::string name = m[1].str();
    const int index = m[2].matched ? std::stoi(m[2].str()) : 0;
    if (name == "new") {
      // A missing index counts as 0, so {new} and {new.0} are the same id.
      auto [slot, made] = values.fresh.try_emplace(index);
      if (made) slot->second = kernel::uuidv7::MustNew();
      out += slot->second.ToString();
    } else if (name == "n") {
      out += std::to_string(values.n);
    } else if (name == "letters") {
      // Two capital letters of this send's own, for two-letter codes.
      const long k = values.n % (26 * 26);
      // n = 27 gives BB; n = 676 starts again at AA.
      out += static_cast<char>('A' + k / 26);
      out += static_cast<char>('A' + k % 26);
    } else if (name == "totp_code") {
      const auto key = identity::totp::DecodeBase32(kTOTPSecret);
      out += identity::totp::CodeAt(*key, identity::totp::StepOf(kernel::NowInstant()));
    } else if (name == "totp_sealed") {
      out += SealedTOTPSecretHex();
    } else if (name == "admin") {
      out += values.admin.ToString();
    } else if (name == "day") {
      // A day of its own for each send: 2030-01-01 onwards.
      using namespace std::chrono;
      // n = 31 gives 2030-02-01; the dates repeat after 20000 sends.
      const year_month_day ymd{sys_days{year{2030} / January / 1} + days{values.n % 20'000}};
      char buf[16];
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
      out += buf;
    } else {
      const auto rows = values.rows.find(name);
      // Rows count from 0: {roles.16} needs at least 17 seeded roles.
      if (rows == values.rows.end() || static_cast<std::size_t>(index) >= rows->second.size()) {
        throw std::runtime_error("no seeded row " + m[0].str());
      }
      out += rows->second[static_cast<std::size_t>(index)].ToString();
    }
  }
  out.append(at, text.cend());
  return out;
}

}  // namespace testenv
