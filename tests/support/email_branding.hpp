#pragma once
// An e-mail branding with an inline logo, as the resolver gives it for a
// company whose logo is an e-mail-safe PNG.
#include <string>

#include "identity/accounts/branding.hpp"

namespace testenv {

inline identity::AuthEmailBranding BrandingWithInlineLogo(std::string company) {
  return identity::AuthEmailBranding{
      .company_name = std::move(company),
      .logo_content_id = "branding-email-logo",
      .logo_attachment = core::email::EmailAttachment{.filename = "email-logo.png",
                                                      .content_type = "image/png",
                                                      .content_id = "branding-email-logo",
                                                      .content = {1, 2, 3},
                                                      .is_inline = true}};
}

}  // namespace testenv
