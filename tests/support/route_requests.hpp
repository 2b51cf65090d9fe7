#pragma once
// One valid request for each route of the route table, on the whole
// application over the seeded tables (support/seeded_tables.hpp, support/
// whole_app.hpp), asked by the administrator: what the tests that run every
// route send (the store failures, the parallel writes).
//
// Targets, bodies and setup statements name seeded rows and fresh values by
// placeholders, resolved anew for every request sent:
//   {table}      the id of the first seeded row of table ({table.3}: the
//                fourth; rows 16 to 19 are referenced by no other row)
//   {new}        a fresh UUIDv7 ({new.2}: the second fresh one of the same
//                request, the same in target, body and setup)
//   {n}          a number of this request alone, for unique names and codes
//   {admin}      the administrator's user id
//   {day}        a date of its own for this request (2030-01-01 onwards)
//   {letters}    two capital letters of its own for this request (a code)
//   {totp_code}  the code of the current time step of kTOTPSecret
//   {totp_sealed} kTOTPSecret sealed with kTOTPSecretKeyB64, in hex (for
//                UNHEX in a setup statement)
// An id is written as its text form. Rows a request needs beyond the seeded
// ones are made by its setup statements (SQL with the same placeholders),
// run before every send; what they make is left behind. Objects it needs in
// the object store are named by objects.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/id.hpp"

namespace testenv {

// The key that seals TOTP secrets in the whole application of the tests,
// and the secret of the TOTP set-ups that route requests write.
inline constexpr std::string_view kTOTPSecretKeyB64 = "MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDE=";
inline constexpr std::string_view kTOTPSecret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

struct RouteRequest {
  std::string method;   // as the route table has it
  std::string pattern;  // as the route table has it
  std::string target;   // path and query
  std::string body;     // JSON; empty for none
  std::vector<std::string> setup;
  // Sent with a session of its own, for a route that ends or changes the
  // session it is sent with (sign-out, a session's removal).
  bool own_session = false;
  // Sent without the administrator's cookies (sign-in, registration, the
  // links of e-mails).
  bool anonymous = false;
  // Extra request headers.
  std::vector<std::pair<std::string, std::string>> headers;
  // Objects the request finds in the object store (support/fake_store.hpp),
  // put there before every send: what an uploader left.
  struct StoredObject {
    std::string key;  // without the bucket, placeholders allowed
    std::size_t size = 0;
    std::string content_type;
  };
  std::vector<StoredObject> objects;
  // Why the tests that send every route leave this one out; empty for none.
  std::string left_out;
  // It waits for the file worker to make an uploaded file ready: sent with
  // the worker's stand-in running (WholeApp::RunFileWorkerStandIn).
  bool file_worker = false;
  // The second step of a two-step ceremony (a passkey's) makes its body at
  // send time from what the first step answers, in place of body.
  struct Ceremony {
    // Sends a POST as the administrator and gives its answer's body; an
    // answer other than 200 throws.
    std::function<std::string(const std::string& target, const std::string& body)> first;
    kernel::Id admin;
    std::string admin_email;
  };
  std::function<std::string(const Ceremony&)> body_from;
};

// The passkey relying party of the whole application of the tests.
inline constexpr std::string_view kWebAuthnRPID = "localhost";
inline constexpr std::string_view kWebAuthnOrigin = "http://localhost:3000";

// Every entry, in the order the parts below give them.
const std::vector<RouteRequest>& RouteRequests();

// The parts, one per module, each a list of entries.
std::vector<RouteRequest> IdentityRouteRequests();
std::vector<RouteRequest> AccessRouteRequests();
std::vector<RouteRequest> FilesRouteRequests();
std::vector<RouteRequest> DirectoryRouteRequests();
std::vector<RouteRequest> OrgRouteRequests();
std::vector<RouteRequest> FleetRouteRequests();
std::vector<RouteRequest> FlightsRouteRequests();
std::vector<RouteRequest> InspectionsRouteRequests();
std::vector<RouteRequest> RosterRouteRequests();
std::vector<RouteRequest> CatalogsRouteRequests();
std::vector<RouteRequest> HemsRouteRequests();

// A setup statement making a helicopter of the send's own, {new.5}: no part
// fitted, no files, so that an inspection of it asks for no checks.
std::vector<std::string> HelicopterOfItsOwn();

// What the placeholders of one send stand for.
struct Placeholders {
  std::map<std::string, std::vector<kernel::Id>> rows;  // seeded ids by table, in row order
  kernel::Id admin;
  long n = 0;  // this send's number
  std::map<int, kernel::Id> fresh;
};
// text with its placeholders replaced; an unknown table or row throws.
std::string Resolve(const std::string& text, Placeholders& values);

}  // namespace testenv
