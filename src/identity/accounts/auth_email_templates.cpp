// The shared layout of account e-mails and the sign-in code e-mail.
#include "identity/accounts/auth_email_templates.hpp"

#include "kernel/http/router.hpp"
#include "kernel/text.hpp"

namespace identity {

namespace {

// Font names are in single quotes because this text is placed inside style attributes delimited by
// double quotes. The closing semicolon lets callers append further declarations directly.
constexpr std::string_view kFont =
    "font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,'Helvetica Neue',Arial,sans-serif;";

using kernel::text::Trimmed;

// Trimmed and HTML-escaped (& < > " ').
std::string Esc(std::string_view s) { return kernel::http::HTMLEscape(kernel::text::TrimSpace(s)); }

// Every text trimmed, blank paragraphs dropped.
AuthEmailTemplateContent Clean(const AuthEmailTemplateContent& in) {
  // Both bodies are built from this cleaned copy, so TextBody can test for blank fields with a
  // plain empty().
  AuthEmailTemplateContent c{.subject = Trimmed(in.subject),
                             .greeting = Trimmed(in.greeting),
                             .title = Trimmed(in.title),
                             .code = Trimmed(in.code),
                             .cta_label = Trimmed(in.cta_label),
                             .cta_url = Trimmed(in.cta_url),
                             .help_text = Trimmed(in.help_text),
                             .footer_text = Trimmed(in.footer_text)};
  for (const auto& p : in.message) {
    if (auto t = Trimmed(p); !t.empty()) c.message.push_back(std::move(t));
  }
  return c;
}

// Builds the plain-text body as a list of lines joined by "\n", with "" standing for a blank line.
// Greeting "Hi Bob,", title "T", one paragraph "M" and code "123" give "Hi Bob,\n\nT\n\nM\n123".
// Nothing is HTML-escaped, because this part is shown as plain text.
std::string TextBody(const AuthEmailTemplateContent& c) {
  std::vector<std::string_view> lines;
  if (!c.greeting.empty()) lines.insert(lines.end(), {c.greeting, ""});
  lines.insert(lines.end(), {c.title, ""});
  for (const auto& p : c.message) lines.push_back(p);
  if (!c.code.empty()) lines.push_back(c.code);
  // Declared outside the if because lines holds only views: the string has to live until the
  // joining loop has copied it.
  std::string cta;
  if (!c.cta_url.empty()) {
    cta = c.cta_label + ":";
    lines.insert(lines.end(), {"", cta, c.cta_url});
  }
  if (!c.help_text.empty()) lines.insert(lines.end(), {"", c.help_text});
  if (!c.footer_text.empty()) lines.insert(lines.end(), {"", c.footer_text});
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// One content row: a cell of class em-cell with 32 px on either side.
void TextRow(std::string& html, std::string_view padding, std::string_view style, std::string_view inner) {
  // The inner text is inserted as it stands, so callers must pass it already escaped; the footer
  // relies on this to include a <br>. The style follows the font declaration and can therefore add
  // to it or override it.
  html += "<tr><td class=\"em-cell\" style=\"padding:";
  html += padding;
  html += ";";
  html += kFont;
  html += style;
  html += "\">";
  html += inner;
  html += "</td></tr>";
}

// The lifetime in whole minutes, rounded down; fallback when that is 0 or less.
long long WholeMinutes(std::chrono::nanoseconds lifetime, long long fallback) {
  // The cast drops the remainder: 90 seconds give 1 minute, while 59 seconds give 0 and so the
  // fallback.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(lifetime).count();
  return minutes > 0 ? minutes : fallback;
}

std::string Greeting(std::string_view user_name) {
  auto name = Trimmed(user_name);
  // An empty greeting makes both the text body and the HTML body leave the greeting out, so a
  // blank name never yields "Hi ,".
  return name.empty() ? "" : "Hi " + name + ",";
}

}  // namespace

// Appends a table row, so a table must be open at that point. The height is a CSS length with its
// unit, such as "44px". Zero font size and line height keep the non-breaking space from making the
// row taller than asked.
void emailSpacer(std::string& html, std::string_view height) {
  html += "<tr><td style=\"height:";
  html += height;
  html += ";font-size:0;line-height:0;\">&nbsp;</td></tr>";
}

void emailDivider(std::string& html) {
  // The one-pixel line sits in a nested table so that the outer cell's 32 px padding insets it, in
  // line with the text rows.
  html +=
      "<tr><td class=\"em-cell\" style=\"padding:0 32px;\">"
      "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\">"
      "<tr><td style=\"height:1px;background-color:#e4e4e7;font-size:0;line-height:0;\">&nbsp;</td></tr>"
      "</table></td></tr>";
}

// Writes the page from top to bottom into one string. Each value is trimmed and escaped here, so
// callers pass raw text; escaping it beforehand would show entities such as "&amp;amp;" to the
// reader. Optional parts that are blank leave out their whole row, while title, header and footer
// are written regardless.
std::string renderAuthEmailHTML(const AuthEmailBranding& branding, const AuthEmailTemplateContent& content) {
  const auto subject = Esc(content.subject);
  const auto company = Esc(branding.company_name);
  const auto logo_id = Esc(branding.logo_content_id);
  std::string h;
  h.reserve(8192);

  h += "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"UTF-8\">"
       "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1.0\">"
       "<meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\"><title>";
  h += subject;
  // Row padding is set inline, which a style sheet overrides only with !important. On screens up
  // to 620 px wide the side padding shrinks from 32 to 20 px and the button spans the full width.
  h += "</title><style>@media only screen and (max-width:620px){"
       ".em-cell{padding-left:20px !important;padding-right:20px !important;}"
       ".em-cta a{display:block !important;width:100% !important;text-align:center !important;"
       "box-sizing:border-box !important;}}</style></head>";
  h += "<body style=\"margin:0;padding:0;background-color:#ffffff;-webkit-font-smoothing:antialiased;"
       "-moz-osx-font-smoothing:grayscale;\">";
  // The preview text that inbox lists show next to the subject.
  h += "<div style=\"display:none;max-height:0;overflow:hidden;mso-hide:all;font-size:1px;line-height:1px;"
       "color:#ffffff;\">";
  h += subject;
  // Fifty pairs of invisible characters fill the rest of the preview, so that inbox lists do not
  // continue it with the header or greeting.
  for (int i = 0; i < 50; ++i) h += " &zwnj;&nbsp;";
  h += "</div>";
  h += "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
       "style=\"background-color:#ffffff;\"><tr><td align=\"center\">";
  h += "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
       "style=\"max-width:600px;\"><tr><td style=\"height:4px;background-color:#18181b;font-size:0;line-height:0;\">"
       "&nbsp;</td></tr></table>";
  // This table stays open until the end of the function; the rows added by TextRow, emailSpacer
  // and emailDivider all land in it.
  h += "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
       "style=\"max-width:600px;\">";

  emailSpacer(h, "44px");
  // Header: the logo, or the company name as text.
  h += "<tr><td class=\"em-cell\" align=\"left\" style=\"padding:0 32px 36px;\">";
  // The "cid:" address points to a part of the same message with that content id. The image shows
  // only if the attachment added in buildAuthEmailTemplate carries the same id, so the resolver
  // has to supply both consistently. The company name serves as alternative text.
  if (!logo_id.empty()) {
    h += "<img src=\"cid:" + logo_id + "\" alt=\"" + company +
         "\" height=\"36\" style=\"display:block;height:36px;width:auto;max-width:200px;border:0;\">";
  } else {
    h += "<span style=\"";
    h += kFont;
    h += "font-size:16px;font-weight:700;color:#18181b;letter-spacing:-0.3px;\">" + company + "</span>";
  }
  h += "</td></tr>";
  emailDivider(h);
  emailSpacer(h, "40px");

  if (auto greeting = Esc(content.greeting); !greeting.empty()) {
    TextRow(h, "0 32px 6px", "font-size:14px;line-height:1.6;color:#71717a;", greeting);
  }
  TextRow(h, "0 32px 20px", "font-size:26px;line-height:1.25;font-weight:700;letter-spacing:-0.5px;color:#18181b;",
          Esc(content.title));
  for (const auto& p : content.message) {
    auto para = Esc(p);
    // Content from buildAuthEmailTemplate has no blank paragraphs left, but a direct caller's may,
    // and those would add empty padded rows.
    if (para.empty()) continue;
    TextRow(h, "0 32px 12px", "font-size:15px;line-height:1.75;color:#3f3f46;", para);
  }
  // The letter spacing is purely visual: the code stays one unbroken string, so copying it yields
  // no spaces.
  if (auto code = Esc(content.code); !code.empty()) {
    h += "<tr><td class=\"em-cell\" style=\"padding:4px 32px 16px;\"><span style=\"display:inline-block;"
         "background-color:#f4f4f5;border:1px solid #e4e4e7;border-radius:10px;padding:12px 16px;";
    h += kFont;
    h += "font-size:28px;line-height:1;letter-spacing:6px;font-weight:700;color:#111827;\">" + code +
         "</span></td></tr>";
  }
  const auto url = Esc(content.cta_url), label = Esc(content.cta_label);
  // The button needs both address and label. If either is blank, the button and the copyable link
  // below it are left out together.
  if (!url.empty() && !label.empty()) {
    emailSpacer(h, "20px");
    h += "<tr><td class=\"em-cell em-cta\" style=\"padding:0 32px;\">";
    // The button is written twice. Clients that honour mso conditional comments draw this VML
    // shape, which has a fixed width of 180 px, so a long label may need that value changed. Other
    // clients take the whole block for a comment. Changes to colour or label have to be made in
    // both versions.
    h += "<!--[if mso]><v:roundrect xmlns:v=\"urn:schemas-microsoft-com:vml\" "
         "xmlns:w=\"urn:schemas-microsoft-com:office:word\" href=\"" +
         url +
         "\" style=\"height:44px;v-text-anchor:middle;width:180px;\" arcsize=\"18%\" stroke=\"f\" "
         "fillcolor=\"#18181b\"><w:anchorlock/><center style=\"color:#ffffff;font-family:sans-serif;"
         "font-size:14px;font-weight:bold;\">" +
         label + "</center></v:roundrect><![endif]-->";
    // The extra "<!-->" closes the comment for clients that ignore these conditions, so they see
    // an ordinary link, while mso clients skip it.
    h += "<!--[if !mso]><!--><a href=\"" + url +
         "\" target=\"_blank\" style=\"display:inline-block;background-color:#18181b;color:#ffffff;";
    h += kFont;
    h += "font-size:14px;font-weight:600;letter-spacing:0.1px;padding:13px 26px;border-radius:8px;"
         "text-decoration:none;\">" +
         label + "</a><!--<![endif]-->";
    h += "</td></tr>";
    TextRow(h, "16px 32px 0", "font-size:12px;line-height:1.6;color:#a1a1aa;", "Or copy and paste this link:");
    // The address is shown in full for readers whose client does not make the button usable.
    // Breaking at any character lets a long token wrap instead of widening the table.
    TextRow(h, "0 32px 36px", "font-size:12px;line-height:1.6;color:#71717a;word-break:break-all;", url);
  }
  emailDivider(h);
  emailSpacer(h, "24px");
  if (auto help = Esc(content.help_text); !help.empty()) {
    TextRow(h, "0 32px 32px", "font-size:13px;line-height:1.7;color:#71717a;", help);
  }
  // The company name is already escaped and the footer text is escaped as it is added, so only the
  // <br> between them acts as markup.
  std::string footer = company;
  if (auto text = Esc(content.footer_text); !text.empty()) footer += "<br>" + text;
  TextRow(h, "20px 32px 0", "border-top:1px solid #e4e4e7;font-size:12px;line-height:1.7;color:#a1a1aa;", footer);
  emailSpacer(h, "48px");
  h += "</table></td></tr></table></body></html>";
  return h;
}

// The common path of the code, password and PIN e-mails: clean the content, settle the branding,
// then produce the text and HTML bodies from the same copy so that they agree.
kernel::Result<BuiltAuthEmail> buildAuthEmailTemplate(const kernel::Context& ctx,
                                                      const AuthEmailBrandingResolver* resolver,
                                                      const AuthEmailTemplateContent& content) {
  const auto c = Clean(content);
  // Used unchanged when there is no resolver: the default company name and no logo.
  AuthEmailBranding branding{.company_name = std::string(kDefaultEmailCompanyName)};
  if (resolver != nullptr) {
    auto resolved = resolver->ResolveEmailBranding(ctx);
    // A resolver that fails stops the e-mail; the default branding is not used in its place.
    if (!resolved) return std::unexpected(resolved.error());
    branding = std::move(*resolved);
    // Only the blank name is replaced, so a logo supplied without a name is kept and gets the
    // default name as its alternative text.
    if (kernel::text::TrimSpace(branding.company_name).empty()) branding.company_name = kDefaultEmailCompanyName;
  }
  BuiltAuthEmail out{.subject = c.subject, .text_body = TextBody(c), .html_body = renderAuthEmailHTML(branding, c)};
  // Added whenever the resolver supplies it, independently of the content id that decides whether
  // the HTML refers to it.
  if (branding.logo_attachment) out.attachments.push_back(*branding.logo_attachment);
  return out;
}

kernel::Result<BuiltAuthEmail> buildLoginOTPEmail(const kernel::Context& ctx, const AuthEmailBrandingResolver* resolver,
                                                  std::string_view user_name, std::string_view code,
                                                  std::chrono::nanoseconds lifetime) {
  // The lifetime only shapes the wording; expiry itself is not enforced here. Callers should pass
  // the value the code was issued with: 5 minutes reads "5 minutes", and anything under a minute
  // reads "10 minutes".
  const auto minutes = std::to_string(WholeMinutes(lifetime, 10));
  return buildAuthEmailTemplate(
      ctx, resolver,
      {.subject = "Your login verification code",
       .greeting = Greeting(user_name),
       .title = "Verify your login",
       .message = {"Use this one-time code to complete your login:", "This code expires in " + minutes + " minutes."},
       .code = Trimmed(code),
       .help_text = "If this wasn't you, change your password immediately and contact "
                    "support.",
       .footer_text = "For your security, never share this code with anyone."});
}

kernel::Result<BuiltAuthEmail> buildPasswordResetEmail(const kernel::Context& ctx,
                                                       const AuthEmailBrandingResolver* resolver,
                                                       std::string_view user_name, std::string_view link,
                                                       std::chrono::nanoseconds lifetime) {
  // A lifetime under one minute is announced as 20 minutes. The single use promised in the text
  // has to be kept by the code that redeems the token.
  const auto minutes = std::to_string(WholeMinutes(lifetime, 20));
  return buildAuthEmailTemplate(
      ctx, resolver,
      {.subject = "Reset your password",
       .greeting = Greeting(user_name),
       .title = "Reset your password",
       .message = {"We received a request to reset your password.",
                   "Click the button below to choose a new password. This link expires in " + minutes +
                       " minutes and can only be used once."},
       .cta_label = "Reset Password",
       .cta_url = std::string(link),
       .help_text = "If you did not request this, you can safely ignore this email. Your password will remain "
                    "unchanged.",
       .footer_text = "For your security, never share this link with anyone."});
}

kernel::Result<BuiltAuthEmail> buildSecurityPINResetEmail(const kernel::Context& ctx,
                                                          const AuthEmailBrandingResolver* resolver,
                                                          std::string_view user_name, std::string_view link,
                                                          std::chrono::nanoseconds lifetime) {
  // Same fallback as the password reset. The "6-digit" in the message is fixed text and has to be
  // changed along with the PIN length.
  const auto minutes = std::to_string(WholeMinutes(lifetime, 20));
  return buildAuthEmailTemplate(
      ctx, resolver,
      {.subject = "Reset your security PIN",
       .greeting = Greeting(user_name),
       .title = "Reset your security PIN",
       .message = {"We received a request to reset your security PIN.",
                   "Click the button below to set a new 6-digit PIN. This link expires in " + minutes +
                       " minutes and can only be used once."},
       .cta_label = "Reset Security PIN",
       .cta_url = std::string(link),
       .help_text = "If you did not request this, you can safely ignore this email. Your PIN will remain unchanged.",
       .footer_text = "For your security, never share this link or your PIN with anyone."});
}

// Has its own layout and takes no branding resolver, so unlike the other builders it has no error
// to return. Changes to renderAuthEmailHTML do not reach this e-mail.
InviteEmail buildInviteSetPasswordEmail(const User& user, std::string_view link, std::chrono::nanoseconds lifetime) {
  // Trimming after joining removes the space left by a missing part: "Ana" with no last name gives
  // "Ana". If both are blank the greeting becomes "Hi there".
  std::string name = Trimmed(user.first_name + " " + user.last_name);
  if (name.empty()) name = "there";
  // The fallback of 1440 minutes is one day. Longer lifetimes are also stated in minutes, so 72
  // hours read "4320 minutes".
  const auto minutes = std::to_string(WholeMinutes(lifetime, 1440));
  InviteEmail out;
  out.subject = "Welcome to Oskren - set your password";
  // The text body takes name and link unescaped; the escaped copies made below are for the HTML
  // only, where they would otherwise be read as markup.
  out.text_body = "Hi " + name + ",\n\nYou've been invited to Oskren.\nSet your password using the link below:\n" +
                  std::string(link) + "\n\nThis invitation link expires in " + minutes +
                  " minutes and can only be used once.\nIf you did not expect this invitation, you can ignore this "
                  "email.";

  const auto n = kernel::http::HTMLEscape(name);
  // The same escaped value serves the href and the visible text. An "&" in the link is written as
  // "&amp;", which the mail client turns back when it opens or shows the address.
  const auto url = kernel::http::HTMLEscape(link);
  std::string h;
  h.reserve(4096);
  h += "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"UTF-8\">"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">"
       "<title>Set your password</title></head>";
  h += "<body style=\"margin:0;padding:0;background-color:#eef2f7;color:#111827;";
  h += kFont;
  h += "\"><table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
       "style=\"background-color:#eef2f7;padding:28px 12px;\"><tr><td align=\"center\">";
  h += "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
       "style=\"max-width:680px;background-color:#ffffff;border:1px solid #e5e7eb;border-radius:16px;\">";
  h += "<tr><td style=\"padding:22px 28px;background:linear-gradient(135deg,#0f172a,#1f2937);"
       "border-radius:16px 16px 0 0;\"><div style=\"font-size:20px;font-weight:700;color:#ffffff;\">Oskren</div>"
       "<div style=\"font-size:13px;color:#cbd5e1;margin-top:6px;\">Account Invitation</div></td></tr>";
  h += "<tr><td style=\"padding:28px 28px 0;\"><h1 style=\"margin:0;font-size:24px;font-weight:700;color:#0f172a;"
       "line-height:1.3;\">Set your password to activate your account</h1></td></tr>";
  h += "<tr><td style=\"padding:14px 28px 0;font-size:15px;line-height:1.7;color:#334155;\">Hi " + n +
       ", you've been invited to access Oskren. Click the button below to create your password and complete "
       "account activation.</td></tr>";
  h += "<tr><td style=\"padding:20px 28px 10px;\"><a href=\"" + url +
       "\" target=\"_blank\" style=\"display:inline-block;background-color:#0f172a;color:#ffffff;font-weight:700;"
       "font-size:14px;letter-spacing:0.2px;padding:13px 22px;border-radius:10px;text-decoration:none;\">Set "
       "Password</a></td></tr>";
  // This sentence repeats the one in the text body, so a change to the expiry or single-use
  // wording belongs in both.
  h += "<tr><td style=\"padding:10px 28px 0;font-size:13px;color:#475569;\">This invitation link expires in " +
       minutes + " minutes and can be used only once.</td></tr>";
  h += "<tr><td style=\"padding:10px 28px 0;font-size:13px;color:#475569;\">If the button does not work, copy this "
       "URL into your browser:</td></tr>";
  h += "<tr><td style=\"padding:6px 28px 0;font-size:12px;color:#0f172a;word-break:break-all;\">" + url + "</td></tr>";
  h += "<tr><td style=\"padding:18px 28px 24px;\"><div style=\"border-top:1px solid #e5e7eb;padding-top:14px;"
       "font-size:12px;color:#64748b;\">For security reasons, never forward this email or share this link.</div>"
       "</td></tr>";
  h += "</table></td></tr></table></body></html>";
  out.html_body = std::move(h);
  return out;
}

}  // namespace identity
