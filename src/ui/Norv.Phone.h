#pragma once
// Sending the reports by e-mail. The message goes out on a worker; whether it
// was sent, and the server's reason when not, comes back on the main thread.
#include <cstdint>
#include <functional>
#include <string>

struct TSmtpConfig {
  std::string Host;
  uint16_t Port = 587;
  std::string Username;
  std::string Password;
};

class TPhone {
 public:
  using TOnSent = std::function<void(bool ASent, const std::string& AError)>;
  // Returns at once. The SMTP user name is the sender (envelope and From); ATo may name several
  // recipients, separated by commas or semicolons. A missing attachment file is left out.
  static void SendEmail(const std::string& ATo, const std::string& Subject, const std::string& Content,
                        const TSmtpConfig& SmtpConfig, const std::string& AttachmentFile,
                        const std::string& AContentType, TOnSent AOnSent = {});
};
