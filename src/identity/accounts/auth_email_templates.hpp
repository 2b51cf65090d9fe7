#pragma once
// Account e-mails written by the identity service itself: one shared layout
// (a text body and a table-based HTML body for e-mail clients, with the
// tenant's branding) and the builders of the e-mails that use it.
//
//   auto mail = identity::buildLoginOTPEmail(ctx, resolver.get(), user.first_name, "042117", 10min);
//   if (!mail) return std::unexpected(mail.error());   // the branding could not be read
//   job.subject = mail->subject;            // "Your login verification code"
//   job.text_body = mail->text_body;        // greeting, title, paragraphs, code, ...
//   job.html_body = mail->html_body;        // refers to cid:branding-email-logo when there is a logo
//   job.attachments = mail->attachments;    // empty or the inline logo
//
// A builder fails only when the branding's read does: an e-mail is never
// sent with a default that stood in for a failed read.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/email/job.hpp"
#include "identity/accounts/branding.hpp"
#include "identity/store/records.hpp"
#include "kernel/context.hpp"

namespace identity {

// The content of one e-mail of the shared layout; blank members are left out.
struct AuthEmailTemplateContent {
  std::string subject;
  std::string greeting;
  std::string title;
  std::vector<std::string> message;  // one paragraph each
  std::string code;                  // a one-time code shown in a box
  std::string cta_label;             // the button
  std::string cta_url;
  std::string help_text;
  std::string footer_text;
};

struct BuiltAuthEmail {
  std::string subject;
  std::string text_body;
  std::string html_body;
  std::vector<core::email::EmailAttachment> attachments;  // empty or the inline logo
};

// The e-mail of the content with the resolver's branding (none: "Oskren", no
// logo). Texts are trimmed and blank paragraphs dropped. The text body's
// lines: the greeting and an empty line (when there is one), the title and an
// empty line, the paragraphs, the code, then an empty line before each of the
// button ("label:" and the URL), the help text and the footer text that is
// present; joined by line feeds, without one at the end. The resolver's error
// when the branding cannot be read.
kernel::Result<BuiltAuthEmail> buildAuthEmailTemplate(const kernel::Context& ctx,
                                                      const AuthEmailBrandingResolver* resolver,
                                                      const AuthEmailTemplateContent& content);

// The HTML body: every value trimmed and escaped (& < > " ').
std::string renderAuthEmailHTML(const AuthEmailBranding& branding, const AuthEmailTemplateContent& content);

// Append a spacer row of the given height ("44px") or a divider row to the
// HTML being built.
void emailSpacer(std::string& html, std::string_view height);
void emailDivider(std::string& html);

// The sign-in code e-mail for the user's first name (no greeting when
// blank), the code and its lifetime in whole minutes (10 when that is 0).
// The resolver's error when the branding cannot be read.
kernel::Result<BuiltAuthEmail> buildLoginOTPEmail(const kernel::Context& ctx, const AuthEmailBrandingResolver* resolver,
                                                  std::string_view user_name, std::string_view code,
                                                  std::chrono::nanoseconds lifetime);

// The password reset and security PIN reset e-mails for the user's first
// name, the link (the button and the copyable URL) and the link's lifetime in
// whole minutes (20 when that is 0). The resolver's error when the branding
// cannot be read.
kernel::Result<BuiltAuthEmail> buildPasswordResetEmail(const kernel::Context& ctx,
                                                       const AuthEmailBrandingResolver* resolver,
                                                       std::string_view user_name, std::string_view link,
                                                       std::chrono::nanoseconds lifetime);
kernel::Result<BuiltAuthEmail> buildSecurityPINResetEmail(const kernel::Context& ctx,
                                                          const AuthEmailBrandingResolver* resolver,
                                                          std::string_view user_name, std::string_view link,
                                                          std::chrono::nanoseconds lifetime);

// The invitation e-mail: a layout of its own under the fixed product name
// "Oskren", without branding, logo or attachments. The greeting names the
// user's first and last name ("there" when both are blank); the lifetime is
// shown in whole minutes (1440 when that is 0).
struct InviteEmail {
  std::string subject;
  std::string text_body;
  std::string html_body;
};
InviteEmail buildInviteSetPasswordEmail(const User& user, std::string_view link, std::chrono::nanoseconds lifetime);

}  // namespace identity
