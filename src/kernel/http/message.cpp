#include "kernel/http/message.hpp"

#include <algorithm>

#include "kernel/text.hpp"

namespace kernel::http {

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (text::EqualFoldASCII(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void Headers::Set(std::string_view name, std::string value) {
  Erase(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return text::EqualFoldASCII(f.first, name); });
}

Error MakeStatusError(int status, std::string text) {
  return Error(std::make_shared<StatusError>(status, std::move(text)));
}

}  // namespace kernel::http
