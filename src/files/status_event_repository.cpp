// The status events of the file store: one undelivered row per change and user.
#include "files/columns.hpp"
#include "files/file_repository.hpp"

namespace files {

kernel::Result<void> FileManagerFileRepository::CreateFileStatusRealtimeEvent(
    const kernel::Context& ctx, const FileStatusRealtimeEventInput& input) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  auto event = NewFileStatusRealtimeEvent(input);
  if (!event) return std::unexpected(event.error());
  event->BeforeCreate();
  store::StampCreated(*event);
  return store::InsertRow(ctx, **x, store::StatusEventColumns(), *event);
}

}  // namespace files
