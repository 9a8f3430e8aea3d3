#include "platform/SmtpClient.h"

#include <curl/curl.h>

#include <filesystem>
#include <memory>

#include "platform/HttpClient.h"

namespace platform {

namespace {

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// A header value with text outside ASCII as an RFC 2047 encoded word.
std::string EncodedWord(const std::string& text) {
  bool plain = true;
  for (unsigned char c : text) plain = plain && c >= 0x20 && c < 0x7F;
  if (plain) return text;
  static const char* kDigits = "0123456789ABCDEF";
  std::string out = "=?UTF-8?Q?";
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
    const auto open = a.find('<');
    const auto close = a.rfind('>');
    if (open != std::string::npos && close != std::string::npos && close > open) a = Trim(a.substr(open + 1, close - open - 1));
    if (!a.empty()) out.push_back(a);
  };
  bool quoted = false;
  for (char c : list) {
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

SmtpResult SmtpSend(const SmtpMessage& m) {
  HttpGlobalInit();
  SmtpResult result;
  if (m.host.empty()) return {false, "no SMTP server is set up"};
  if (m.to.empty()) return {false, "no recipient is set up"};
  if (m.from.empty()) return {false, "no sender address (the SMTP user name) is set up"};
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return {false, "the mail library could not start"};
  CURL* h = curl.get();
  const bool implicitTls = m.port == 465;
  const std::string url = (implicitTls ? "smtps://" : "smtp://") + m.host + ":" + std::to_string(m.port);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));  // never in the clear
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  const std::string bundle = TrustBundleWithExtraCa();
  curl_blob blob{const_cast<char*>(bundle.data()), bundle.size(), CURL_BLOB_NOCOPY};
  if (!bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(h, CURLOPT_USERNAME, m.user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, m.password.c_str());
  curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=*");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(m.timeoutMs, 15000));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, m.timeoutMs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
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
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  std::unique_ptr<curl_mime, MimeFree> mime(curl_mime_init(h));
  curl_mimepart* text = curl_mime_addpart(mime.get());
  curl_mime_data(text, m.body.data(), m.body.size());
  curl_mime_type(text, "text/plain; charset=utf-8");
  curl_mime_encoder(text, "quoted-printable");
  std::error_code ec;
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
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  result.error = detail[0] ? detail : curl_easy_strerror(rc);
  if (code > 0) result.error += " (server answer " + std::to_string(code) + ")";
  return result;
}

}  // namespace platform
