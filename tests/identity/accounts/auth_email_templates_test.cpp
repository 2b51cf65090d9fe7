// The shared account e-mail layout and the sign-in code e-mail: text body
// lines, HTML escaping, minutes, and the branding they carry.
#include "identity/accounts/auth_email_templates.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/email_branding.hpp"

namespace {

using namespace std::chrono_literals;

// These tests build account e-mails through the identity builders and compare the plain text body,
// the HTML body, the subject and the attachments with what a reader should get. Most pass a null
// branding resolver; the branding tests pass a FixedBranding whose result they set first. Text is
// checked exactly, HTML only by searching for fragments. Lines splits a text body so that a
// mismatch is shown line by line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Hands back the stored result whatever the context. It starts as a success with empty branding,
// so a test can edit the value in place through the arrow, or assign a failure over it. The
// builders take it by address, so it has to outlive the call.
struct FixedBranding : identity::AuthEmailBrandingResolver {
  kernel::Result<identity::AuthEmailBranding> branding = identity::AuthEmailBranding{};
  kernel::Result<identity::AuthEmailBranding> ResolveEmailBranding(const kernel::Context&) const override {
    return branding;
  }
};

TEST(LoginOTPEmail, TextBodyPutsTheCodeAfterBothParagraphs) {
  kernel::Context ctx;
  // The blanks around the name and the code must be trimmed: the greeting becomes "Hi Ana," and
  // the code line "042117". The code is text, so its leading zero stays.
  auto mail = identity::buildLoginOTPEmail(ctx, nullptr, "  Ana ", " 042117 ", 10min);
  ASSERT_TRUE(mail.has_value()) << mail.error().Message();
  EXPECT_EQ(mail->subject, "Your login verification code");
  EXPECT_EQ(Lines(mail->text_body), (std::vector<std::string>{
                                        "Hi Ana,",
                                        "",
                                        "Verify your login",
                                        "",
                                        "Use this one-time code to complete your login:",
                                        "This code expires in 10 minutes.",
                                        "042117",
                                        "",
                                        "If this wasn't you, change your password immediately and contact support.",
                                        "",
                                        "For your security, never share this code with anyone.",
                                    }));
  // Lines can't tell this: getline gives the same list for "a" and "a\n", so a trailing newline
  // needs its own check.
  EXPECT_FALSE(mail->text_body.ends_with('\n'));
  // The HTML keeps the same order.
  const auto& html = mail->html_body;
  const auto second = html.find("This code expires in 10 minutes.");
  ASSERT_NE(second, std::string::npos);
  EXPECT_GT(html.find(">042117<"), second);
  EXPECT_TRUE(mail->attachments.empty());
}

TEST(LoginOTPEmail, WithoutANameTheBodyBeginsWithTheTitle) {
  kernel::Context ctx;
  // A name of blanks counts as no name, so the greeting and the empty line after it both go.
  auto mail = identity::buildLoginOTPEmail(ctx, nullptr, "   ", "123456", 10min);
  ASSERT_TRUE(mail.has_value()) << mail.error().Message();
  EXPECT_TRUE(mail->text_body.starts_with("Verify your login\n\nUse this")) << mail->text_body;
  EXPECT_EQ(mail->html_body.find("Hi "), std::string::npos);
}

TEST(LoginOTPEmail, MinutesAreRoundedDownAndZeroBecomesTen) {
  kernel::Context ctx;
  struct Case {
    // Nanoseconds take the seconds and minutes of the table without a cast, negative values
    // included.
    std::chrono::nanoseconds lifetime;
    // Whole minutes are kept: 90 s gives 1, and 5 min 59 s gives 5. 30 s rounds down to 0, and
    // zero or less turns into the default of 10. The word stays "minutes" even for 1.
    std::string line;
  } cases[] = {
      {90s, "This code expires in 1 minutes."},        {30s, "This code expires in 10 minutes."},
      {0s, "This code expires in 10 minutes."},        {-5min, "This code expires in 10 minutes."},
      {5min + 59s, "This code expires in 5 minutes."},
  };
  for (const auto& c : cases) {
    auto mail = identity::buildLoginOTPEmail(ctx, nullptr, "", "123456", c.lifetime);
    ASSERT_TRUE(mail.has_value()) << mail.error().Message();
    // The newlines on both sides make the match a whole line, so extra text before or after the
    // sentence would fail the case.
    EXPECT_NE(mail->text_body.find("\n" + c.line + "\n"), std::string::npos) << c.lifetime.count();
  }
}

TEST(AuthEmailTemplate, EscapesTheFiveCharactersInHTMLOnly) {
  kernel::Context ctx;
  // One name holds all five characters: less-than, greater-than, ampersand, double quote and
  // apostrophe.
  auto mail = identity::buildLoginOTPEmail(ctx, nullptr, "<b>Tom & \"Jo\" O'Neil</b>", "123456", 10min);
  ASSERT_TRUE(mail.has_value()) << mail.error().Message();
  // Plain text has no markup to protect, so the name must come through unchanged here.
  EXPECT_TRUE(mail->text_body.starts_with("Hi <b>Tom & \"Jo\" O'Neil</b>,\n"));
  // The two quotes are expected as the numeric entities 34 and 39, not as named ones; a change of
  // escaper that prefers names would fail here.
  EXPECT_NE(mail->html_body.find("Hi &lt;b&gt;Tom &amp; &#34;Jo&#34; O&#39;Neil&lt;/b&gt;,"), std::string::npos);
  EXPECT_EQ(mail->html_body.find("<b>Tom"), std::string::npos);
  // The help text's apostrophe too.
  EXPECT_NE(mail->html_body.find("If this wasn&#39;t you"), std::string::npos);
}

TEST(AuthEmailTemplate, TextBodyOfEveryPart) {
  kernel::Context ctx;
  // Every field is filled, with padding in the subject and in one message line and a blank line
  // between two messages, to show what is trimmed and what is dropped.
  auto mail = identity::buildAuthEmailTemplate(ctx, nullptr,
                                               {.subject = " S ",
                                                .title = "T",
                                                .message = {" one ", "  ", "two"},
                                                .cta_label = "Go",
                                                .cta_url = "https://app.test/x?a=1&b=2",
                                                .help_text = "help",
                                                .footer_text = "foot"});
  ASSERT_TRUE(mail.has_value()) << mail.error().Message();
  EXPECT_EQ(mail->subject, "S");
  // The blank message leaves no gap between "one" and "two". An empty line separates the parts,
  // the label gets a colon, and the URL follows on its own line with its ampersand unescaped.
  EXPECT_EQ(mail->text_body, "T\n\none\ntwo\n\nGo:\nhttps://app.test/x?a=1&b=2\n\nhelp\n\nfoot");
  EXPECT_NE(mail->html_body.find("Or copy and paste this link:"), std::string::npos);
  // Inside the attribute the same ampersand has to be escaped.
  EXPECT_NE(mail->html_body.find("href=\"https://app.test/x?a=1&amp;b=2\""), std::string::npos);
  EXPECT_NE(mail->html_body.find("<!--[if mso]>"), std::string::npos);

  // A URL without a label still shows in the text body, but makes no button.
  auto bare = identity::buildAuthEmailTemplate(ctx, nullptr, {.title = "T", .cta_url = "https://x.test"});
  ASSERT_TRUE(bare.has_value()) << bare.error().Message();
  // With no message and no label the fixed pieces remain: the title, the empty line after it, the
  // empty line before the link, a bare colon, then the URL.
  EXPECT_EQ(bare->text_body, "T\n\n\n:\nhttps://x.test");
  EXPECT_EQ(bare->html_body.find("Or copy and paste"), std::string::npos);
}

TEST(AuthEmailTemplate, BrandingShowsTheLogoOrTheCompanyName) {
  kernel::Context ctx;
  FixedBranding blank;
  // A company name of blanks counts as missing, so the default name is expected in both the header
  // and the footer.
  blank.branding->company_name = "   ";
  auto plain = identity::buildLoginOTPEmail(ctx, &blank, "", "123456", 10min);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(plain->html_body.find("<img"), std::string::npos);
  EXPECT_NE(plain->html_body.find(">Oskren</span>"), std::string::npos);  // header
  EXPECT_NE(plain->html_body.find(">Oskren<br>"), std::string::npos);     // footer

  FixedBranding logo;
  logo.branding = testenv::BrandingWithInlineLogo("Air <Rescue>");
  auto branded = identity::buildLoginOTPEmail(ctx, &logo, "", "123456", 10min);
  ASSERT_TRUE(branded.has_value()) << branded.error().Message();
  // The image source must name the attachment's content id, or a mail client could not match the
  // two. The company name moves into the alt text, where it is escaped.
  EXPECT_NE(branded->html_body.find("<img src=\"cid:branding-email-logo\" alt=\"Air &lt;Rescue&gt;\""),
            std::string::npos);
  // Stops the test before the next line indexes the list.
  ASSERT_EQ(branded->attachments.size(), 1u);
  EXPECT_EQ(branded->attachments[0], *logo.branding->logo_attachment);
  // The footer shows the name, escaped, even when the header shows a logo.
  EXPECT_NE(branded->html_body.find(">Air &lt;Rescue&gt;<br>For your security"), std::string::npos);
}

// A branding that could not be read makes no e-mail: every builder that
// shows it gives the error.
TEST(AuthEmailTemplate, ABrandingThatFailsMakesNoEmail) {
  kernel::Context ctx;
  FixedBranding failing;
  // Must be set before the list below, because the builders run while that list is being filled.
  failing.branding = kernel::Fail("read email branding settings: lock wait timeout");
  const std::vector<std::pair<std::string, kernel::Result<identity::BuiltAuthEmail>>> built = {
      {"login code", identity::buildLoginOTPEmail(ctx, &failing, "Ana", "123456", 10min)},
      {"password reset", identity::buildPasswordResetEmail(ctx, &failing, "Ana", "https://x.test/r", 20min)},
      {"pin reset", identity::buildSecurityPINResetEmail(ctx, &failing, "Ana", "https://x.test/p", 20min)},
      {"layout", identity::buildAuthEmailTemplate(ctx, &failing, {.title = "T"})},
  };
  for (const auto& [name, mail] : built) {
    ASSERT_FALSE(mail.has_value()) << name;
    // The resolver's message has to arrive without any prefix from the builder.
    EXPECT_EQ(mail.error().Message(), "read email branding settings: lock wait timeout") << name;
  }
}

}  // namespace
