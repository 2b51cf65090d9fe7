/*
 * Keeps header fields as an owned list plus at most one preset that is pointed at rather than
 * copied, with preset_at_ counting the owned fields that come before it. Lookups walk both as one
 * sequence, while a change that would alter the preset's part first copies its fields into the
 * owned list. The file also wraps a status and text as an Error.
 */
#include "kernel/http/message.hpp"

#include <algorithm>

#include "kernel/text.hpp"

namespace kernel::http {

Headers::Preset::Preset(std::vector<Field> fields) : fields_(std::move(fields)) {
  auto append = [this](std::string_view text) {
    for (char c : text) {
      if (c != '\r' && c != '\n') text_.push_back(c);
    }
  };
  for (const auto& [name, value] : fields_) {
    append(name);
    text_.append(": ");
    append(value);
    text_.append("\r\n");
  }
}

bool Headers::Preset::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (f.first.size() == name.size() && text::EqualFoldASCII(f.first, name)) return true;
  }
  return false;
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : Fields()) {
    if (text::EqualFoldASCII(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// The new field goes to the end, so replacing a value also moves it there.
void Headers::Set(std::string_view name, std::string value) {
  Erase(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

// An earlier preset is first turned into owned fields, so those the new one doesn't name survive.
// With owned A, B, C and a preset of B, D the order becomes A, C, B, D and preset_at_ is 2.
void Headers::Set(const Preset& preset) {
  if (preset_) Unshare();
  for (std::size_t i = 0; i < fields_.size();) {
    if (preset.Has(fields_[i].first)) {
      fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  preset_ = &preset;
  preset_at_ = fields_.size();
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Erase(std::string_view name) {
  // The preset is shared and const, so one of its fields can be dropped only from an own copy.
  if (preset_ && preset_->Has(name)) Unshare();
  std::size_t kept = 0, before = 0;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (text::EqualFoldASCII(fields_[i].first, name)) continue;
    // Counts the survivors ahead of the preset: erasing A from A, B, C with preset_at_ 2 leaves 1.
    if (i < preset_at_) ++before;
    if (kept != i) fields_[kept] = std::move(fields_[i]);
    ++kept;
  }
  fields_.resize(kept);
  if (preset_) preset_at_ = before;
}

void Headers::Unshare() {
  const auto& shared = preset_->Fields();
  fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(preset_at_), shared.begin(), shared.end());
  preset_ = nullptr;
  preset_at_ = 0;
}

Error MakeStatusError(int status, std::string text) {
  return Error(std::make_shared<StatusError>(status, std::move(text)));
}

}  // namespace kernel::http
