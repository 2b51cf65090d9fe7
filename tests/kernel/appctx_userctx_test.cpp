/*
 * Checks what a context hands back as the current user, the ambient transaction and the source of
 * user names. The precedence differs: an id set by WithUserID beats the request values, while a
 * name getter among the request values beats the one set by WithGetter. Display names are asked of
 * the context's getter first and then of a process-wide one, which outlives a test and so is reset
 * by the UserCtx fixture. The fake getters answer from maps that give the same id different names,
 * so the text returned tells which getter and which method produced it.
 */
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/appctx.hpp"
#include "kernel/id.hpp"
#include "kernel/txctx.hpp"
#include "kernel/userctx.hpp"

namespace {

using kernel::Context;
using kernel::Id;
using kernel::RequestValues;
namespace appctx = kernel::appctx;
namespace userctx = kernel::userctx;

const Id kID = Id::Parse("018f3abc-def0-7abc-9def-0123456789ab").value();

// All bytes are equal, so ids made from different values are sure to differ.
Id Filled(std::uint8_t b) {
  Id::Bytes bytes;
  bytes.fill(b);
  return Id(bytes);
}

// The context shares the values object and doesn't copy it; a later test relies on this when it
// sets a value after the context is made.
Context WithRequestValue(const std::string& key, std::any value) {
  auto values = std::make_shared<RequestValues>();
  values->Set(key, std::move(value));
  return Context::Background().WithRequestValues(values);
}

TEST(AppCtx, WithUserIDCarriesTheId) {
  Context ctx = appctx::WithUserID(Context::Background(), kID);
  EXPECT_EQ(appctx::GetUserID(ctx), kID);
  EXPECT_TRUE(appctx::GetUserID(Context::Background()).Empty());
  EXPECT_TRUE(appctx::GetUserID(appctx::WithUserID(Context::Background(), Id())).Empty());
}

TEST(AppCtx, OwnValueWinsOverRequestValues) {
  Id other = Filled(0x11);
  Context ctx = appctx::WithUserID(WithRequestValue("user_id", other), kID);
  EXPECT_EQ(appctx::GetUserID(ctx), kID);
}

TEST(AppCtx, RequestValueFallback) {
  struct Case {
    const char* name;
    // std::any remembers the exact type it was given, so the last case holds a const char* and not
    // a std::string.
    std::any value;
    Id want;
  };
  // An Id is taken as it is, and a std::string is trimmed and parsed in either letter case. Any
  // other type, and text that doesn't parse, gives the empty id without an error, even when the
  // bytes or characters would spell a valid one.
  const Case cases[] = {
      {"id", kID, kID},
      {"empty id", Id(), Id()},
      {"bytes are not an id", std::vector<std::uint8_t>(kID.Data().begin(), kID.Data().end()), Id()},
      {"canonical text with blanks", std::string("  018f3abc-def0-7abc-9def-0123456789ab\t"), kID},
      {"upper-case text", std::string("018F3ABC-DEF0-7ABC-9DEF-0123456789AB"), kID},
      {"other text", std::string("admin"), Id()},
      {"blank text", std::string("   "), Id()},
      {"other type", 42, Id()},
      {"text as char pointer", "018f3abc-def0-7abc-9def-0123456789ab", Id()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appctx::GetUserID(WithRequestValue("user_id", c.value)), c.want) << c.name;
  }
  EXPECT_TRUE(appctx::GetUserID(WithRequestValue("other", kID)).Empty());
}

TEST(AppCtx, RequestValuesSurviveDetachAndChildValues) {
  // Both calls derive a new context, so the lookup has to reach the request values through two
  // layers.
  Context ctx = WithRequestValue("user_id", kID).WithoutCancel().WithTimeout(std::chrono::seconds(5));
  EXPECT_EQ(appctx::GetUserID(ctx), kID);
}

// Has no behaviour of its own: the context only carries the pointer, and the tests compare
// addresses.
struct FakeTx : kernel::AmbientTransaction {};

TEST(TxCtx, CarriesTheTransaction) {
  auto tx = std::make_shared<FakeTx>();
  Context ctx = kernel::txctx::With(Context::Background(), tx);
  EXPECT_EQ(kernel::txctx::Get(ctx), tx);
  // Detaching from cancellation doesn't detach from the transaction.
  EXPECT_EQ(kernel::txctx::Get(ctx.WithoutCancel()), tx);
  EXPECT_EQ(kernel::txctx::Get(Context::Background()), nullptr);
  // A stored null hides the outer transaction; the lookup doesn't go on to the next layer.
  EXPECT_EQ(kernel::txctx::Get(kernel::txctx::With(ctx, nullptr)), nullptr) << "the nearest value holds";
}

using Names = std::map<Id, std::string>;

// An absent id is an error, while an id with an empty name is a success with empty text.
// GetDisplayName must move on in both cases, so the fakes have to be able to give either.
kernel::Result<std::string> Lookup(const Names& names, const Id& id) {
  auto it = names.find(id);
  if (it == names.end()) return kernel::Fail("no such user");
  return it->second;
}

// A getter whose answers are set per id; an absent id answers with an error.
class LastNames : public userctx::UserNameGetter {
 public:
  explicit LastNames(Names names) : names_(std::move(names)) {}
  kernel::Result<std::string> GetLastName(const Context&, const Id& id) override { return Lookup(names_, id); }

 private:
  Names names_;
};

class FullNames : public LastNames, public userctx::UserFullNameGetter {
 public:
  // Both maps have the same type, so swapping them compiles: last names come first, full names
  // second.
  FullNames(Names last, Names full) : LastNames(std::move(last)), full_(std::move(full)) {}
  kernel::Result<std::string> GetFullName(const Context&, const Id& id) override { return Lookup(full_, id); }

 private:
  Names full_;
};

class UserCtx : public ::testing::Test {
 protected:
  // The wired getter is global. Left in place, it would answer in a later test that expects no
  // getter at all.
  void TearDown() override { userctx::WireUserNameGetter(nullptr); }
};

TEST_F(UserCtx, GetGetterPrefersRequestValueOverOwnKey) {
  auto from_request = std::make_shared<LastNames>(Names{});
  auto from_context = std::make_shared<LastNames>(Names{});
  // The value is looked up by its exact type, so the pointer is first converted to the interface
  // type; a shared_ptr<LastNames> inside the std::any would not be found.
  std::shared_ptr<userctx::UserNameGetter> request_getter = from_request;

  EXPECT_EQ(userctx::GetGetter(Context::Background()), nullptr);
  Context own = userctx::WithGetter(Context::Background(), from_context);
  EXPECT_EQ(userctx::GetGetter(own), from_context);

  auto values = std::make_shared<RequestValues>();
  Context both = own.WithRequestValues(values);
  EXPECT_EQ(userctx::GetGetter(both), from_context) << "request values without a getter fall through";
  // The context already holds this object, so setting the getter now changes what the same context
  // answers.
  values->Set("userctx-getter", request_getter);
  EXPECT_EQ(userctx::GetGetter(both), from_request);
  // A value of the wrong type counts as missing, and the getter set by WithGetter answers again.
  values->Set("userctx-getter", std::string("not a getter"));
  EXPECT_EQ(userctx::GetGetter(both), from_context);
}

TEST_F(UserCtx, GetDisplayNameOrder) {
  const Id a = Filled(0xA), b = Filled(0xB), c = Filled(0xC), d = Filled(0xD);
  // Request getter: full name for a, only an empty full name and a last name for b.
  auto request = std::make_shared<FullNames>(Names{{a, "Last A"}, {b, "Last B"}}, Names{{a, "Ann Alpha"}, {b, ""}});
  // Global getter: answers c, and would answer a and b differently.
  auto global =
      std::make_shared<FullNames>(Names{{c, "Last C"}}, Names{{a, "Global A"}, {b, "Global B"}, {c, "Cid Charlie"}});
  userctx::WireUserNameGetter(global);
  EXPECT_EQ(userctx::GlobalUserNameGetter(), global);

  Context ctx = userctx::WithGetter(Context::Background(), request);
  EXPECT_EQ(userctx::GetDisplayName(ctx, a), "Ann Alpha");
  // An empty full name leads to the last name of the same getter before the global one is asked,
  // so "Global B" doesn't appear.
  EXPECT_EQ(userctx::GetDisplayName(ctx, b), "Last B");
  EXPECT_EQ(userctx::GetDisplayName(ctx, c), "Cid Charlie") << "request getter errors are skipped";
  // No getter knows d, so the result is empty text and the errors don't reach the caller.
  EXPECT_EQ(userctx::GetDisplayName(ctx, d), "");
  EXPECT_EQ(userctx::GetDisplayName(ctx, Id()), "");
  EXPECT_EQ(userctx::GetDisplayName(Context::Background(), a), "Global A");
}

TEST_F(UserCtx, LastNameOnlyGetterAndNoGetter) {
  const Id id = Filled(0x1);
  EXPECT_EQ(userctx::GetDisplayName(Context::Background(), id), "");
  // A getter without full names is enough, and its text comes through unchanged, even a
  // placeholder such as "(Unknown)".
  userctx::WireUserNameGetter(std::make_shared<LastNames>(Names{{id, "(Unknown)"}}));
  EXPECT_EQ(userctx::GetDisplayName(Context::Background(), id), "(Unknown)");
}

}  // namespace
