#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "platform/HttpClient.h"

namespace testenv {

// Under a sanitizer every process start costs a second or more: tests that start a program many
// times over take fewer rounds there (the plain build runs them all).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The process trusts a test server's authority for one scope.
class TrustedCa {
 public:
  explicit TrustedCa(const std::string& APemFile) { platform::SetExtraTrustedCa(APemFile); }
  ~TrustedCa() { platform::SetExtraTrustedCa({}); }
  TrustedCa(const TrustedCa&) = delete;
  TrustedCa& operator=(const TrustedCa&) = delete;
};

// A new empty folder under the temporary folder.
std::filesystem::path MakeTempDir(const std::string& prefix);
// Processes events until cond holds or the bound passes; returns cond().
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound = std::chrono::seconds(5));
platform::Bytes Hex(const std::string& hex);  // "0A 1B" or "0a1b"
std::string ToHex(const platform::Bytes& data);  // "0A 1B"
std::string ReadText(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const platform::Bytes& data);

struct RunResult {
  bool finished = false;  // false: still running at the bound, and killed
  int exitCode = -1;
  std::string out, err;
};
// Runs a program to its end or the bound, with extra environment variables on top of ours.
RunResult Run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds bound,
              const std::map<std::string, std::string>& env = {});

}  // namespace testenv
