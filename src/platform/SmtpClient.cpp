/*
 * Sends a plain-text mail, with at most one file attached, through libcurl's SMTP support.
 * ParseAddressList turns a typed recipient string into bare addresses; IsMailAddress checks the
 * sender and every recipient before any connection is made; SmtpSend then sets the URL, TLS,
 * login, envelope, headers and a MIME body, runs one blocking transfer and turns a failure into a
 * readable message. EncodedWord keeps a subject outside printable ASCII valid as a header. The
 * deleter types free the curl handle, lists and MIME tree on every return path.
 */
#include "platform/SmtpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "platform/HttpClient.h"
#include "base/Norv.Strings.h"

namespace platform {

namespace {

// Text made only of spaces, tabs and line ends becomes empty.
std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// A header value with text outside ASCII as an RFC 2047 encoded word.
std::string EncodedWord(const std::string& text) {
  // Only when every byte is printable ASCII is the text left as it is; a tab already forces
  // encoding.
  bool plain = true;
  for (unsigned char c : text) plain = plain && c >= 0x20 && c < 0x7F;
  if (plain) return text;
  static const char* kDigits = "0123456789ABCDEF";
  std::string out = "=?UTF-8?Q?";
  // E.g. "Grüße 1" becomes "=?UTF-8?Q?Gr=C3=BC=C3=9Fe_1?=": letters and digits stay, a space
  // becomes an underscore, and each other byte becomes = and two hex digits.
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('_');
    } else {
      out += '=';
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0F]);
    }
  }
  return out + "?=";
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MimeFree {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::vector<std::string> ParseAddressList(const std::string& list) {
  std::vector<std::string> out;
  std::string item;
  const auto flush = [&] {
    std::string a = Trim(item);
    item.clear();
    // "Name <address>": the address alone. A name with brackets or control characters in it
    // is no name: the item stays whole, and is then refused as no address.
    const auto open = a.rfind('<');
    if (open != std::string::npos && a.ends_with('>')) {
      const std::string name = a.substr(0, open);
      if (name.find_first_of("<>") == std::string::npos && strs::VisibleControlChars(name) == name)
        a = Trim(a.substr(open + 1, a.size() - open - 2));
    }
    if (!a.empty()) out.push_back(a);
  };
  bool quoted = false;
  for (char c : list) {
    // The quote flag flips before the separator test and the quote itself stays in the item; an
    // unclosed quote keeps the rest of the string in one item.
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == ',' || c == ';')) {
      flush();
    } else {
      item.push_back(c);
    }
  }
  flush();
  return out;
}

bool IsMailAddress(std::string_view a) {
  // Nothing the terminal or the mail dialogue could take for more than a letter.
  if (a.empty() || a.size() > 254 || strs::VisibleControlChars(a) != a) return false;
  // The last @ splits the address. at is also the local part's length, so at > 64 rejects a local
  // part over 64 bytes. Bytes of 0x80 and above pass the character checks in both parts.
  const size_t at = a.rfind('@');
  if (at == std::string_view::npos || at == 0 || at > 64 || at + 1 == a.size()) return false;
  const std::string_view local = a.substr(0, at), domain = a.substr(at + 1);
  const auto ascii = [](unsigned char c) { return c < 0x80; };
  const auto alnum = [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  // The local part as a dot-atom: letters, digits and the signs RFC 5322 allows, dots between.
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  for (const char ch : local) {
    const auto c = static_cast<unsigned char>(ch);
    if (ascii(c) && !alnum(c) && std::string_view("!#$%&'*+-/=?^_`{|}~.").find(ch) == std::string_view::npos)
      return false;
  }
  // The domain: a literal address in brackets, or names of letters, digits and hyphens.
  if (domain.front() == '[') {
    std::string_view inner = domain.substr(1);
    if (!inner.ends_with(']')) return false;
    inner.remove_suffix(1);
    if (inner.starts_with("IPv6:")) inner.remove_prefix(5);
    return !inner.empty() && inner.find_first_not_of("0123456789abcdefABCDEF.:") == std::string_view::npos;
  }
  size_t start = 0;
  for (;;) {
    // find returns npos after the last dot; min turns that into the end of the domain, so the last
    // label is checked too. E.g. "a@b." fails on its empty last label, and so does "a@b..c".
    const size_t dot = std::min(domain.find('.', start), domain.size());
    const std::string_view label = domain.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char ch : label) {
      const auto c = static_cast<unsigned char>(ch);
      if (ascii(c) && !alnum(c) && ch != '-') return false;
    }
    if (dot == domain.size()) return true;
    start = dot + 1;
  }
}

// Blocks until the server answers or timeoutMs runs out. Configuration and address problems return
// before any connection, each with its own message.
SmtpResult SmtpSend(const SmtpMessage& m) {
  HttpGlobalInit();
  SmtpResult result;
  if (m.host.empty()) return {false, "no SMTP server is set up"};
  if (m.to.empty()) return {false, "no recipient is set up"};
  if (m.from.empty()) return {false, "no sender address (the SMTP user name) is set up"};
  // Checked before anything goes out: an address is written into the mail dialogue and the headers.
  if (!IsMailAddress(m.from))
    return {false, "the SMTP user name, the sender, is not an e-mail address: " + strs::VisibleControlChars(m.from)};
  for (const auto& a : m.to)
    if (!IsMailAddress(a)) return {false, "the recipient is not an e-mail address: " + strs::VisibleControlChars(a)};
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return {false, "the mail library could not start"};
  CURL* h = curl.get();
  // Port 465 starts TLS at once; any other port starts plain, and CURLUSESSL_ALL makes libcurl
  // fail unless the server agrees to STARTTLS.
  const bool implicitTls = m.port == 465;
  const std::string url = (implicitTls ? "smtps://" : "smtp://") + m.host + ":" + std::to_string(m.port);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));  // never in the clear
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  const std::string bundle = TrustBundleWithExtraCa();
  // The blob points into bundle without a copy, so bundle must stay alive until curl_easy_perform
  // returns, as it does here. With an empty bundle libcurl's own trust store is used.
  curl_blob blob{const_cast<char*>(bundle.data()), bundle.size(), CURL_BLOB_NOCOPY};
  if (!bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(h, CURLOPT_USERNAME, m.user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, m.password.c_str());
  // Lets libcurl choose any login method the server offers.
  curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=*");
  // The connection phase gets at most 15 seconds even when the overall limit is longer.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(m.timeoutMs, 15000));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, m.timeoutMs);
  // Keeps libcurl's timeouts from using signals, which is needed when this runs off the main
  // thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Envelope addresses go inside angle brackets; the headers below carry them bare.
  const std::string from = "<" + m.from + ">";
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  curl_slist* rcpt = nullptr;
  std::string toHeader;
  for (const auto& a : m.to) {
    rcpt = curl_slist_append(rcpt, ("<" + a + ">").c_str());
    toHeader += (toHeader.empty() ? "" : ", ") + a;
  }
  std::unique_ptr<curl_slist, ListFree> rcptList(rcpt);
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("From: " + m.from).c_str());
  headers = curl_slist_append(headers, ("To: " + toHeader).c_str());
  headers = curl_slist_append(headers, ("Subject: " + EncodedWord(m.subject)).c_str());
  std::unique_ptr<curl_slist, ListFree> headerList(headers);
  // For a MIME mail libcurl sends these as the message's top-level headers, even though the option
  // is named for HTTP.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  std::unique_ptr<curl_mime, MimeFree> mime(curl_mime_init(h));
  curl_mimepart* text = curl_mime_addpart(mime.get());
  curl_mime_data(text, m.body.data(), m.body.size());
  curl_mime_type(text, "text/plain; charset=utf-8");
  // Quoted-printable keeps long or non-ASCII body lines within mail line limits.
  curl_mime_encoder(text, "quoted-printable");
  std::error_code ec;
  // A path that is missing or not a regular file drops the attachment silently, and the mail goes
  // out without it.
  if (!m.attachmentFile.empty() && std::filesystem::is_regular_file(m.attachmentFile, ec)) {
    curl_mimepart* file = curl_mime_addpart(mime.get());
    curl_mime_filedata(file, m.attachmentFile.c_str());  // names the part after the file, without its folder
    curl_mime_type(file, m.attachmentType.empty() ? "application/octet-stream" : m.attachmentType.c_str());
    curl_mime_encoder(file, "base64");
  }
  curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());

  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return {true, {}};
  long code = 0;
  // The last reply code from the server, or 0 when none came, e.g. when the connection failed.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // libcurl's detailed text is preferred over the generic text for the code, e.g. "Login denied
  // (server answer 535)".
  result.error = detail[0] ? detail : curl_easy_strerror(rc);
  if (code > 0) result.error += " (server answer " + std::to_string(code) + ")";
  return result;
}

}  // namespace platform
