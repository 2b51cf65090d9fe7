#pragma once
// The sort tables of the file manager's lists: a request's sort text picks a
// row ("name", "-size_bytes"; compared as sent, untrimmed and with letter
// case) and gets that row's clause; anything else gets the default order.
#include <string>
#include <string_view>

namespace files {

// name, depth, created_at, updated_at (or updated_by); default "name ASC".
std::string FolderOrder(std::string_view sort);
// name, size_bytes, mime_type, created_at, updated_at (or updated_by);
// default "name ASC".
std::string FileOrder(std::string_view sort);
// sort_order, created_at, updated_at (or updated_by); default
// "sort_order ASC, created_at DESC".
std::string AttachmentOrder(std::string_view sort);

}  // namespace files
