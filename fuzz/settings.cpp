// Settings.cfg as read from disk: any bytes, any encoding.
#include "Check.h"
#include "platform/IniFile.h"
#include "platform/TextFile.h"
#include "support/Norv.Strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const platform::DecodedText decoded = platform::DecodeText(platform::Bytes(data, data + size));
  platform::IniFile ini;
  ini.Parse(decoded.text);
  static const char* const kKeys[][2] = {
      {"DeviceID", "DeviceID"}, {"Cloud", "UseCloud"},     {"Cloud", "OwnCloudAddress"}, {"SMTP", "SMTPPort"},
      {"Proxy", "ProxyPort"},   {"Language", "Lang"},      {"AppSettings", "UserName"},  {"Email", "EmailSubject"},
  };
  for (const auto& [section, key] : kKeys) {
    if (const auto v = ini.Read(section, key)) {
      long long n = 0;
      strs::TryParseInt(*v, n);
    }
  }
  // What is written reads back the same: saving twice gives the same file.
  const std::string once = ini.Serialize("\n");
  platform::IniFile again;
  again.Parse(once);
  FUZZ_CHECK(again.Serialize("\n") == once);
  for (const auto& [section, key] : kKeys) FUZZ_CHECK(again.Read(section, key) == ini.Read(section, key));
  // A change and a removal keep it so.
  again.Write("Cloud", "OwnCloudAddress", decoded.text.substr(0, 64));
  again.DeleteKey("SMTP", "SMTPPort");
  const std::string twice = again.Serialize("\r\n");
  platform::IniFile third;
  third.Parse(twice);
  FUZZ_CHECK(third.Serialize("\r\n") == twice);
  return 0;
}
