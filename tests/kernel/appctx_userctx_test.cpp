#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/appctx.hpp"
#include "kernel/txctx.hpp"
#include "kernel/userctx.hpp"
#include "kernel/uuid.hpp"

namespace {

using kernel::Context;
using kernel::RequestValues;
using Bytes = std::vector<std::uint8_t>;
namespace appctx = kernel::appctx;
namespace userctx = kernel::userctx;

const Bytes kID = kernel::uuidv7::ToBytes(kernel::uuidv7::ParseString("018f3abc-def0-7abc-9def-0123456789ab").value());

Context WithRequestValue(const std::string& key, std::any value) {
  auto values = std::make_shared<RequestValues>();
  values->Set(key, std::move(value));
  return Context::Background().WithRequestValues(values);
}

TEST(AppCtx, WithUserIDStoresACopy) {
  Bytes id = kID;
  Context ctx = appctx::WithUserID(Context::Background(), id);
  id[0] = 0xFF;
  EXPECT_EQ(appctx::GetUserID(ctx), kID);
  EXPECT_EQ(appctx::GetUserID(Context::Background()), std::nullopt);
  EXPECT_EQ(appctx::GetUserID(appctx::WithUserID(Context::Background(), Bytes{})), std::nullopt);
}

TEST(AppCtx, OwnValueWinsOverRequestValues) {
  Bytes other(16, 0x11);
  Context ctx = appctx::WithUserID(WithRequestValue("user_id", other), kID);
  EXPECT_EQ(appctx::GetUserID(ctx), kID);
}

TEST(AppCtx, RequestValueFallback) {
  struct Case {
    const char* name;
    std::any value;
    std::optional<Bytes> want;
  };
  const Case cases[] = {
      {"bytes", kID, kID},
      {"short bytes are copied as they are", Bytes{1, 2, 3}, Bytes{1, 2, 3}},
      {"empty bytes", Bytes{}, std::nullopt},
      {"canonical text with blanks", std::string("  018f3abc-def0-7abc-9def-0123456789ab\t"), kID},
      {"upper-case text", std::string("018F3ABC-DEF0-7ABC-9DEF-0123456789AB"), kID},
      {"other text", std::string("admin"), std::nullopt},
      {"blank text", std::string("   "), std::nullopt},
      {"other type", 42, std::nullopt},
      {"text as char pointer", "018f3abc-def0-7abc-9def-0123456789ab", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appctx::GetUserID(WithRequestValue("user_id", c.value)), c.want) << c.name;
  }
  EXPECT_EQ(appctx::GetUserID(WithRequestValue("other", kID)), std::nullopt);
}

TEST(AppCtx, RequestValuesSurviveDetachAndChildValues) {
  Context ctx = WithRequestValue("user_id", kID).WithoutCancel().WithTimeout(std::chrono::seconds(5));
  EXPECT_EQ(appctx::GetUserID(ctx), kID);
}

struct FakeTx : kernel::AmbientTransaction {};

TEST(TxCtx, CarriesTheTransaction) {
  auto tx = std::make_shared<FakeTx>();
  Context ctx = kernel::txctx::With(Context::Background(), tx);
  EXPECT_EQ(kernel::txctx::Get(ctx), tx);
  EXPECT_EQ(kernel::txctx::Get(ctx.WithoutCancel()), tx);
  EXPECT_EQ(kernel::txctx::Get(Context::Background()), nullptr);
  EXPECT_EQ(kernel::txctx::Get(kernel::txctx::With(ctx, nullptr)), nullptr) << "the nearest value holds";
}

using Names = std::map<Bytes, std::string>;

kernel::Result<std::string> Lookup(const Names& names, std::span<const std::uint8_t> id) {
  auto it = names.find(Bytes(id.begin(), id.end()));
  if (it == names.end()) return kernel::Fail("no such user");
  return it->second;
}

// A getter whose answers are set per id; an absent id answers with an error.
class LastNames : public userctx::UserNameGetter {
 public:
  explicit LastNames(std::map<Bytes, std::string> names) : names_(std::move(names)) {}
  kernel::Result<std::string> GetLastName(const Context&, std::span<const std::uint8_t> id) override {
    return Lookup(names_, id);
  }

 private:
  std::map<Bytes, std::string> names_;
};

class FullNames : public LastNames, public userctx::UserFullNameGetter {
 public:
  FullNames(std::map<Bytes, std::string> last, std::map<Bytes, std::string> full)
      : LastNames(std::move(last)), full_(std::move(full)) {}
  kernel::Result<std::string> GetFullName(const Context&, std::span<const std::uint8_t> id) override {
    return Lookup(full_, id);
  }

 private:
  std::map<Bytes, std::string> full_;
};

class UserCtx : public ::testing::Test {
 protected:
  void TearDown() override { userctx::WireUserNameGetter(nullptr); }
};

TEST_F(UserCtx, GetGetterPrefersRequestValueOverOwnKey) {
  auto from_request = std::make_shared<LastNames>(std::map<Bytes, std::string>{});
  auto from_context = std::make_shared<LastNames>(std::map<Bytes, std::string>{});
  std::shared_ptr<userctx::UserNameGetter> request_getter = from_request;

  EXPECT_EQ(userctx::GetGetter(Context::Background()), nullptr);
  Context own = userctx::WithGetter(Context::Background(), from_context);
  EXPECT_EQ(userctx::GetGetter(own), from_context);

  auto values = std::make_shared<RequestValues>();
  Context both = own.WithRequestValues(values);
  EXPECT_EQ(userctx::GetGetter(both), from_context) << "request values without a getter fall through";
  values->Set("userctx-getter", request_getter);
  EXPECT_EQ(userctx::GetGetter(both), from_request);
  values->Set("userctx-getter", std::string("not a getter"));
  EXPECT_EQ(userctx::GetGetter(both), from_context);
}

TEST_F(UserCtx, GetDisplayNameOrder) {
  const Bytes a(16, 0xA), b(16, 0xB), c(16, 0xC), d(16, 0xD);
  // Request getter: full name for a, only an empty full name and a last name for b.
  auto request = std::make_shared<FullNames>(std::map<Bytes, std::string>{{a, "Last A"}, {b, "Last B"}},
                                             std::map<Bytes, std::string>{{a, "Ann Alpha"}, {b, ""}});
  // Global getter: answers c, and would answer a and b differently.
  auto global =
      std::make_shared<FullNames>(std::map<Bytes, std::string>{{c, "Last C"}},
                                  std::map<Bytes, std::string>{{a, "Global A"}, {b, "Global B"}, {c, "Cid Charlie"}});
  userctx::WireUserNameGetter(global);
  EXPECT_EQ(userctx::GlobalUserNameGetter(), global);

  Context ctx = userctx::WithGetter(Context::Background(), request);
  EXPECT_EQ(userctx::GetDisplayName(ctx, a), "Ann Alpha");
  EXPECT_EQ(userctx::GetDisplayName(ctx, b), "Last B");
  EXPECT_EQ(userctx::GetDisplayName(ctx, c), "Cid Charlie") << "request getter errors are skipped";
  EXPECT_EQ(userctx::GetDisplayName(ctx, d), "");
  EXPECT_EQ(userctx::GetDisplayName(ctx, Bytes{}), "");
  EXPECT_EQ(userctx::GetDisplayName(Context::Background(), a), "Global A");
}

TEST_F(UserCtx, LastNameOnlyGetterAndNoGetter) {
  const Bytes id(15, 0x1);  // any length is passed to the lookup
  EXPECT_EQ(userctx::GetDisplayName(Context::Background(), id), "");
  userctx::WireUserNameGetter(std::make_shared<LastNames>(std::map<Bytes, std::string>{{id, "(Unknown)"}}));
  EXPECT_EQ(userctx::GetDisplayName(Context::Background(), id), "(Unknown)");
}

}  // namespace
