/*
 * Reads the update server's version file and downloads firmware packages for the sensor.
 * CheckNewFirmwareVersion fetches the file over HTTPS and rejects anything LooksLikeVersionFile
 * refuses; ExtractBrandSection and ReadVersionFile then take the brand's Url, Version and TXT
 * lines into a TOffer. DownloadFirmware writes the package to a temporary file created exclusively
 * under a name carrying the process id. RemoveDownloads reads that id back to tell leftovers of
 * ended processes from files still in use. The rest are string helpers: decoding and comparing
 * versions, deriving the bootloader address from the sensor's, and checking an address's form.
 */
#include "firmware/SL47xx.UpdateInfo.h"

#include <fcntl.h>
#include <csignal>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "platform/Folders.h"
#include "platform/HttpClient.h"
#include "base/Norv.Strings.h"
#include "support/uGlobals.h"

namespace {

// Splits on LF only, so a CR stays in the line for the callers' trimming. Because the loop runs
// while pos <= size, "a\nb\n" gives "a", "b" and a last empty line, and empty text gives one empty
// line.
std::vector<std::string> Lines(const std::string& AText) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos <= AText.size()) {
    size_t end = AText.find('\n', pos);
    if (end == std::string::npos) end = AText.size();
    lines.push_back(AText.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// Digits only, with no sign or spaces, and at most 9 of them, so stoi cannot overflow an int
// (999999999 fits). Leading zeros pass: "007" gives 7.
bool WholeNumber(const std::string& AText, int& AValue) {
  if (AText.empty() || AText.find_first_not_of("0123456789") != std::string::npos || AText.size() > 9) return false;
  AValue = std::stoi(AText);
  return true;
}

}  // namespace

// Only the first dot splits, so "1.2.3" fails on its minor part "2.3", and "1." fails on an empty
// one. "2" gives 2.0. On any failure the outputs are left as they were.
bool TUpdateInfo::DecodeFirmwareVersion(const std::string& AStringVersion, int& AVersion, int& ASubVersion) {
  if (AStringVersion.empty()) return false;
  const size_t dot = AStringVersion.find('.');
  int major = 0, minor = 0;
  if (dot == std::string::npos) {
    if (!WholeNumber(AStringVersion, major)) return false;
  } else if (!WholeNumber(AStringVersion.substr(0, dot), major) || !WholeNumber(AStringVersion.substr(dot + 1), minor)) {
    return false;
  }
  AVersion = major;
  ASubVersion = minor;
  return true;
}

namespace {

// A file saved with a UTF-8 byte-order mark starts with these bytes; they are no part of its first line.
std::string WithoutBom(const std::string& AText) {
  return AText.starts_with("\xEF\xBB\xBF") ? AText.substr(3) : AText;
}

bool IsHttps(const std::string& AUrl) { return strs::StartsWith(strs::LowerAscii(AUrl), "https://"); }

// A version file: section headers, Key=Value lines, comments and blank lines, and at least one
// header. A captive portal's page, an error page or binary junk is none.
bool LooksLikeVersionFile(const std::string& AText) {
  // A NUL byte anywhere rejects the text at once.
  if (AText.find('\0') != std::string::npos) return false;
  bool header = false;
  for (const std::string& raw : Lines(AText)) {
    const std::string line = strs::TrimControl(raw);
    if (line.empty() || line.starts_with(";") || line.starts_with("#")) continue;
    // A header that does not close, such as "[JQ", rejects the whole file.
    if (line.starts_with("[")) {
      if (!line.ends_with("]")) return false;
      header = true;
      continue;
    }
    const size_t eq = line.find('=');
    const std::string key = strs::TrimControl(line.substr(0, eq));
    // A line without '=' also fails here, which is what rejects HTML and other prose. Keys may
    // hold only letters, digits, '_', '.' and '-'.
    if (eq == std::string::npos || key.empty() ||
        key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-") != std::string::npos)
      return false;
  }
  // A file made only of key lines and comments, with no header, is refused.
  return header;
}

}  // namespace

// The brand is uppercased, so the file's header must be in capitals to match. Only the first
// matching section is read: the next line starting with '[' ends the loop, and later sections with
// the same header are ignored. Each line is trimmed, and a blank line inside the section adds an
// empty line.
std::string TUpdateInfo::ExtractBrandSection(const std::string& AText, const std::string& Brand) {
  const std::string header = "[" + (Brand.empty() ? BRAND_DEFAULT() : strs::UpperAscii(Brand)) + "]";
  std::string section;
  bool inside = false;
  for (const std::string& raw : Lines(WithoutBom(AText))) {
    const std::string line = strs::TrimControl(raw);
    if (!inside) {
      inside = line == header;
      continue;
    }
    if (line.starts_with("[")) break;
    section += line + "\n";
  }
  return strs::TrimControl(section);
}

bool TUpdateInfo::ReadVersionFile(const std::string& AText, const std::string& Brand, TOffer& AOffer) {
  // Reset first, so nothing from the caller's earlier offer remains; on a false result Path or
  // Message may still be filled.
  AOffer = {};
  const std::string section = ExtractBrandSection(AText, Brand);
  if (section.empty()) return false;
  std::string version;
  for (const std::string& line : Lines(section)) {
    const size_t eq = line.find('=');
    const std::string key = strs::TrimControl(line.substr(0, eq));
    const std::string value = eq == std::string::npos ? std::string() : strs::TrimControl(line.substr(eq + 1));
    // Tested on the whole uppercased line, before the key is looked at, so "TXT1=..." and
    // "txt=..." both go to the notes. The text after '=' is kept untrimmed, and a TXT line without
    // '=' adds an empty line.
    if (strs::UpperAscii(line).starts_with("TXT")) {
      AOffer.Message += (eq == std::string::npos ? std::string() : line.substr(eq + 1)) + "\r\n";
    } else if (eq != std::string::npos && strs::SameText(key, "Url")) {
      AOffer.Path = value;
    } else if (eq != std::string::npos && strs::SameText(key, "Version")) {
      version = value;
    }
  }
  return strs::Utf8Length(AOffer.Path) >= 14 && DecodeFirmwareVersion(version, AOffer.Version, AOffer.SubVersion);
}

bool TUpdateInfo::CheckNewFirmwareVersion(const std::string& CheckFileURL, const std::string& Brand,
                                          TOffer& AOffer) {
  AOffer = {};
  // Refused before anything is sent.
  if (!IsHttps(CheckFileURL))
    throw std::runtime_error("The update server's address is not HTTPS: " + CheckFileURL);
  platform::HttpRequest request;
  request.url = CheckFileURL;
  request.maxRedirects = 10;
  request.timeoutMs = 15000;
  request.maxBodyBytes = kMaxVersionFileBytes;
  request.httpsOnly = true;
  request.proxy = TGlobals::ConfiguredProxy();
  const platform::HttpResponse answer = platform::HttpSend(request);
  // Only a well-formed version file says whether newer firmware exists; any other answer is an error.
  if (answer.tooLarge)
    throw std::runtime_error("The update server's answer is longer than a version file can be (" + answer.error + ")");
  if (answer.status == 0) throw std::runtime_error("The update server cannot be reached: " + answer.error);
  if (!answer.Ok()) throw std::runtime_error("The update server failed: " + answer.error);
  if (answer.status != 200)
    throw std::runtime_error("The update server answered with HTTP status " + std::to_string(answer.status) +
                             " instead of the version file");
  // The BOM is stripped only for this test; ExtractBrandSection strips it on its own.
  if (!LooksLikeVersionFile(WithoutBom(answer.body)))
    throw std::runtime_error("The update server's answer is not a version file");
  // A missing section is a plain "nothing offered" result; a section that is present but broken
  // throws just below.
  if (ExtractBrandSection(answer.body, Brand).empty()) return false;  // nothing offered for this model
  const bool usable = ReadVersionFile(answer.body, Brand, AOffer);
  if (!usable)
    throw std::runtime_error("The update server's version file offers no usable version and address for " +
                             (Brand.empty() ? BRAND_DEFAULT() : Brand));
  // The package's address must be HTTPS too, not only the version file's.
  if (!IsHttps(AOffer.Path))
    throw std::runtime_error("The update server offers the firmware at an address that is not HTTPS: " + AOffer.Path);
  return true;
}

namespace {

// Downloads are named "slfirmw_<pid>_<number><ext>" after the process that uses them.
// Removes those of processes that are gone, and with AOwn this process's own; those of
// processes still running (another window, a CLI mid-update) stay. Names of the form
// "slfirmw_<number><ext>" tell no process and go as well. The first file that cannot
// be removed ends it; never throws.
void RemoveDownloads(const std::string& AExtension, bool AOwn) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(platform::TempDir(), ec)) {
    const std::string name = entry.path().filename().string();
    // The length test keeps the part between the prefix and the extension from being empty.
    if (!name.starts_with("slfirmw_") || !name.ends_with(AExtension) || name.size() <= 8 + AExtension.size()) continue;
    // "slfirmw_1234_567.zip" gives owner "1234" and number "567"; "slfirmw_567.zip" gives no owner
    // and number "567".
    const std::string middle = name.substr(8, name.size() - 8 - AExtension.size());
    const size_t underscore = middle.find('_');
    const std::string owner = underscore == std::string::npos ? "" : middle.substr(0, underscore);
    const std::string number = underscore == std::string::npos ? middle : middle.substr(underscore + 1);
    const auto digits = [](const std::string& t) {
      return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
    };
    // An owner is limited to 9 digits so stol and the pid_t cast cannot overflow; names with other
    // characters are left alone.
    if (!digits(number) || (underscore != std::string::npos && (!digits(owner) || owner.size() > 9))) continue;
    if (!owner.empty()) {
      const auto pid = static_cast<pid_t>(std::stol(owner));
      // This process's own files go only with AOwn. Another process's file goes only when kill
      // reports ESRCH. A live process, or one that exists but cannot be signalled (EPERM), keeps
      // its file, and so does pid 0, which kill would take as the process group.
      if (pid == ::getpid() ? !AOwn : (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH)) continue;
    }
    std::error_code removeError;
    if (!std::filesystem::remove(entry.path(), removeError)) return;
  }
}

}  // namespace

bool TUpdateInfo::DownloadFirmware(const std::string& NewFirmwareURL, std::filesystem::path& LocalFirmwarePath) {
  // Without AOwn, files this process downloaded earlier and may still be using are kept.
  RemoveDownloads(".zip", false);  // what a killed run left
  // A fresh name, created exclusively: nothing can be put in its place beforehand.
  std::random_device seed;
  std::uniform_int_distribution<long> pick(0, 2147483646L);
  int fd = -1;
  std::filesystem::path path;
  // Up to 1000 random names. A name that exists (EEXIST) is tried again; any other open error
  // throws at once. O_EXCL with O_NOFOLLOW refuses an existing file or symlink, and mode 0600
  // limits the file to its owner.
  for (int attempt = 0; attempt < 1000 && fd < 0; ++attempt) {
    path = platform::TempDir() /
           ("slfirmw_" + std::to_string(::getpid()) + "_" + std::to_string(pick(seed)) + ".zip");
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) throw std::runtime_error("Can't create file " + path.string());
  }
  if (fd < 0) throw std::runtime_error("Can't create a file in " + platform::TempDir().string());
  LocalFirmwarePath = path;
  // The URL is checked only after the file exists, so the file is closed and removed before the
  // throw.
  if (!IsHttps(NewFirmwareURL)) {
    ::close(fd);
    ::unlink(path.c_str());
    throw std::runtime_error("The firmware's address is not HTTPS: " + NewFirmwareURL);
  }
  platform::HttpRequest request;
  request.httpsOnly = true;
  request.url = NewFirmwareURL;
  request.maxRedirects = 10;
  request.timeoutMs = 120000;
  request.maxBodyBytes = kMaxPackageBytes;
  request.proxy = TGlobals::ConfiguredProxy();
  const platform::HttpResponse answer = platform::HttpSend(request);
  bool ok = answer.Ok() && answer.status == 200;
  size_t done = 0;
  // Repeats to cover partial writes; EINTR retries, and a zero or failed write stops with ok
  // false.
  while (ok && done < answer.body.size()) {
    const ssize_t n = ::write(fd, answer.body.data() + done, answer.body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // fsync makes the package reach the disk before success is reported.
  if (ok && ::fsync(fd) != 0) ok = false;
  ::close(fd);
  if (!ok) ::unlink(path.c_str());  // a failed download is never mistaken for a package
  // A too-large answer comes back as false without throwing; only an answer that never arrived
  // throws.
  if (answer.status == 0 && !answer.tooLarge)
    throw std::runtime_error("The firmware could not be downloaded: " + answer.error);
  return ok;
}

void TUpdateInfo::DeleteLocalFirmwareFiles(const std::string& AExtension) { RemoveDownloads(AExtension, true); }

bool TUpdateInfo::IsNewer(const std::string& AInstalled, int AVersion, int ASubVersion) {
  int major = 0, minor = 0;
  // An installed version that cannot be read counts as 0.0: anything offered is newer.
  DecodeFirmwareVersion(AInstalled, major, minor);
  // "1.9" against 2.0: 1 < 2, so newer; "2.0" against 2.0 is not.
  return major < AVersion || (major == AVersion && minor < ASubVersion);
}

std::string TUpdateInfo::BootloaderAddress(const std::string& ASensorAddress) {
  // Too short to carry a byte, so returned as it is.
  if (ASensorAddress.size() < 2) return ASensorAddress;
  const std::string last = ASensorAddress.substr(ASensorAddress.size() - 2);
  if (last.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) return ASensorAddress;
  char hex[3];
  // "…:2a" gives 0x2A + 1 = "2B", printed in capitals; "…:FF" gives 256 & 0xFF = "00", with no
  // carry into the byte before. The three-byte buffer holds two digits and the NUL.
  std::snprintf(hex, sizeof hex, "%02X", (std::stoi(last, nullptr, 16) + 1) & 0xFF);
  return ASensorAddress.substr(0, ASensorAddress.size() - 2) + hex;
}

bool TUpdateInfo::IsBluetoothAddress(const std::string& AText) {
  if (AText.size() != 17) return false;
  for (size_t i = 0; i < AText.size(); ++i) {
    const bool colon = i % 3 == 2;
    // Positions 2, 5, 8, 11 and 14 must be colons and nothing else may be; hex digits of either
    // case pass.
    if (colon != (AText[i] == ':')) return false;
    if (!colon && !std::isxdigit(static_cast<unsigned char>(AText[i]))) return false;
  }
  return true;
}
