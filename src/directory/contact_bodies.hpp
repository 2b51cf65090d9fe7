#pragma once
// The request bodies of the contact routes as records, read from JSON with
// the shared body readers, with their declarative rules, and the payload
// rules shared by create and update: which role payloads a request may and
// must carry, the DUL base checks, and the profile patches the payloads give.
//
//   auto body = directory::ReadContactCreate(ex.Req().body);   // 400 "Invalid JSON" on failure
//   auto refused = validator.ValidateStruct(body->attributes);  // 422 each
//   auto patch = directory::ProfilePatchFor("pilot", body->attributes.payloads);
//
// A payload text is trimmed and counts only when not blank; flags, numbers and
// times count when given.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/contact.hpp"
#include "kernel/error.hpp"
#include "kernel/jsonapi.hpp"
#include "kernel/validator.hpp"

namespace directory {

// The six contact role codes, in the order of the payload table.
const std::vector<std::string_view>& ContactRoleCodes();
// Trimmed, lower-cased.
std::string normalizeContactRoleCode(std::string_view code);

struct DULBaseInput {
  std::string id;
};

struct PilotPayload {
  std::string pilot_category, short_name, license_no;
  std::optional<TimePoint> license_issued_at, license_expired_at;
  std::string technician_license_no;
  std::optional<bool> has_ifr_qualification, is_chief_pilot;
  std::optional<std::vector<std::string>> dul_base_ids;
  std::optional<std::vector<DULBaseInput>> dul_base;
  std::optional<std::int64_t> total_flight_minutes, responsible_pilot_minutes, second_pilot_minutes,
      double_command_minutes, flight_instructor_minutes, night_flight_minutes, ifr_flight_minutes;
  std::string location, postcode, street_line, note;
  std::optional<double> weight_kg;
};

struct DoctorPayload {
  std::string short_name, medical_license_no;
  std::optional<TimePoint> license_issued_at, license_expired_at;
  std::string specialization, sub_specialization;
  std::optional<bool> is_chief_physician;
  std::string location, postcode, street_line, note;
};

struct AirRescuerPayload {
  std::string short_name;
  std::optional<bool> is_chief_physician_in_charge, responsible_flight_rescuer;
  std::string location, postcode, street_line, note;
};

struct TechnicianPayload {
  std::string short_name, license_no;
  std::optional<bool> is_chief_technician, is_responsible_complaints;
  std::string location, postcode, street_line, note;
};

struct FlightAssistantPayload {
  std::string short_name, location, postcode, street_line, note;
};

struct StaffPayload {
  std::string short_name, role_label, location, postcode, street_line, note;
};

// The six payload objects a create or update may carry.
struct ContactPayloads {
  std::optional<PilotPayload> pilot;
  std::optional<DoctorPayload> doctor;
  std::optional<AirRescuerPayload> air_rescuer;
  std::optional<TechnicianPayload> technician;
  std::optional<FlightAssistantPayload> flight_assistant;
  std::optional<StaffPayload> staff;

  // Whether the payload of a contact role code is there.
  bool Has(std::string_view code) const;
  // The codes of the payloads present, in table order.
  std::vector<std::string> Present() const;
};

struct ContactCreateAttributes {
  std::string role_id;
  std::vector<std::string> role_ids;
  std::string email, sso_email;
  std::optional<bool> is_admin;
  std::string username, first_name, last_name, mobile_phone, timezone, file_uuid;
  std::optional<std::int64_t> sortkey;
  std::optional<bool> is_active;
  ContactPayloads payloads;
};

// A key that may be absent, null or an integer.
struct NullInt {
  bool present = false;
  std::optional<std::int64_t> value;
};

struct ContactUpdateAttributes {
  std::optional<std::string> role_id;
  std::optional<std::vector<std::string>> role_ids;
  std::optional<std::string> email, sso_email;
  std::optional<bool> is_admin;
  std::optional<std::string> username, first_name, last_name, mobile_phone, timezone, file_uuid;
  NullInt sortkey;
  std::optional<bool> is_active;
  ContactPayloads payloads;
};

struct ContactCreateRequest {
  std::string type;
  ContactCreateAttributes attributes;
};
struct ContactUpdateRequest {
  std::string type;
  ContactUpdateAttributes attributes;
};

// The bodies; a failure's text is the reader's (answered 400 "Invalid JSON").
kernel::Result<ContactCreateRequest> ReadContactCreate(std::string_view body);
kernel::Result<ContactUpdateRequest> ReadContactUpdate(std::string_view body);

// The bodies of the narrow updates and of the bulk change.
struct ContactStatusUpdateRequest {
  std::string type;
  bool is_active = false;
};
struct ContactRoleUpdateRequest {
  std::string type;
  std::string role_code;
};
struct ContactPilotCategoryUpdateRequest {
  std::string type;
  std::string pilot_category;
};
struct ContactLicenseUpdateRequest {
  std::string type;
  std::optional<std::string> license_no, medical_license_no;
};
struct ContactChiefFlagsUpdateRequest {
  std::string type;
  std::optional<bool> is_chief_pilot, is_chief_physician, is_chief_technician, is_chief_physician_in_charge;
};
struct ContactResponsibleComplaintsRequest {
  std::string type;
  bool is_responsible_complaints = false;
};
struct ContactBulkUpdateRequest {
  std::string type;
  std::vector<std::string> user_ids;
  bool is_active = false;
};
// Each reads data.type and its attributes; a failure's text is the reader's.
kernel::Result<void> ReadContactBody(std::string_view body, ContactStatusUpdateRequest& out);
kernel::Result<void> ReadContactBody(std::string_view body, ContactRoleUpdateRequest& out);
kernel::Result<void> ReadContactBody(std::string_view body, ContactPilotCategoryUpdateRequest& out);
kernel::Result<void> ReadContactBody(std::string_view body, ContactLicenseUpdateRequest& out);
kernel::Result<void> ReadContactBody(std::string_view body, ContactChiefFlagsUpdateRequest& out);
kernel::Result<void> ReadContactBody(std::string_view body, ContactResponsibleComplaintsRequest& out);
kernel::Result<void> ReadContactBody(std::string_view body, ContactBulkUpdateRequest& out);
const kernel::validation::Schema<ContactStatusUpdateRequest>& ValidationSchema(
    kernel::validation::Tag<ContactStatusUpdateRequest>);
const kernel::validation::Schema<ContactRoleUpdateRequest>& ValidationSchema(
    kernel::validation::Tag<ContactRoleUpdateRequest>);
const kernel::validation::Schema<ContactPilotCategoryUpdateRequest>& ValidationSchema(
    kernel::validation::Tag<ContactPilotCategoryUpdateRequest>);
const kernel::validation::Schema<ContactLicenseUpdateRequest>& ValidationSchema(
    kernel::validation::Tag<ContactLicenseUpdateRequest>);
const kernel::validation::Schema<ContactChiefFlagsUpdateRequest>& ValidationSchema(
    kernel::validation::Tag<ContactChiefFlagsUpdateRequest>);
const kernel::validation::Schema<ContactResponsibleComplaintsRequest>& ValidationSchema(
    kernel::validation::Tag<ContactResponsibleComplaintsRequest>);
const kernel::validation::Schema<ContactBulkUpdateRequest>& ValidationSchema(
    kernel::validation::Tag<ContactBulkUpdateRequest>);

// The declarative rules of the two bodies' attributes.
const kernel::validation::Schema<ContactCreateAttributes>& ValidationSchema(
    kernel::validation::Tag<ContactCreateAttributes>);
const kernel::validation::Schema<ContactUpdateAttributes>& ValidationSchema(
    kernel::validation::Tag<ContactUpdateAttributes>);
const kernel::validation::Schema<ContactPayloads>& ValidationSchema(kernel::validation::Tag<ContactPayloads>);
const kernel::validation::Schema<PilotPayload>& ValidationSchema(kernel::validation::Tag<PilotPayload>);
const kernel::validation::Schema<DoctorPayload>& ValidationSchema(kernel::validation::Tag<DoctorPayload>);
const kernel::validation::Schema<AirRescuerPayload>& ValidationSchema(kernel::validation::Tag<AirRescuerPayload>);
const kernel::validation::Schema<TechnicianPayload>& ValidationSchema(kernel::validation::Tag<TechnicianPayload>);
const kernel::validation::Schema<FlightAssistantPayload>& ValidationSchema(
    kernel::validation::Tag<FlightAssistantPayload>);
const kernel::validation::Schema<StaffPayload>& ValidationSchema(kernel::validation::Tag<StaffPayload>);

// The DUL base checks of a pilot payload: the first failure only.
std::optional<kernel::jsonapi::ErrorObject> validatePilotDULBasePayload(const PilotPayload& pilot);

// Each payload present whose code is not expected: "%s payload is not
// allowed for type %s"; then (required set) each expected code without its
// payload: "%s payload is required when role is selected".
std::vector<kernel::jsonapi::ErrorObject> validateRoleSpecificCreatePayload(const std::vector<std::string>& expected,
                                                                            std::string_view request_type,
                                                                            const ContactPayloads& payloads,
                                                                            bool required = true);

// The patch the payload of the role code gives; empty for another code or
// no payload.
ProfilePatch ProfilePatchFor(std::string_view role_code, const ContactPayloads& payloads);

}  // namespace directory
