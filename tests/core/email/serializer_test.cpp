// The e-mail wire format: canonical form, validation, the envelope, the
// serializer's messages and the consumer's reading side.
#include "core/email/serializer.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>

#include "core/email/envelope.hpp"
#include "core/email/job.hpp"

namespace {

namespace email = core::email;
namespace json = boost::json;
using email::EmailAttachment;
using email::EmailJob;

// The smallest job that passes validation. Tests change single members of it, so a failure can be
// traced to that change.
EmailJob Minimal() {
  EmailJob job;
  job.to = "ana@example.org";
  job.subject = "Hello";
  job.text_body = "Body";
  return job;
}

// Parses the body and steps into the payload; at() throws when the member is absent, which fails
// the test.
json::object Payload(const core::queue::OutboundMessage& m) {
  return json::parse(m.body).as_object().at("payload").as_object();
}

// Asks for the error only when there is one, so it can be streamed into an assertion for either
// outcome.
std::string FailureText(const kernel::Result<void>& r) { return r ? "" : r.error().Message(); }

// Compares the exact text, so member order, escaping, number of fraction digits and left-out
// members are all part of the contract with whoever reads the queue.
TEST(EmailWire, GoldenEnvelopeBody) {
  EmailJob job;
  job.job_id = "job-1";
  job.message_type = "password_reset";
  job.to = "Ana <ana@example.org>";
  job.cc = {"b@example.org"};
  job.subject = "Reset & <go>";
  job.template_name = "auth.password_reset";
  job.template_data = std::make_shared<json::object>(
      json::parse(R"({"z":1,"a":{"y":true,"b":[{"d":2,"c":"x"}]},"m":"<a href>"})").as_object());
  job.text_body = "text";
  job.html_body = "<p>html</p>";
  // The first attachment sets all its members; the second leaves out the content id and the inline
  // flag, and those two must then be absent from the text. Content travels as base64: the single
  // byte 'a' becomes "YQ==".
  job.attachments = {EmailAttachment{.filename = "email-logo.png",
                                     .content_type = "image/png",
                                     .content_id = "branding-email-logo",
                                     .content = {0x89, 'P', 'N', 'G'},
                                     .is_inline = true},
                     EmailAttachment{.filename = "a.txt", .content_type = "text/plain", .content = {'a'}}};
  job.tags = {{"b", "2"}, {"a", "1"}};
  // 120 milliseconds are written as ".12", since trailing zeros of the fraction are dropped.
  job.created_at = email::Instant(std::chrono::seconds(1700000000) + std::chrono::milliseconds(120));
  job.trace_id = "trace";
  job.request_id = "req";

  email::Envelope env;
  env.version = "v1";
  // Fixed by hand, because a generated id would differ on each run and could not be compared with
  // a constant text.
  env.message_id = "0190aaaa-bbbb-7ccc-8ddd-eeeeeeeeeeee";
  env.kind = "email.dispatch";
  env.occurred_at = email::Instant(std::chrono::seconds(1700000001));
  env.correlation_id = "corr";
  env.idempotency_key = "job-1";
  env.payload = job;

  // The envelope's own trace_id is unset and so does not appear, and neither do the empty bcc,
  // reply_to and metadata of the job. Whole seconds, as in occurred_at, are written without a
  // fraction.
  EXPECT_EQ(email::EncodeEnvelope(env),
            R"({"version":"v1","message_id":"0190aaaa-bbbb-7ccc-8ddd-eeeeeeeeeeee","kind":"email.dispatch",)"
            R"("occurred_at":"2023-11-14T22:13:21Z","correlation_id":"corr","idempotency_key":"job-1",)"
            R"("payload":{"job_id":"job-1","message_type":"password_reset","to":"Ana \u003cana@example.org\u003e",)"
            R"("cc":["b@example.org"],"subject":"Reset \u0026 \u003cgo\u003e","template_name":"auth.password_reset",)"
            R"("template_data":{"a":{"b":[{"c":"x","d":2}],"y":true},"m":"\u003ca href\u003e","z":1},)"
            R"("text_body":"text","html_body":"\u003cp\u003ehtml\u003c/p\u003e",)"
            R"("attachments":[{"filename":"email-logo.png","content_type":"image/png",)"
            R"("content_id":"branding-email-logo","content":"iVBORw==","inline":true},)"
            R"({"filename":"a.txt","content_type":"text/plain","content":"YQ=="}],)"
            R"("tags":{"a":"1","b":"2"},"created_at":"2023-11-14T22:13:20.12Z","trace_id":"trace",)"
            R"("request_id":"req"}})");

  // The reading side gives the same envelope back.
  auto back = email::DecodeEnvelope(email::EncodeEnvelope(env));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // Compares whole jobs, so a member that is written but not read back would show up here.
  EXPECT_EQ(back->payload, job);
  EXPECT_EQ(back->occurred_at, env.occurred_at);
}

TEST(EmailWire, Times) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  using std::chrono::sys_days;
  using std::chrono::year;
  struct Case {
    // No value stands for "no time given", which is written as the first instant of year 1.
    std::optional<email::Instant> t;
    std::string text;
  } cases[] = {
      {std::nullopt, "0001-01-01T00:00:00Z"},
      {email::Instant(seconds(0)), "1970-01-01T00:00:00Z"},
      {email::Instant(seconds(1) + milliseconds(1)), "1970-01-01T00:00:01.001Z"},
      {email::Instant(seconds(-1) + milliseconds(500)), "1969-12-31T23:59:59.5Z"},
      {email::Instant(sys_days(year(1000) / 1 / 1)), "1000-01-01T00:00:00Z"},
      {email::Instant(sys_days(year(2263) / 1 / 1)), "2263-01-01T00:00:00Z"},
      {email::Instant(sys_days(year(9999) / 12 / 31)) + std::chrono::hours(24) - milliseconds(1),
       "9999-12-31T23:59:59.999Z"},
  };
  // Both directions are checked for each row. Half a second before the epoch must give 23:59:59.5
  // of the previous day, so seconds are rounded down, not towards zero. The year 1 text reads back
  // as no value, although other years below 1000 are refused.
  for (const auto& c : cases) {
    EXPECT_EQ(email::FormatInstant(c.t), c.text);
    auto back = email::ParseInstant(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
  // Two o'clock at an offset of +02:00 is midnight UTC, so the offset is subtracted.
  auto offset = email::ParseInstant("1970-01-01T02:00:00+02:00");
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(*offset, email::Instant(seconds(0)));
  // A space in place of the "T" and a month of 13 are both errors; neither is tolerated or carried
  // over into the next year.
  EXPECT_FALSE(email::ParseInstant("1970-01-01 00:00:00Z").has_value());
  EXPECT_FALSE(email::ParseInstant("1970-13-01T00:00:00Z").has_value());
  // A finer fraction is kept to the millisecond; years a datetime cannot hold
  // are refused, never read as another year.
  EXPECT_EQ(*email::ParseInstant("1970-01-01T00:00:01.000999999Z"), email::Instant(seconds(1)));
  // The last two have a permitted year as written but leave the range once the offset is applied:
  // 00:30 at +01:00 on the first day of 1000 falls in 999, and 23:30 at -01:00 on the last day of
  // 9999 falls in 10000. The range has to be checked on the UTC result.
  for (const char* out :
       {"0999-12-31T23:59:59Z", "0000-01-01T00:00:00Z", "1000-01-01T00:30:00+01:00", "9999-12-31T23:30:00-01:00"}) {
    auto refused = email::ParseInstant(out);
    ASSERT_FALSE(refused.has_value()) << out;
    EXPECT_NE(refused.error().Message().find("year out of range"), std::string::npos) << out;
  }
}

TEST(EmailAddress, OneMailboxExactly) {
  // Quoted names, quoted local parts, comments, literals and hosts without a dot are accepted.
  // Lists, trailing words, misplaced dots and unclosed quotes, brackets or comments are not.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"ana@example.org", true},
      {"  Ana Bell <ana@example.org>  ", true},
      {"\"Bell, Ana\" <ana@example.org>", true},
      {"\"ana bell\"@example.org", true},
      {"J. Doe <j.doe@example.org>", true},
      {"<ana@example.org>", true},
      {"ana@[192.0.2.1]", true},
      {"ana@example.org (work)", true},
      {"ana@localhost", true},
      {"", false},
      {"ana", false},
      {"ana@", false},
      {"@example.org", false},
      {"ana..bell@example.org", false},
      {".ana@example.org", false},
      {"ana@example.org.", false},
      {"ana@example.org, bo@example.org", false},
      {"ana@example.org junk", false},
      {"Ana <ana@example.org", false},
      {"Ana <ana@example.org> junk", false},
      {"Ana ana@example.org", false},
      {"\"unclosed@example.org", false},
      {"ana@example.org (open", false},
  };
  for (const auto& c : cases) {
    auto parsed = email::ParseAddress(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << "'" << c.text << "': " << (parsed ? *parsed : parsed.error().Message());
    if (!parsed) {
      // True only if the text starts with the prefix, as rfind from position 0 can match nowhere
      // else.
      EXPECT_EQ(parsed.error().Message().rfind("mail: ", 0), 0u) << c.text;
      // Skips the shortest inputs, which hold no domain text to look for. For the rest, the error
      // must not quote the input, so a recipient cannot reach a log through it.
      if (std::string_view(c.text).size() > 4) {
        EXPECT_EQ(parsed.error().Message().find("example"), std::string::npos) << "error repeats the input";
      }
    }
  }
  // A display name is parsed but not returned; the caller gets the bare mailbox.
  EXPECT_EQ(*email::ParseAddress("Ana <ana@example.org>"), "ana@example.org");
  EXPECT_EQ(email::ParseAddress("ana@example.org junk").error().Message(), "mail: expected single address");
}

TEST(EmailJobRules, CanonicalCleansAndMovesLegacyMembers) {
  EmailJob job;
  job.to = "  ana@example.org ";
  // The old type and body members fill message_type and text_body when those are empty. The type
  // is trimmed on the way, the body keeps its spaces.
  job.type = " legacy_type ";
  job.body = " legacy body ";
  job.html_body = "  <p>kept</p> ";
  // Blank entries are removed and the others trimmed, so three entries leave one and the bcc list
  // ends up empty.
  job.cc = {"   ", "", " b@example.org "};
  job.bcc = {"  "};
  // A tag is dropped if its key or its value is blank, so of these three only k survives, with
  // both sides trimmed.
  job.tags = {{" k ", " v "}, {"blank", "   "}, {"  ", "x"}};
  job.metadata = {{"only", " "}};
  // The first attachment has no content and is dropped whole; the second stays, trimmed and with
  // the angle brackets taken off its content id.
  job.attachments = {
      EmailAttachment{.filename = " f ", .content_type = " t ", .content_id = " <<logo>> "},
      EmailAttachment{.filename = " g ", .content_type = " t ", .content_id = " <logo> ", .content = {1}}};
  // Kept for comparison: callers may go on using the job they passed in after it was
  // canonicalised.
  const EmailJob before = job;
  const EmailJob c = job.Canonical();
  EXPECT_EQ(job, before) << "Canonical works on a copy";
  EXPECT_EQ(c.to, "ana@example.org");
  EXPECT_EQ(c.message_type, "legacy_type");
  EXPECT_EQ(c.text_body, " legacy body ");
  EXPECT_EQ(c.html_body, "  <p>kept</p> ");
  EXPECT_EQ(c.type, "");
  EXPECT_EQ(c.body, "");
  EXPECT_EQ(c.cc, std::vector<std::string>{"b@example.org"});
  EXPECT_TRUE(c.bcc.empty());
  EXPECT_EQ(c.tags, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_TRUE(c.metadata.empty());
  ASSERT_EQ(c.attachments.size(), 1u);
  EXPECT_EQ(c.attachments[0].filename, "g");
  EXPECT_EQ(c.attachments[0].content_id, "logo");

  // With the newer members filled in, the legacy ones are ignored and nothing is trimmed.
  // NormalizedType does trim, so the two can differ for the same job.
  EmailJob own = Minimal();
  own.message_type = "  spaced  ";
  own.type = "ignored";
  own.text_body = " own ";
  own.body = "ignored";
  EXPECT_EQ(own.Canonical().message_type, "  spaced  ");
  EXPECT_EQ(own.Canonical().text_body, " own ");
  EXPECT_EQ(own.NormalizedType(), "spaced");
  // An empty type is reported as "generic", so there is always a name to put into attributes and
  // rows.
  EXPECT_EQ(Minimal().NormalizedType(), "generic");
}

TEST(EmailJobRules, ValidateStopsAtTheFirstFailure) {
  // Applies one change to a fresh valid job and returns it, so the rows of the table do not affect
  // each other.
  auto with = [](auto change) {
    EmailJob job = Minimal();
    change(job);
    return job;
  };
  struct Case {
    const char* name;
    EmailJob job;
    std::string detail;  // empty: valid
  } cases[] = {
      {"minimal", Minimal(), ""},
      {"no recipient", with([](EmailJob& j) {
         // Recipient and subject are both missing; the expected text names the recipient, which
         // shows that it is checked first.
         j.to = "  ";
         j.subject = "";
       }),
       "recipient is required"},
      {"bad recipient", with([](EmailJob& j) { j.to = "a@b.c, d@e.f"; }), "mail: expected single address"},
      {"bad cc", with([](EmailJob& j) {
         // The first entry is valid, so the check has to go through the whole list.
         j.cc = {"ok@example.org", "nope"};
       }),
       "mail: missing @ in addr-spec"},
      {"bad bcc before reply-to", with([](EmailJob& j) {
         // Both lists are bad in different ways, and the detail tells which was reached first: "no
         // domain" belongs to the bcc entry.
         j.bcc = {"x@"};
         j.reply_to = {"nope"};
       }),
       "mail: no domain in addr-spec"},
      {"bad reply-to", with([](EmailJob& j) { j.reply_to = {"nope"}; }), "mail: missing @ in addr-spec"},
      {"blank subject with body", with([](EmailJob& j) { j.subject = " "; }), "subject is required"},
      {"template without subject or body", with([](EmailJob& j) {
         // A template name alone is enough, with neither a subject nor a body.
         j.subject = "";
         j.text_body = "";
         j.template_name = "auth.x";
       }),
       ""},
      {"template, no subject, html body", with([](EmailJob& j) {
         // Once a body is given, the template no longer excuses the missing subject.
         j.subject = "";
         j.text_body = "";
         j.html_body = "<p/>";
         j.template_name = "t";
       }),
       "subject is required"},
      {"subject without body or template", with([](EmailJob& j) { j.text_body = "  "; }), "body is required"},
      {"attachment without content is dropped", with([](EmailJob& j) { j.attachments = {EmailAttachment{}}; }), ""},
      {"attachment without type",
       with([](EmailJob& j) { j.attachments = {EmailAttachment{.content_type = " ", .content = {1}}}; }),
       "attachment content type is required"},
      {"inline without id", with([](EmailJob& j) {
         // "<>" is not empty as written, but nothing is left once the brackets are taken off, so
         // the check must look at the canonical id.
         j.attachments = {
             EmailAttachment{.content_type = "image/png", .content_id = "<>", .content = {1}, .is_inline = true}};
       }),
       "inline attachment content id is required"},
  };
  for (const auto& c : cases) {
    auto r = c.job.Validate();
    if (c.detail.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << FailureText(r);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(email::ErrInvalidEmailJob())) << c.name;
    // The message is the sentinel's text, a line break and the detail. Callers should match with
    // Is and leave the text to people.
    EXPECT_EQ(r.error().Message(), "invalid email job\n" + c.detail) << c.name;
  }
}

TEST(EmailJobRules, RecipientHashCoversTheWholeCanonicalRecipient) {
  EmailJob a = Minimal();
  // Differs from the next job only in case and outer spaces, so both must hash alike. The display
  // name is part of the input, hence the different hash of the bare mailbox.
  a.to = "  Ana <ANA@example.org> ";
  EmailJob b = Minimal();
  b.to = "ana <ana@example.org>";
  EmailJob bare = Minimal();
  EXPECT_EQ(a.RecipientHash(), b.RecipientHash());
  EXPECT_NE(a.RecipientHash(), bare.RecipientHash());
  // Sixteen lower-case hex digits, whatever the length of the recipient.
  EXPECT_TRUE(std::regex_match(a.RecipientHash(), std::regex("[0-9a-f]{16}")));
  EXPECT_TRUE(a.Validate().has_value());
}

TEST(EmailSerializer, ConstructorNormalisesItsSettings) {
  // A blank version becomes "v1"; the queue type is trimmed and lower-cased, and the group is
  // trimmed. An empty queue type, as in the last check, means "standard".
  auto s = email::NewJSONSerializer("  ", true, " FIFO ", " grp ");
  EXPECT_EQ(s->version(), "v1");
  EXPECT_EQ(s->queue_type(), "fifo");
  EXPECT_EQ(s->message_group_id(), "grp");
  EXPECT_TRUE(s->enable_legacy_fallback());
  EXPECT_EQ(email::NewJSONSerializer(" v2 ", false, "", "")->queue_type(), "standard");
}

TEST(EmailSerializer, LegacyMembersAndBlanksOnTheWire) {
  EmailJob job;
  job.to = "ana@example.org";
  job.subject = "Hi";
  job.type = "legacy";
  job.body = "old body";
  // Nothing is left of this list after cleaning, so the member is absent from the wire and not
  // sent as an empty array.
  job.cc = {" ", ""};
  job.tags = {{" k ", " v "}, {"x", " "}};
  auto m = email::NewJSONSerializer("v1", false, "standard", "")->Serialize({}, job);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  auto p = Payload(*m);
  // Only the newer names are written, so a consumer of enveloped messages does not need to know
  // the legacy ones.
  EXPECT_EQ(p.at("message_type"), "legacy");
  EXPECT_EQ(p.at("text_body"), "old body");
  EXPECT_FALSE(p.contains("type"));
  EXPECT_FALSE(p.contains("body"));
  EXPECT_FALSE(p.contains("cc"));
  EXPECT_EQ(json::serialize(p.at("tags")), R"({"k":"v"})");

  EmailJob spaced = Minimal();
  // The payload keeps the type as given, while the job_type attribute carries the trimmed form.
  // Compare or route on the attribute, not on the payload.
  spaced.message_type = " reset ";
  auto s = email::NewJSONSerializer("v1", false, "standard", "")->Serialize({}, spaced);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(Payload(*s).at("message_type"), " reset ");
  EXPECT_EQ(s->attributes.at("job_type"), "reset");
}

TEST(EmailSerializer, EnvelopeIdsAttributesAndFIFO) {
  using std::regex_match;
  // The pattern of a version 7 UUID: the third group starts with 7 and the fourth with 8, 9, a or
  // b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

  // No job id: job_id, idempotency_key and the de-duplication id are the new message id.
  auto fifo = email::NewJSONSerializer("v3", false, "fifo", "")->Serialize({}, Minimal());
  ASSERT_TRUE(fifo.has_value());
  ASSERT_TRUE(regex_match(fifo->id, uuid)) << fifo->id;
  auto env = json::parse(fifo->body).as_object();
  EXPECT_EQ(env.at("message_id"), fifo->id.c_str());
  EXPECT_EQ(env.at("kind"), "email.dispatch");
  EXPECT_EQ(env.at("version"), "v3");
  EXPECT_EQ(env.at("idempotency_key"), fifo->id.c_str());
  // With nothing in the context, the correlation and trace ids also fall back to the message id,
  // so one value links everything about this message.
  EXPECT_EQ(env.at("correlation_id"), fifo->id.c_str());
  EXPECT_EQ(env.at("trace_id"), fifo->id.c_str());
  auto payload = env.at("payload").as_object();
  EXPECT_EQ(payload.at("job_id"), fifo->id.c_str());
  EXPECT_EQ(payload.at("request_id"), fifo->id.c_str()) << "the correlation id, not an HTTP request id";
  EXPECT_EQ(payload.at("trace_id"), fifo->id.c_str());
  // A job without a creation time takes the envelope's, so the two cannot differ by a clock tick.
  EXPECT_EQ(payload.at("created_at"), env.at("occurred_at"));
  // SQS requires a group for each message on a FIFO queue, so an unset one is replaced.
  EXPECT_EQ(fifo->message_group_id, "default");
  EXPECT_EQ(fifo->deduplication_id, fifo->id);
  EXPECT_EQ(fifo->attributes, (email::Attributes{{"message_kind", "email.dispatch"},
                                                 {"message_id", fifo->id},
                                                 {"correlation_id", fifo->id},
                                                 {"trace_id", fifo->id},
                                                 {"schema_version", "v3"},
                                                 {"job_type", "generic"}}));

  // Its own job id, created_at and ids from the context.
  EmailJob own = Minimal();
  // The job's own id, trimmed, becomes the de-duplication id. Sending the same job twice then
  // gives SQS two messages with one de-duplication id, although their message ids differ.
  own.job_id = " job-7 ";
  own.created_at = email::Instant(std::chrono::seconds(5));
  // Already set, so the correlation id must not overwrite it as it filled the empty one above.
  own.request_id = "http-request";
  // The correlation id is padded to show that it is trimmed before it reaches the attributes.
  auto ctx = email::WithTraceID(email::WithCorrelationID({}, " corr-1 "), "trace-1");
  auto grouped = email::NewJSONSerializer("v1", false, "fifo", "mail")->Serialize(ctx, own);
  ASSERT_TRUE(grouped.has_value());
  EXPECT_EQ(grouped->message_group_id, "mail");
  EXPECT_EQ(grouped->deduplication_id, "job-7");
  EXPECT_EQ(grouped->attributes.at("correlation_id"), "corr-1");
  EXPECT_EQ(grouped->attributes.at("trace_id"), "trace-1");
  auto p = Payload(*grouped);
  EXPECT_EQ(p.at("job_id"), "job-7");
  EXPECT_EQ(p.at("created_at"), "1970-01-01T00:00:05Z");
  EXPECT_EQ(p.at("request_id"), "http-request");
  EXPECT_EQ(p.at("trace_id"), "trace-1");

  // Standard queues get no FIFO ids whatever is configured.
  auto standard = email::NewJSONSerializer("v1", false, "standard", "mail")->Serialize({}, own);
  ASSERT_TRUE(standard.has_value());
  EXPECT_EQ(standard->message_group_id, "");
  EXPECT_EQ(standard->deduplication_id, "");

  // An invalid job gives the sentinel pair and no message.
  EmailJob bad = Minimal();
  bad.to = "";
  auto refused = email::NewJSONSerializer("v1", false, "fifo", "")->Serialize({}, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(email::ErrInvalidEmailJob()));
}

TEST(EmailSerializer, DeserializeWithAndWithoutTheLegacyFallback) {
  // The two differ only in the fallback flag, so any difference in their answers below comes from
  // it.
  auto strict = email::NewJSONSerializer("v1", false, "standard", "");
  auto legacy = email::NewJSONSerializer("v1", true, "standard", "");

  // A serialised message reads back, completed.
  auto m = strict->Serialize({}, Minimal());
  ASSERT_TRUE(m.has_value());
  auto env = strict->Deserialize(m->body, &m->attributes);
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  EXPECT_EQ(env->message_id, m->id);
  EXPECT_EQ(env->payload.to, "ana@example.org");

  // No occurred_at: refused alone without the fallback...
  const std::string no_time =
      R"({"version":"v1","message_id":"m","kind":"k","payload":{"to":"a@b.c","subject":"s","text_body":"b"}})";
  // Decoding succeeds although the time is missing: it checks the form only, and the required
  // members are left to ValidateEnvelope.
  email::Envelope decoded = *email::DecodeEnvelope(no_time);
  auto invalid = email::ValidateEnvelope(decoded);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().Message(), "invalid queue envelope\noccurred at is required");
  auto alone = strict->Deserialize(no_time, nullptr);
  ASSERT_FALSE(alone.has_value());
  // The strict reader returns the bare sentinel, without the detail that ValidateEnvelope gives
  // for the same text.
  EXPECT_EQ(alone.error().Message(), "invalid queue envelope");
  EXPECT_TRUE(alone.error().Is(email::ErrInvalidEnvelope()));
  // ... and read as a bare job (which has no recipient) with it.
  auto nested = legacy->Deserialize(no_time, nullptr);
  ASSERT_FALSE(nested.has_value());
  // The fallback reads the outer object as the job, and there "to" is missing because it sits
  // inside the payload. The text therefore has three parts, and the error matches both sentinels.
  EXPECT_EQ(nested.error().Message(), "invalid queue envelope\ninvalid email job\nrecipient is required");
  EXPECT_TRUE(nested.error().Is(email::ErrInvalidEnvelope()));
  EXPECT_TRUE(nested.error().Is(email::ErrInvalidEmailJob()));

  // Not JSON at all: the decoding error is the detail.
  auto garbage = legacy->Deserialize("{nope", nullptr);
  ASSERT_FALSE(garbage.has_value());
  // Only the start is compared, as the rest is the JSON decoder's own wording.
  EXPECT_EQ(garbage.error().Message().rfind("invalid queue envelope\njson: ", 0), 0u) << garbage.error().Message();

  // A bare job: version "legacy", a stable 32-hex message id, ids from attributes.
  const std::string bare = R"({"to":" ana@example.org ","subject":"s","body":"legacy","extra":1})";
  email::Attributes attributes{{"correlation_id", " c-9 "}};
  // The same text is read with and without attributes, and the message ids must agree. The id thus
  // depends on the body and not on time or attributes, so a redelivered message keeps its id.
  auto first = legacy->Deserialize(bare, &attributes);
  auto second = legacy->Deserialize(bare, nullptr);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->version, "legacy");
  EXPECT_TRUE(std::regex_match(first->message_id, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(first->message_id, second->message_id);
  EXPECT_EQ(first->idempotency_key, first->message_id);
  // The attribute is trimmed and also serves as the trace id when none is given. Without
  // attributes, the correlation id falls back to the message id.
  EXPECT_EQ(first->correlation_id, "c-9");
  EXPECT_EQ(first->trace_id, "c-9");
  EXPECT_EQ(second->correlation_id, second->message_id);
  EXPECT_EQ(first->payload.to, "ana@example.org");
  EXPECT_EQ(first->payload.text_body, "legacy");
  // The same bare job is refused when the fallback is off, so consumers of old messages have to
  // switch it on.
  EXPECT_FALSE(strict->Deserialize(bare, nullptr).has_value());
}

}  // namespace
