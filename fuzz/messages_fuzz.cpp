// The decoders of queue and outbox messages: the e-mail envelope, the
// file-processing envelope and the e-mail address parser. The first byte
// picks the decoder, the rest is the message. What decodes is written as a
// text that decodes to the same message and is written the same again; what
// passes the envelope's checks passes them again after the trip; an address
// read is one address that reads as itself.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/email/envelope.hpp"
#include "core/email/job.hpp"
#include "core/queue/file_processing.hpp"
#include "driver.hpp"
#include "kernel/context.hpp"

namespace email = core::email;
namespace queue = core::queue;

namespace {

// The input is never compared with the text written from it, because one message can be spelled in
// several ways. The first encoding is the reference: decoding it must give the same payload, and
// encoding that result must give the same text.
void EmailEnvelope(std::string_view text) {
  auto env = email::DecodeEnvelope(text);
  if (!env) return;
  const std::string once = email::EncodeEnvelope(*env);
  auto again = email::DecodeEnvelope(once);
  // Comes before the reads through again, which need a value.
  fuzz::Check(again.has_value());
  fuzz::Check(again->payload == env->payload);
  fuzz::Check(email::EncodeEnvelope(*again) == once);
  // A message may decode and still fail validation; that is an ordinary outcome, and only one that
  // passes is held to passing again.
  if (email::ValidateEnvelope(*env)) {
    auto checked = email::DecodeEnvelope(email::EncodeEnvelope(*env));
    fuzz::Check(checked && email::ValidateEnvelope(*checked).has_value());
    fuzz::Check(checked->payload == env->payload);
  }
}

// The envelopes are compared only through their texts: if the second encoding differs from the
// first, a field was lost or changed on the way.
void FileEnvelope(std::string_view text) {
  auto env = queue::DecodeFileProcessingEnvelope(text);
  if (!env) return;
  const std::string once = queue::EncodeFileProcessingEnvelope(*env);
  auto again = queue::DecodeFileProcessingEnvelope(once);
  fuzz::Check(again.has_value());
  fuzz::Check(queue::EncodeFileProcessingEnvelope(*again) == once);
}

// The result is parsed again and compared with itself, not with the input, since the input may
// carry a display name, a comment or spaces around the address.
void Address(std::string_view text) {
  auto address = email::ParseAddress(text);
  if (!address) return;
  fuzz::Check(address->find('@') != std::string::npos);
  auto again = email::ParseAddress(*address);
  fuzz::Check(again && *again == *address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The order gives the decoders their numbers: the seeds below use 0 for EmailEnvelope, 1 for
  // FileEnvelope and 2 for Address, so a reordering here has to be made there too.
  fuzz::RunPicked(data, size, {EmailEnvelope, FileEnvelope, Address});
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  auto add = [&](std::uint8_t decoder, std::string_view text) { seeds.push_back(fuzz::Picked(decoder, text)); };
  const auto ctx = kernel::Context::Background();
  // Fills the lists, both bodies and an inline attachment whose first byte, 0x89, is not ASCII, so
  // mutation starts from a message with many kinds of field.
  email::EmailJob job{.message_type = "password_reset",
                      .to = "Ana B <ana@example.org>",
                      .cc = {"c@example.org"},
                      .subject = "Reset",
                      .text_body = "Your code is 123456",
                      .html_body = "<p>Your code</p>",
                      .attachments = {{.filename = "logo.png",
                                       .content_type = "image/png",
                                       .content_id = "<logo>",
                                       .content = {0x89, 'P', 'N', 'G'},
                                       .is_inline = true}},
                      .tags = {{"flow", "reset"}},
                      .metadata = {{"user", "42"}}};
  // A job that NewEnvelope refuses adds no seed and raises no error.
  if (auto env = email::NewEnvelope(ctx, "v1", job)) add(0, email::EncodeEnvelope(*env));
  // The other shape of a job: a template name with type and body, and no subject, text body or
  // HTML body.
  email::EmailJob templated{.to = "crew@base.test", .template_name = "welcome", .type = "invite", .body = "legacy"};
  if (auto env = email::NewEnvelope(ctx, "v1", templated)) add(0, email::EncodeEnvelope(*env));
  queue::FileProcessingJob file{.file_uuid = "018f3abc-def0-7abc-9def-0123456789ab",
                                .bucket = "oskren",
                                .object_key = "files/a.pdf",
                                .uploaded_by = "018f3abc-def0-7abc-9def-0123456789ac",
                                .mime_type = "Application/PDF; charset=binary",
                                .size_bytes = 1024};
  if (auto env = queue::NewFileProcessingEnvelope(ctx, "v1", file)) add(1, queue::EncodeFileProcessingEnvelope(*env));
  // Seeds need not be acceptable, as Address returns early on a refusal. The last two hold two
  // addresses and an unclosed angle bracket.
  for (auto a : {"ana@example.org", "Ana B <ana@example.org>", "\"ana b\"@example.org", "(c) ana @ example.org",
                 "<a@b>", "a@b, c@d", "Ana <ana@example.org"}) {
    add(2, a);
  }
  return seeds;
}
