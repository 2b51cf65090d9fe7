/*
 * Tests a record validator driven by declared schemas. Sample record types are tied to lists of
 * field names, member pointers and rule texts through ValidationSchema overloads, and the tests
 * compare the error objects that come back. The table test starts from Valid(), a record that
 * passes, so an error there comes from the change a case makes. Two further types carry rules that
 * cannot be applied, which shows how a fault in a declaration is told apart from a fault in the
 * data.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kernel/validator.hpp"

namespace records {

struct Contact {
  std::string email;
  std::optional<std::string> phone;
};

// Found by argument-dependent lookup: records is an associated namespace of Tag<Contact>, so code
// outside it can call this unqualified. A new record type needs its own overload beside it. The
// local static is built once, even with several threads calling, and the reference stays valid.
inline const kernel::validation::Schema<Contact>& ValidationSchema(kernel::validation::Tag<Contact>) {
  // An absent phone ends at omitempty; a given one must be numeric and then at least 3 long, so
  // "12" passes numeric and fails min.
  static const kernel::validation::Schema<Contact> schema{
      {"email", &Contact::email, "required,email"},
      {"phone", &Contact::phone, "omitempty,numeric,min=3"},
  };
  return schema;
}

struct CreateBaseRequest {
  std::string type;
  std::string name;
  std::string display_name;
  std::optional<std::string> note;
  std::string kind;
  std::int64_t capacity = 0;
  std::optional<std::int64_t> priority;
  std::string role_id;
  std::vector<std::string> tags;
  Contact contact;
  std::optional<Contact> backup;
  std::vector<Contact> others;
  std::string website;
  std::optional<std::string> new_email;
};

inline const kernel::validation::Schema<CreateBaseRequest>& ValidationSchema(
    kernel::validation::Tag<CreateBaseRequest>) {
  using R = CreateBaseRequest;
  // Errors follow the order of these entries. Text after a comma in the name, as in
  // "display_name,omitempty", is not part of the reported name. Rules before dive judge the list
  // and those after it the elements. A nested record without rules, such as contact, is still
  // checked by its own schema, and an absent backup gives no error.
  static const kernel::validation::Schema<R> schema{
      {"type", &R::type, "required,eq=bases"},
      {"name", &R::name, "required,max=5"},
      {"display_name,omitempty", &R::display_name, "required"},
      {"note", &R::note, "max=4"},
      {"kind", &R::kind, "oneof=base 'field unit'"},
      {"capacity", &R::capacity, "gte=1,lte=10"},
      {"priority", &R::priority, "omitempty,gt=0"},
      {"role_id", &R::role_id, "omitempty,uuid4"},
      {"tags", &R::tags, "max=2,dive,required,len=2"},
      {"contact", &R::contact},
      {"backup", &R::backup},
      {"others", &R::others, "dive"},
      {"website", &R::website, "omitempty,url"},
      {"new_email", &R::new_email, "omitzero,email"},
  };
  return schema;
}

// The baseline must satisfy the schema. The note is set because its rule lacks omitempty and would
// fail on an absent value; priority, role_id, backup, others, website and new_email stay empty and
// still pass.
CreateBaseRequest Valid() {
  CreateBaseRequest r;
  r.type = "bases";
  r.name = "Nord";
  r.display_name = "Nord";
  r.note = "ok";
  r.kind = "field unit";
  r.capacity = 3;
  r.tags = {"ab"};
  r.contact.email = "ops@example.org";
  return r;
}

struct Misdeclared {
  std::string name;
  bool flag = false;
};

inline const kernel::validation::Schema<Misdeclared>& ValidationSchema(kernel::validation::Tag<Misdeclared>) {
  // The flag member is not listed here, so only the name and its unknown rule can give an error.
  static const kernel::validation::Schema<Misdeclared> schema{
      {"name", &Misdeclared::name, "required,hostname"},
  };
  return schema;
}

struct WrongType {
  bool flag = false;
};

inline const kernel::validation::Schema<WrongType>& ValidationSchema(kernel::validation::Tag<WrongType>) {
  // The rule max exists but cannot measure a bool, a different fault from an unknown rule name.
  static const kernel::validation::Schema<WrongType> schema{{"flag", &WrongType::flag, "max=3"}};
  return schema;
}

}  // namespace records

namespace {

using records::CreateBaseRequest;

// Keeps the order of the errors, so comparing the result also checks the order in which fields are
// reported.
std::vector<std::string> Details(const std::vector<kernel::jsonapi::ErrorObject>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.detail);
  return out;
}

TEST(Validator, ValidRecordGivesNoErrors) {
  auto v = kernel::validation::New();
  EXPECT_TRUE(v.ValidateStruct(records::Valid()).empty());
}

TEST(Validator, FailureGivesValidationErrorWithPointer) {
  auto r = records::Valid();
  r.display_name.clear();
  auto errors = kernel::validation::New().ValidateStruct(r);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            (kernel::jsonapi::ErrorObject{.status = "422",
                                          .title = "Validation error",
                                          .detail = "display_name is required",
                                          .source = kernel::jsonapi::ErrorSource{"/data/attributes/display_name"}}));
}

TEST(Validator, ReportsTheFirstFailedRuleOfEachField) {
  struct Case {
    const char* name;
    void (*change)(CreateBaseRequest&);
    std::vector<std::string> details;
  };
  // An empty details list means the changed record must still pass. In the case on characters, the
  // name is five two-byte letters: 10 bytes but 5 characters, which max=5 allows, while "abcdef"
  // has 6 and fails.
  const Case cases[] = {
      {"missing type is required, not eq", [](CreateBaseRequest& r) { r.type.clear(); }, {"type is required"}},
      {"wrong type", [](CreateBaseRequest& r) { r.type = "base"; }, {"type is eq"}},
      {"max counts characters, not bytes",
       [](CreateBaseRequest& r) { r.name = "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"; },
       {}},
      {"too long name", [](CreateBaseRequest& r) { r.name = "abcdef"; }, {"name is max"}},
      {"absent optional without omitempty fails its first rule",
       [](CreateBaseRequest& r) { r.note.reset(); },
       {"note is max"}},
      {"present optional is checked", [](CreateBaseRequest& r) { r.note = "toolong"; }, {"note is max"}},
      {"oneof with quoted choice", [](CreateBaseRequest& r) { r.kind = "field"; }, {"kind is oneof"}},
      {"oneof plain choice", [](CreateBaseRequest& r) { r.kind = "base"; }, {}},
      {"number below gte", [](CreateBaseRequest& r) { r.capacity = 0; }, {"capacity is gte"}},
      {"number above lte", [](CreateBaseRequest& r) { r.capacity = 11; }, {"capacity is lte"}},
      {"optional number present", [](CreateBaseRequest& r) { r.priority = 0; }, {"priority is gt"}},
      {"omitempty skips empty text", [](CreateBaseRequest& r) { r.role_id = ""; }, {}},
      {"omitzero skips a given empty text", [](CreateBaseRequest& r) { r.new_email = ""; }, {}},
      {"omitzero checks a given text", [](CreateBaseRequest& r) { r.new_email = "nope"; }, {"new_email is email"}},
      {"omitzero keeps a blank", [](CreateBaseRequest& r) { r.new_email = " "; }, {"new_email is email"}},
      {"uuid4 wants lower case",
       [](CreateBaseRequest& r) { r.role_id = "3F2504E0-4F89-41D3-9A0C-0305E82C3301"; },
       {"role_id is uuid4"}},
      {"uuid4 version",
       [](CreateBaseRequest& r) { r.role_id = "3f2504e0-4f89-11d3-9a0c-0305e82c3301"; },
       {"role_id is uuid4"}},
      {"uuid4 ok", [](CreateBaseRequest& r) { r.role_id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301"; }, {}},
      {"list length before dive",
       [](CreateBaseRequest& r) {
         // Three elements break max=2. Their own lengths are right, so the list gives the single
         // error.
         r.tags = {"ab", "cd", "ef"};
       },
       {"tags is max"}},
      {"list elements carry their index",
       [](CreateBaseRequest& r) {
         // The empty element fails required before len=2 is reached, which gives one error, with
         // an index counted from 0.
         r.tags = {"ab", ""};
       },
       {"tags[1] is required"}},
      {"element length",
       [](CreateBaseRequest& r) {
         r.tags = {"abc", "cd"};
       },
       {"tags[0] is len"}},
      {"nested field by its own name", [](CreateBaseRequest& r) { r.contact.email = "nope"; }, {"email is email"}},
      {"nested optional present",
       [](CreateBaseRequest& r) {
         // Errors inside a nested record bear the inner field name alone, with no "backup" in
         // front.
         r.backup = records::Contact{"", "12"};
       },
       {"email is required", "phone is min"}},
      {"nested list elements",
       [](CreateBaseRequest& r) {
         // The first contact passes, its absent phone being skipped. The second fails on both
         // fields, and unlike tags[1] the text does not tell which element it was.
         r.others = {records::Contact{"a@b.co", std::nullopt}, records::Contact{"x@y.z1", "+1x"}};
       },
       {"email is email", "phone is numeric"}},
      {"url", [](CreateBaseRequest& r) { r.website = "example.org/x"; }, {"website is url"}},
      {"url ok", [](CreateBaseRequest& r) { r.website = "https://example.org/x"; }, {}},
      {"several fields in declared order",
       [](CreateBaseRequest& r) {
         // Changed in the order name, type, capacity but reported as type, name, capacity: the
         // schema decides. 99 passes gte=1 and then fails lte=10.
         r.name.clear();
         r.type.clear();
         r.capacity = 99;
       },
       {"type is required", "name is required", "capacity is lte"}},
  };
  auto v = kernel::validation::New();
  for (const auto& c : cases) {
    // A new record per case keeps one change from leaking into the next.
    auto r = records::Valid();
    c.change(r);
    EXPECT_EQ(Details(v.ValidateStruct(r)), c.details) << c.name;
  }
}

TEST(Validator, NestedAndElementPointers) {
  auto r = records::Valid();
  r.tags = {"ab", "x"};
  r.contact.email.clear();
  auto errors = kernel::validation::New().ValidateStruct(r);
  ASSERT_EQ(errors.size(), 2u);
  // A plain list element keeps its index in the pointer, while the nested email below loses its
  // "contact" segment.
  EXPECT_EQ(errors[0].source->pointer, "/data/attributes/tags[1]");
  EXPECT_EQ(errors[1].source->pointer, "/data/attributes/email");
}

TEST(Validator, EmailForms) {
  const std::pair<const char*, bool> cases[] = {
      {"ops@example.org", true},
      {"first.last+tag@sub.example.co", true},
      {"\"quoted name\"@example.org", true},
      {"j\xc3\xb6rg@b\xc3\xbc"
       "ro.de",
       true},
      {"a@b.c", true},
      {"a@example.org.", true},
      {"plain", false},
      {"@example.org", false},
      {"a@", false},
      {"a@localhost", false},
      {"a..b@example.org", false},
      {".a@example.org", false},
      {"a@example.123", false},
      {"a b@example.org", false},
      {"a@-example.org", false},
      {"a@exa mple.org", false},
  };
  for (const auto& [text, ok] : cases) {
    // With no phone given, an error can only be about the email. The schema is called directly
    // here, without a validator object.
    records::Contact c{text, std::nullopt};
    EXPECT_EQ(ValidationSchema(kernel::validation::Tag<records::Contact>{}).Validate(c).empty(), ok) << text;
  }
}

TEST(Validator, FaultyDeclarationGivesOneInvalidRequest) {
  auto v = kernel::validation::New();
  // "x" satisfies required, so the unknown rule is what gets reported, as a 400 without a source
  // because the sender's data is not to blame.
  auto errors = v.ValidateStruct(records::Misdeclared{"x"});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].status, "400");
  EXPECT_EQ(errors[0].title, "Invalid request");
  EXPECT_EQ(errors[0].detail, "Undefined validation function 'hostname' on field 'name'");
  EXPECT_FALSE(errors[0].source.has_value());

  auto wrong = v.ValidateStruct(records::WrongType{});
  ASSERT_EQ(wrong.size(), 1u);
  EXPECT_EQ(wrong[0].status, "400");
  EXPECT_EQ(wrong[0].detail, "Bad field type for rule 'max' on field 'flag'");
}

TEST(Validator, ServesConcurrentCallers) {
  auto v = kernel::validation::New();
  std::vector<std::thread> threads;
  // Threads only count mismatches in this atomic; the one expectation runs after the joins.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // The loop variable t is copied because it changes while the threads run. The rest may be
    // captured by reference since the joins come before those locals end.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto r = records::Valid();
        // Odd sums of i and t clear the name, so valid and invalid records are mixed across
        // threads: thread 0 at i=1 expects one error, thread 1 at i=1 expects none.
        if ((i + t) % 2) r.name.clear();
        auto errors = v.ValidateStruct(r);
        if (errors.size() != static_cast<std::size_t>((i + t) % 2)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
