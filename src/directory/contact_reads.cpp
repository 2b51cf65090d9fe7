// The contact statement: a users row with its primary role, its six profiles,
// its assigned roles and its base roles as one flat row, with the list's
// filters, search, order and paging.
#include <functional>
#include <utility>

#include "core/entity/parts.hpp"
#include "directory/contact_repository.hpp"
#include "directory/profiles.hpp"
#include "identity/admin_role.hpp"
#include "kernel/appctx.hpp"
#include "kernel/sortkey.hpp"
#include "kernel/text.hpp"

namespace directory {

namespace db = core::db;

namespace {

// One expression of the select list with the member its column fills.
struct Selected {
  // Values are read by position, so the column name here plays no part in filling the member.
  std::string sql;  // "<expression> AS <column>"
  // Type-erased so that members of different types can sit in one vector. The last argument is the
  // column's index in the row, which Decode supplies from the entry's place in the list.
  std::function<void(ContactListItem&, const db::Row&, std::size_t)> set;
};

// M is deduced from the member pointer, so an entry names no type: the member's declaration
// decides how its column is converted. Nothing compares the two at compile time, so after changing
// a member's type check that its SQL expression still yields a value of that type.
template <class M>
Selected As(std::string expression, std::string_view column, M ContactListItem::*member) {
  // The lambda holds the member pointer by value because it runs long after this call has
  // returned, from the static list.
  return {std::move(expression) + " AS " + std::string(column),
          [member](ContactListItem& item, const db::Row& row, std::size_t i) {
            item.*member = row.Get<std::remove_cvref_t<M>>(i);
          }};
}

// A profile column under its role's prefix: pp.note AS pilot_note.
template <class M>
Selected Profile(std::string_view alias, std::string_view prefix, std::string_view column, M ContactListItem::*member) {
  // The prefix keeps apart columns that several profiles share. Without it "note" would stand six
  // times under one name, beside the merged note of the main list; with it the doctor's becomes
  // "dp.note AS doctor_note".
  return As(std::string(alias) + "." + std::string(column), std::string(prefix) + "_" + std::string(column), member);
}

// The effective code of a role row under alias, lower-cased.
std::string EffectiveCode(std::string_view alias) {
  const std::string a(alias);
  // NULLIF turns an empty code into NULL so that COALESCE moves on to the name: code '' with name
  // 'Pilot' gives 'pilot', while code 'ADM' with name 'Admin' gives 'adm'. Values compared with
  // the result must be lower-case already. If the alias comes from a LEFT JOIN without a match,
  // the result is NULL.
  return "LOWER(COALESCE(NULLIF(" + a + ".code, ''), " + a + ".name))";
}

// The select list, in the order the columns are read.
const std::vector<Selected>& SelectList() {
  using C = ContactListItem;
  // An entry's place is its column index, so a new column needs just one entry here. The merged
  // short_name, license_no, location and note take the first profile value that is not NULL, pilot
  // first; an empty string counts as a value and hides later profiles. In the packed lists CONCAT
  // gives NULL when one part is NULL, and GROUP_CONCAT then drops the entry; the COALESCE around
  // the category name keeps the entry of a base without a category, with an empty fourth field.
  static const std::vector<Selected> list = {
      As("users.id", "user_id", &C::user_id),
      As("users.created_by", "created_by", &C::created_by),
      As("users.updated_by", "updated_by", &C::updated_by),
      As("COALESCE(NULLIF(roles.code, ''), roles.name)", "role_code", &C::role_code),
      As("roles.name", "role_name", &C::role_name),
      As("pp.pilot_category", "pilot_category", &C::pilot_category),
      As("users.username", "username", &C::username),
      As("users.email", "email", &C::email),
      As("users.sso_email", "sso_email", &C::sso_email),
      As("EXISTS (SELECT 1 FROM user_roles ur_admin JOIN roles r_admin ON r_admin.id = ur_admin.role_id "
         "WHERE ur_admin.user_id = users.id AND " +
             EffectiveCode("r_admin") + " = 'admin')",
         "is_admin", &C::is_admin),
      As("users.first_name", "first_name", &C::first_name),
      As("users.last_name", "last_name", &C::last_name),
      As("COALESCE(pp.short_name, dp.short_name, arp.short_name, tp.short_name, fap.short_name, sp.short_name)",
         "short_name", &C::short_name),
      As("COALESCE(pp.license_no, tp.license_no)", "license_no", &C::license_no),
      As("dp.medical_license_no", "medical_license_no", &C::medical_license),
      As("COALESCE(pp.location, dp.location, arp.location, tp.location, fap.location, sp.location)", "location",
         &C::location),
      As("users.mobile_phone", "mobile_phone", &C::mobile_phone),
      As("users.profile_attachment_id", "profile_attachment_id", &C::profile_attachment_id),
      As("(COALESCE(OCTET_LENGTH(users.password_hash), 0) > 0)", "has_password", &C::has_password),
      As("users.sortkey", "sortkey", &C::sortkey),
      As("COALESCE(pp.note, dp.note, arp.note, tp.note, fap.note, sp.note, '')", "note", &C::note),
      // Base roles of live bases: "<base id>|<base name>|<role code>|<category name>".
      As("(SELECT GROUP_CONCAT(CONCAT(LOWER(HEX(bcr.base_id)), '|', LOWER(HEX(b.base)), '|', bcr.role_code, '|', "
         "LOWER(HEX(COALESCE(bc.name, ''))))) FROM base_contact_roles bcr "
         "JOIN bases b ON b.id = bcr.base_id AND b.deleted_at IS NULL "
         "LEFT JOIN base_categories bc ON bc.id = b.base_category_id WHERE bcr.contact_id = users.id)",
         "base_roles_raw", &C::base_roles_raw),
      // Assigned roles: "<id>|<name>|<effective code>", the code in hex too,
      // so that a name holding "," or "|" cannot split its entry.
      As("(SELECT GROUP_CONCAT(CONCAT(LOWER(HEX(r_all.id)), '|', LOWER(HEX(r_all.name)), '|', LOWER(HEX(" +
             EffectiveCode("r_all") +
             ")))) FROM user_roles ur_all JOIN roles r_all ON r_all.id = ur_all.role_id "
             "WHERE ur_all.user_id = users.id)",
         "roles_raw", &C::roles_raw),
      As("users.is_active", "is_active", &C::is_active),
      As("users.created_at", "created_at", &C::created_at),
      As("users.updated_at", "updated_at", &C::updated_at),

      Profile("pp", "pilot", "short_name", &C::pilot_short_name),
      Profile("pp", "pilot", "license_no", &C::pilot_license_no),
      Profile("pp", "pilot", "license_issued_at", &C::pilot_license_issued_at),
      Profile("pp", "pilot", "license_expired_at", &C::pilot_license_expired_at),
      Profile("pp", "pilot", "technician_license_no", &C::pilot_technician_license_no),
      Profile("pp", "pilot", "has_ifr_qualification", &C::pilot_has_ifr_qualification),
      Profile("pp", "pilot", "is_chief_pilot", &C::pilot_is_chief_pilot),
      // From the DUL base roles on live DUL bases, for every contact; the
      // profile's own is_dul is not read.
      As("(EXISTS (SELECT 1 FROM base_contact_roles bcr_dul JOIN bases b_dul ON b_dul.id = bcr_dul.base_id "
         "AND b_dul.deleted_at IS NULL WHERE bcr_dul.contact_id = users.id AND LOWER(bcr_dul.role_code) = 'dul' "
         "AND b_dul.dul = 1))",
         "pilot_is_dul", &C::pilot_is_dul),
      Profile("pp", "pilot", "total_flight_minutes", &C::pilot_total_flight_minutes),
      Profile("pp", "pilot", "responsible_pilot_minutes", &C::pilot_responsible_pilot_minutes),
      Profile("pp", "pilot", "second_pilot_minutes", &C::pilot_second_pilot_minutes),
      Profile("pp", "pilot", "double_command_minutes", &C::pilot_double_command_minutes),
      Profile("pp", "pilot", "flight_instructor_minutes", &C::pilot_flight_instructor_minutes),
      Profile("pp", "pilot", "night_flight_minutes", &C::pilot_night_flight_minutes),
      Profile("pp", "pilot", "ifr_flight_minutes", &C::pilot_ifr_flight_minutes),
      Profile("pp", "pilot", "location", &C::pilot_location),
      Profile("pp", "pilot", "postcode", &C::pilot_postcode),
      Profile("pp", "pilot", "street_line", &C::pilot_street_line),
      Profile("pp", "pilot", "note", &C::pilot_note),
      Profile("pp", "pilot", "weight_kg", &C::pilot_weight_kg),

      Profile("dp", "doctor", "short_name", &C::doctor_short_name),
      Profile("dp", "doctor", "medical_license_no", &C::doctor_medical_license_no),
      Profile("dp", "doctor", "license_issued_at", &C::doctor_license_issued_at),
      Profile("dp", "doctor", "license_expired_at", &C::doctor_license_expired_at),
      Profile("dp", "doctor", "specialization", &C::doctor_specialization),
      Profile("dp", "doctor", "sub_specialization", &C::doctor_sub_specialization),
      Profile("dp", "doctor", "is_chief_physician", &C::doctor_is_chief_physician),
      Profile("dp", "doctor", "location", &C::doctor_location),
      Profile("dp", "doctor", "postcode", &C::doctor_postcode),
      Profile("dp", "doctor", "street_line", &C::doctor_street_line),
      Profile("dp", "doctor", "note", &C::doctor_note),

      Profile("arp", "air_rescuer", "short_name", &C::air_rescuer_short_name),
      Profile("arp", "air_rescuer", "is_chief_physician_in_charge", &C::air_rescuer_is_chief_physician_in_charge),
      Profile("arp", "air_rescuer", "responsible_flight_rescuer", &C::air_rescuer_responsible_flight_rescuer),
      Profile("arp", "air_rescuer", "location", &C::air_rescuer_location),
      Profile("arp", "air_rescuer", "postcode", &C::air_rescuer_postcode),
      Profile("arp", "air_rescuer", "street_line", &C::air_rescuer_street_line),
      Profile("arp", "air_rescuer", "note", &C::air_rescuer_note),

      Profile("tp", "technician", "short_name", &C::technician_short_name),
      Profile("tp", "technician", "license_no", &C::technician_license_no),
      Profile("tp", "technician", "is_chief_technician", &C::technician_is_chief_technician),
      Profile("tp", "technician", "is_responsible_complaints", &C::technician_is_responsible_complaints),
      Profile("tp", "technician", "location", &C::technician_location),
      Profile("tp", "technician", "postcode", &C::technician_postcode),
      Profile("tp", "technician", "street_line", &C::technician_street_line),
      Profile("tp", "technician", "note", &C::technician_note),

      Profile("fap", "flight_assistant", "short_name", &C::flight_assistant_short_name),
      Profile("fap", "flight_assistant", "location", &C::flight_assistant_location),
      Profile("fap", "flight_assistant", "postcode", &C::flight_assistant_postcode),
      Profile("fap", "flight_assistant", "street_line", &C::flight_assistant_street_line),
      Profile("fap", "flight_assistant", "note", &C::flight_assistant_note),

      Profile("sp", "staff", "short_name", &C::staff_short_name),
      Profile("sp", "staff", "role_label", &C::staff_role_label),
      Profile("sp", "staff", "location", &C::staff_location),
      Profile("sp", "staff", "postcode", &C::staff_postcode),
      Profile("sp", "staff", "street_line", &C::staff_street_line),
      Profile("sp", "staff", "note", &C::staff_note),
  };
  return list;
}

// SELECT <the list> FROM <the joins>; the packed lists may run long, so the
// statement raises the grouped concatenation's limit (1,024 bytes by
// default) to 1 MiB for itself.
const std::string& SelectFrom() {
  // Built on first use and kept, since the text depends on nothing but the list. It stops after
  // the last column: callers append kFrom, which brings its own leading space, and then their
  // conditions.
  static const std::string sql = [] {
    std::string s = "SET STATEMENT group_concat_max_len = 1048576 FOR SELECT ";
    bool first = true;
    // Walks the same list, in the same order, as Decode does; this is what makes index i mean the
    // same column on both sides.
    for (const auto& c : SelectList()) {
      s += (first ? "" : ", ") + c.sql;
      first = false;
    }
    return s;
  }();
  return sql;
}

// Shared by the count, the list and the single read, so their aliases and row sets agree. LEFT
// JOIN keeps users without a primary role or without a given profile, whose columns are then NULL.
// A user must have at most one row in each profile table: a second one would repeat the user in
// the list and raise the total.
constexpr std::string_view kFrom =
    " FROM users LEFT JOIN roles ON roles.id = users.role_id "
    "LEFT JOIN pilot_profiles pp ON pp.user_id = users.id "
    "LEFT JOIN doctor_profiles dp ON dp.user_id = users.id "
    "LEFT JOIN air_rescuer_profiles arp ON arp.user_id = users.id "
    "LEFT JOIN technician_profiles tp ON tp.user_id = users.id "
    "LEFT JOIN flight_assistant_profiles fap ON fap.user_id = users.id "
    "LEFT JOIN staff_profiles sp ON sp.user_id = users.id";

ContactListItem Decode(const db::Row& row) {
  ContactListItem item;
  const auto& list = SelectList();
  // Works for rows selected through SelectFrom and no others, because column i is handed to entry
  // i without looking at its name.
  for (std::size_t i = 0; i < list.size(); ++i) list[i].set(item, row, i);
  return item;
}

// The primary role or an assigned one (subquery aliases ur_<s>, r_<s>) has
// the effective code bound twice.
std::string HoldsRole(std::string_view suffix) {
  // The suffix "filter" gives ur_filter and r_filter, which stay distinct from the outer roles
  // join that the first comparison reads.
  const std::string ur = "ur_" + std::string(suffix);
  const std::string r = "r_" + std::string(suffix);
  // The outer parentheses keep the OR together once Where joins this term to others with AND. For
  // a user without a primary role the first comparison is NULL, and the EXISTS over user_roles
  // alone decides. The two placeholders are why callers push the code twice.
  return "(" + EffectiveCode("roles") + " = ? OR EXISTS (SELECT 1 FROM user_roles " + ur + " JOIN roles " + r + " ON " +
         r + ".id = " + ur + ".role_id WHERE " + ur + ".user_id = users.id AND " + EffectiveCode(r) + " = ?))";
}

// The WHERE clause (" WHERE ...", or empty) and its parameters.
std::pair<std::string, db::Params> Where(const ListFilter& f) {
  // Placeholders are matched by position, so a block must push its parameters in the order its
  // term's question marks appear, and the blocks must add terms and parameters in the same order.
  std::vector<std::string> terms;
  db::Params params;
  // A blank role adds no term. Lower-casing is needed because HoldsRole compares with a
  // lower-cased code: " Pilot " is bound as "pilot".
  if (const std::string role = kernel::text::ToLowerASCII(kernel::text::TrimSpace(f.role)); !role.empty()) {
    terms.push_back(HoldsRole("filter"));
    params.insert(params.end(), {role, role});
  }
  if (const std::string category = kernel::text::ToLowerASCII(kernel::text::TrimSpace(f.pilot_category));
      !category.empty()) {
    // The category alone is not enough: the contact must also hold the pilot role, so a pilot
    // profile on a user without that role does not match. The three parameters below follow the
    // question marks: role, role, category.
    terms.push_back(HoldsRole("pilot") + " AND pp.pilot_category = ?");
    params.insert(params.end(), {std::string(kPilotRole), std::string(kPilotRole), category});
  }
  // A false flag also matches contacts without that profile.
  const std::pair<const std::optional<bool>*, const char*> flags[] = {
      {&f.chief_doctor, "dp.is_chief_physician"},
      {&f.chief_technician, "tp.is_chief_technician"},
      {&f.responsible_complaint, "tp.is_responsible_complaints"},
      {&f.chief_pilot, "pp.is_chief_pilot"},
      {&f.ifr_qualified, "pp.has_ifr_qualification"},
  };
  for (const auto& [flag, column] : flags) {
    // The array holds pointers to the optionals, so one star reaches the optional and two reach
    // its value. An unset flag adds no term; false is a filter of its own.
    if (!*flag) continue;
    terms.push_back("COALESCE(" + std::string(column) + ", 0) = ?");
    params.emplace_back(**flag);
  }
  // The search text is not escaped: its "%" and "_" keep their meaning.
  if (const std::string search(kernel::text::TrimSpace(f.search)); !search.empty()) {
    // A match in one of these sixteen columns is enough. Columns of a missing profile are NULL,
    // and so is their LIKE, which does not stop another column from matching.
    static constexpr const char* kSearched[] = {
        "users.username", "users.email",   "users.first_name", "users.last_name", "pp.note",       "dp.note",
        "arp.note",       "tp.note",       "fap.note",         "sp.note",         "pp.short_name", "dp.short_name",
        "arp.short_name", "tp.short_name", "fap.short_name",   "sp.short_name",
    };
    std::string any;
    for (const char* column : kSearched) {
      // The first column opens the parenthesis that is closed after the loop, so that the ORs stay
      // one term among the ANDs. Searching "max" binds "%max%" sixteen times, once per
      // placeholder; adding a column keeps text and parameters in step because both grow here.
      any += (any.empty() ? "(" : " OR ") + std::string(column) + " LIKE ?";
      params.emplace_back("%" + search + "%");
    }
    terms.push_back(any + ")");
  }
  std::string sql;
  // Terms a and b become " WHERE a AND b"; with no terms the text stays empty, so it can be
  // appended to kFrom in either case.
  for (const auto& t : terms) sql += (sql.empty() ? " WHERE " : " AND ") + t;
  return {std::move(sql), std::move(params)};
}

}  // namespace

std::string ContactSortKeyOrder(bool descending) {
  // The generated columns of the users table hold the order's CASE terms,
  // so that its index serves the order.
  return core::entity::parts::CatalogOrder("users.is_active", "users.first_name", descending, "users");
}

kernel::Result<ContactRepository::Page> ContactStore::ListContacts(const kernel::Context& ctx,
                                                                   const ListFilter& filter) {
  auto& x = db::DB(ctx, *pool_);
  auto [where, params] = Where(filter);
  // The count uses the same joins and conditions as the page but no limit, so total is the number
  // of matches across pages. The parameters are not moved here because the list query below needs
  // them again.
  auto counted = x.QueryOne(ctx, "SELECT count(*)" + std::string(kFrom) + where, params);
  if (!counted) return std::unexpected(counted.error());
  Page page;
  page.total = counted->Get<std::int64_t>(0);

  const std::string sort(kernel::text::TrimSpace(filter.sort));
  std::string sql = SelectFrom() + std::string(kFrom) + where + " ORDER BY " +
                    (sort.empty() ? ContactSortKeyOrder(false) : filter.sort);
  // Without a positive limit the offset is ignored too and the matching rows come back in one
  // page. Limit and offset are bound after the filter's parameters, as their placeholders come
  // last in the text.
  if (filter.limit > 0) {
    sql += " LIMIT ? OFFSET ?";
    params.emplace_back(filter.limit);
    params.emplace_back(filter.offset);
  }
  // Last use of the parameters, so they can be moved.
  auto rows = x.Query(ctx, sql, std::move(params));
  if (!rows) return std::unexpected(rows.error());
  page.rows.reserve(rows->size());
  for (const auto& row : *rows) page.rows.push_back(Decode(row));
  return page;
}

// Uses the same select list and decoder as the list, so a single contact carries the same fields
// as its list entry. The two layers of the result differ: an error means the query failed, an
// empty optional means that no user has this id.
kernel::Result<std::optional<ContactListItem>> ContactStore::GetContactByID(const kernel::Context& ctx,
                                                                            const Id& user_id) {
  auto rows =
      db::DB(ctx, *pool_).Query(ctx, SelectFrom() + std::string(kFrom) + " WHERE users.id = ? LIMIT 1", {user_id});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  return Decode(rows->front());
}

// The actor is the user id carried by the context. The identity qualifier is needed: inside this
// method the bare name would find the method itself.
kernel::Result<bool> ContactStore::IsActorAdmin(const kernel::Context& ctx) {
  return identity::IsActorAdmin(ctx, db::DB(ctx, *pool_), kernel::appctx::GetUserID(ctx));
}

// Hands back the effective code alone and passes on the error of an empty or unknown id unchanged.
kernel::Result<std::string> ContactStore::ResolveRoleCodeByID(const kernel::Context& ctx, const Id& role_id) {
  auto role = ResolveRoleByID(ctx, db::DB(ctx, *pool_), role_id);
  if (!role) return std::unexpected(role.error());
  return role->code;
}

}  // namespace directory
