#include "ui/Norv.Phone.h"

#include "platform/Background.h"
#include "platform/MainThread.h"
#include "platform/SmtpClient.h"

void TPhone::SendEmail(const std::string& ATo, const std::string& Subject, const std::string& Content,
                       const TSmtpConfig& SmtpConfig, const std::string& AttachmentFile,
                       const std::string& AContentType, TOnSent AOnSent) {
  platform::SmtpMessage m;
  m.host = SmtpConfig.Host;
  m.port = SmtpConfig.Port;
  m.user = SmtpConfig.Username;
  m.password = SmtpConfig.Password;
  m.from = SmtpConfig.Username;  // an address the server accepts as ours; a made-up sender is refused
  m.to = platform::ParseAddressList(ATo);
  m.subject = Subject;
  m.body = Content;
  m.attachmentFile = AttachmentFile;
  m.attachmentType = AContentType;
  // The worker holds copies only; it touches nothing of the window.
  platform::RunInBackground([m, AOnSent] {
    const platform::SmtpResult r = platform::SmtpSend(m);
    if (AOnSent) platform::PostToMain([AOnSent, r] { AOnSent(r.sent, r.error); });
  });
}
