// The explorer, trash, folder and bulk node endpoints over HTTP against
// MariaDB and moto: listings with breadcrumbs and download addresses, the
// trash's order and pages, folder create, read and update, and mixed
// selections of folders and files with auto-detection.
#include <gtest/gtest.h>

#include "files/http_fixture.hpp"
#include "kernel/text.hpp"

namespace {

namespace json = boost::json;
using files::Id;

class FolderEndpointsTest : public filestest::HTTPTest {
 protected:
  std::vector<std::string> Names(const Answer& a) {
    std::vector<std::string> out;
    for (const auto& item : a.body.at("data").as_array()) out.push_back(Str(item.at("attributes").at("name")));
    return out;
  }
};

TEST_F(FolderEndpointsTest, TheExplorerListsFoldersThenFilesWithBreadcrumbs) {
  const auto root = Root();
  auto a = Folder("A");
  auto b = Folder("B", &a);
  auto c = Folder("C", &b);
  auto inside = Folder("aircraft");
  ASSERT_TRUE(service_->MoveFolderNode(ctx_, inside.id, {.parent_id = root.id, .parent_provided = true, .actor_id = writer_.user.id}));
  StoredFile(root, "top.txt");
  StoredFile(b, "in-b.txt");

  auto top = Call(writer_, "GET", "/get-all");
  ASSERT_EQ(top.status, 200) << json::serialize(top.body);
  EXPECT_EQ(Names(top), (std::vector<std::string>{"A", "aircraft", "top.txt"}));
  EXPECT_EQ(json::serialize(top.body.at("meta")), R"({"is_root":true,"folders":2,"files":1,"total":3})");
  for (const auto& item : top.body.at("data").as_array()) {
    EXPECT_FALSE(item.at("attributes").as_object().contains("parent_id"));
  }
  EXPECT_EQ(Str(top.body.at("data").at(0).at("attributes").at("status")), "ready");
  EXPECT_TRUE(top.body.at("data").at(2).at("attributes").as_object().contains("download_url"));

  auto nested = Call(writer_, "GET", "/get-all?parent_uuid=%20" + c.id.ToString() + "%20");
  ASSERT_EQ(nested.status, 200);
  const auto& crumbs = nested.body.at("meta").at("breadcrumb").as_array();
  ASSERT_EQ(crumbs.size(), 3u);
  EXPECT_EQ(Str(crumbs[0].at("name")), "A");
  EXPECT_EQ(Str(crumbs[2].at("name")), "C");
  EXPECT_EQ(json::serialize(nested.body.at("data")), "[]");
  EXPECT_EQ(nested.body.at("meta").at("total"), 0);

  auto in_root = Call(writer_, "GET", "/get-all?parent_uuid=" + inside.id.ToString());
  ASSERT_EQ(in_root.status, 200);
  ASSERT_EQ(in_root.body.at("meta").at("breadcrumb").as_array().size(), 1u);
  EXPECT_EQ(Str(in_root.body.at("meta").at("breadcrumb").at(0).at("name")), "aircraft");

  auto bad = Call(writer_, "GET", "/get-all?parent_uuid=zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(Str(Error(bad).at("source").at("pointer")), "/query/parent_uuid");
  EXPECT_EQ(Call(writer_, "GET", "/get-all?parent_uuid=" + kernel::uuidv7::MustNew().ToString()).status, 404);
}

TEST_F(FolderEndpointsTest, TheTrashIsSortedAndPagedInMemory) {
  auto docs = Folder("Docs");
  for (auto [name, size] : {std::pair{"b", 10}, std::pair{"A", 30}, std::pair{"a", 20}}) {
    auto f = StoredFile(docs, name);
    Run("UPDATE file_files SET size_bytes = " + std::to_string(size) + " WHERE BINARY name = '" + name + "'");
    ASSERT_TRUE(service_->DeleteFile(ctx_, f.id, writer_.user.id));
  }
  auto folder = Folder("Zz");
  ASSERT_TRUE(service_->DeleteFolder(ctx_, folder.id, writer_.user.id));

  auto by_name = Call(writer_, "GET", "/trash/get-all?sort=name");
  ASSERT_EQ(by_name.status, 200);
  auto names = Names(by_name);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(kernel::text::ToLowerASCII(names[0]), "a");
  EXPECT_EQ(kernel::text::ToLowerASCII(names[1]), "a");
  EXPECT_EQ(names[2], "b");
  EXPECT_EQ(names[3], "Zz");
  // Descending reverses the comparison; A and a stay equal and keep their order.
  auto desc = Names(Call(writer_, "GET", "/trash/get-all?sort=-name"));
  EXPECT_EQ(desc, (std::vector<std::string>{"Zz", "b", names[0], names[1]}));
  auto by_size = Names(Call(writer_, "GET", "/trash/get-all?sort=-size_bytes"));
  EXPECT_EQ(by_size, (std::vector<std::string>{"A", "a", "b", "Zz"}));

  auto paged = Call(writer_, "GET", "/trash/get-all?page[size]=500&page=0");
  EXPECT_EQ(json::serialize(paged.body.at("meta")),
            R"({"page_number":1,"page_size":100,"total":4,"folders":1,"files":3})");
  for (const char* query : {"?page=3&limit=2", "?page=9223372036854775807&limit=100"}) {
    auto past = Call(writer_, "GET", std::string("/trash/get-all") + query);
    EXPECT_EQ(json::serialize(past.body.at("data")), "[]") << query;
    EXPECT_EQ(past.body.at("meta").at("total"), 4) << query;
  }
  auto second = Call(writer_, "GET", "/trash/get-all?page=2&size=3");
  EXPECT_EQ(second.body.at("data").as_array().size(), 1u);
  EXPECT_EQ(Str(second.body.at("data").at(0).at("type")), "file_manager_trash_node");
}

TEST_F(FolderEndpointsTest, FolderCreateGetAndUpdate) {
  auto made = Call(writer_, "POST", "/folders/create",
                   R"({"data":{"type":"file_manager_folder","attributes":{"name":"Reports","parent_id":" "}}})");
  ASSERT_EQ(made.status, 201) << json::serialize(made.body);
  const std::string id = Str(made.body.at("data").at("id"));
  EXPECT_EQ(made.body.at("data").at("attributes").at("depth"), 0);
  auto child = Call(writer_, "POST", "/folders/create",
                    R"({"data":{"type":"file_manager_folder_create","attributes":{"name":"2024","parent_id":")" + id + R"("}}})");
  ASSERT_EQ(child.status, 201);
  const std::string child_id = Str(child.body.at("data").at("id"));

  auto got = Call(writer_, "GET", "/folders/get/" + child_id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body.at("data").at("attributes").at("depth"), 1);
  EXPECT_EQ(Str(got.body.at("data").at("attributes").at("location").at("parent_id")), id);
  auto top = Call(writer_, "GET", "/folders/get/" + id);
  EXPECT_FALSE(top.body.at("data").at("attributes").as_object().contains("depth"));
  EXPECT_FALSE(top.body.at("data").at("attributes").as_object().contains("location"));
  EXPECT_EQ(Call(writer_, "GET", "/folders/get/" + Root().id.ToString()).status, 404);

  struct Case {
    std::string what, body;
    int status;
    std::string detail;
  };
  const std::string path = "/folders/update/" + child_id;
  for (const auto& c : std::vector<Case>{
           {"upper-case id", R"({"data":{"type":"file_manager_folder","id":")" + kernel::text::ToUpperASCII(child_id) +
                                 R"(","attributes":{"name":"x"}}})", 422, "id does not match path uuid"},
           {"null only", R"({"data":{"type":"file_manager_folder","id":")" + child_id + R"(","attributes":{"name":null}}})",
            422, "at least one attribute must be provided"},
           {"bad parent", R"({"data":{"type":"file_manager_folder","id":")" + child_id + R"(","attributes":{"parent_id":"x"}}})",
            422, "parent_id is invalid UUID"},
           {"duplicate", R"({"data":{"type":"file_manager_folder","id":")" + child_id + R"(","attributes":{"name":"reports","parent_id":""}}})",
            422, "duplicate name in target folder"}}) {
    SCOPED_TRACE(c.what);
    auto a = Call(writer_, "PATCH", path, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(Str(Error(a).at("detail")), c.detail);
  }
  auto moved = Call(writer_, "PATCH", path,
                    R"({"data":{"type":"file_manager_folder_update","id":")" + child_id + R"(","attributes":{"parent_id":""}}})");
  ASSERT_EQ(moved.status, 200) << json::serialize(moved.body);
  EXPECT_EQ(Str(moved.body.at("data").at("attributes").at("path_cache")), "/2024");
  EXPECT_EQ(Call(writer_, "PATCH", "/folders/update/" + Root().id.ToString(),
                 R"({"data":{"type":"file_manager_folder","id":")" + Root().id.ToString() + R"(","attributes":{"name":"x"}}})")
                .status,
            404);
}

TEST_F(FolderEndpointsTest, MixedSelectionsAreDetectedNodeByNode) {
  auto dest = Folder("Dest");
  auto folder = Folder("Sub");
  auto file = StoredFile(Folder("Src"), "f.txt");
  const std::string d = dest.id.ToString();
  auto moved = Call(writer_, "PATCH", "/move",
                    R"({"data":[{"uuid":")" + folder.id.ToString() + R"(","destination_folder_uuid":")" + d +
                        R"("},{"uuid":")" + file.id.ToString() + R"(","destination_folder_uuid":" )" + d +
                        R"( "},{"uuid":""},{"uuid":")" + kernel::uuidv7::MustNew().ToString() + R"("}]})");
  ASSERT_EQ(moved.status, 200) << json::serialize(moved.body);
  const auto& items = moved.body.at("data").as_array();
  EXPECT_EQ(Str(items[0].at("resource").at("attributes").at("node_type")), "folder");
  EXPECT_EQ(Str(items[1].at("resource").at("attributes").at("node_type")), "file");
  EXPECT_EQ(Str(items[1].at("resource").at("attributes").at("location").at("folder_id")), d);
  EXPECT_EQ(json::serialize(items[2].at("error")),
            R"({"status":422,"title":"Validation error","detail":"uuid is required"})");
  EXPECT_EQ(Str(items[3].at("error").at("detail")), "node not found");
  EXPECT_EQ(json::serialize(moved.body.at("meta")), R"({"total":4,"success":2,"failed":2,"partial_success":true})");

  // Without destination: the file to the hidden root, the folder to the top level.
  auto home = Call(writer_, "PATCH", "/move",
                   R"({"data":[{"uuid":")" + folder.id.ToString() + R"("},{"uuid":")" + file.id.ToString() + R"("}]})");
  EXPECT_FALSE(home.body.at("data").at(0).at("resource").at("attributes").as_object().contains("location"));
  EXPECT_EQ(Reload(file).folder_id, Root().id);
  EXPECT_TRUE(Reload(folder).parent_id.Empty());
  // The hidden root is no node to move.
  auto root_move = Call(writer_, "PATCH", "/move", R"({"data":[{"uuid":")" + Root().id.ToString() + R"("}]})");
  EXPECT_EQ(root_move.body.at("data").at(0).at("error").at("status"), 404);

  auto trashed = Call(writer_, "DELETE", "/delete",
                      R"({"data":[{"uuid":")" + folder.id.ToString() + R"("},{"uuid":")" + file.id.ToString() + R"("}]})");
  EXPECT_EQ(json::serialize(trashed.body.at("meta")), R"({"total":2,"success":2,"failed":0,"partial_success":false})");
  EXPECT_EQ(Str(trashed.body.at("data").at(1).at("resource").at("attributes").at("status")), "trashed");
  auto restored = Call(writer_, "PATCH", "/restore",
                       R"({"data":[{"uuid":")" + folder.id.ToString() + R"("},{"uuid":")" + file.id.ToString() + R"("}]})");
  EXPECT_EQ(restored.body.at("meta").at("success"), 2);
  EXPECT_FALSE(restored.body.at("data").at(1).at("resource").at("attributes").as_object().contains("location"));
  ASSERT_TRUE(service_->DeleteFile(ctx_, file.id, writer_.user.id));
  auto purged = Call(writer_, "DELETE", "/purge-delete",
                     R"({"data":[{"uuid":")" + file.id.ToString() + R"("},{"uuid":")" + kernel::uuidv7::MustNew().ToString() + R"("}]})");
  EXPECT_EQ(purged.status, 200);
  EXPECT_EQ(Str(purged.body.at("data").at(0).at("resource").at("attributes").at("status")), "purged");
  EXPECT_EQ(Str(purged.body.at("data").at(1).at("error").at("detail")), "file not found");
  EXPECT_EQ(Call(writer_, "DELETE", "/delete", R"({"data":[]})").status, 422);
}

}  // namespace
