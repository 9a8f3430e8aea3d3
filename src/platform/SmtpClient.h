#pragma once
// One e-mail over SMTP with libcurl: TLS is required (STARTTLS on a plain
// port, TLS from the start on port 465), the server's certificate is checked
// as for every TLS connection of the program, and the client logs in with
// user name and password. Blocking: run it on a worker.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct SmtpMessage {
  std::string host;
  uint16_t port = 587;
  std::string user, password;
  std::string from;                 // the envelope sender and the From address
  std::vector<std::string> to;      // the recipients' addresses
  std::string subject;              // UTF-8
  std::string body;                 // UTF-8 text
  std::string attachmentFile;       // empty, or a file attached when it exists
  std::string attachmentType;       // its content type; "application/octet-stream" when empty
  long timeoutMs = 60000;
};

struct SmtpResult {
  bool sent = false;
  std::string error;  // why not, with the server's own words when it gave any
};

// Refuses a sender or recipient that is not an e-mail address, with a message naming it.
SmtpResult SmtpSend(const SmtpMessage& message);

// Whether the text is one e-mail address, local-part@domain, and nothing else: no blank,
// control character, angle bracket or anything else that the SMTP dialogue or a header
// would read as more than the address.
bool IsMailAddress(std::string_view address);

// The addresses of a recipient list: separated by commas or semicolons, each either a bare
// address or "Name <address>"; blanks around them are dropped.
std::vector<std::string> ParseAddressList(const std::string& list);

}  // namespace platform
