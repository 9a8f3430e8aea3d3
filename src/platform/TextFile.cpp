/*
 * Decodes and encodes whole text files by their byte-order mark, reads files whole, and replaces a
 * file by writing a temporary beside it and renaming it over the target. On POSIX each temporary's
 * name carries the writer's process id. WriteFileAtomic builds that name with TemporaryPrefix and
 * RandomSuffix, and StaleTemporaryTarget parses the same shape back, which lets the removal
 * functions tell a killed writer's leftover from a file still being written. On Windows QSaveFile
 * handles the temporary and the rename, so the removal functions do nothing there. Read and write
 * failures are thrown as std::runtime_error naming the path; only ReadFileBytes turns them into an
 * empty result.
 */
#include "platform/TextFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "base/Norv.Strings.h"

#ifdef _WIN32
#include <QSaveFile>
#else
#include <fcntl.h>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

// Any content that does not start with one of the three marks is taken as Windows-1252 and
// reported as such, so saving it again keeps it without a mark. This includes an empty file.
DecodedText DecodeText(const Bytes& raw) {
  const size_t n = raw.size();
  if (n >= 3 && raw[0] == 0xEF && raw[1] == 0xBB && raw[2] == 0xBF)
    return {std::string(raw.begin() + 3, raw.end()), TextEncoding::Utf8Bom};
  if (n >= 2 && raw[0] == 0xFF && raw[1] == 0xFE)
    return {Utf16ToUtf8(raw.data() + 2, n - 2, false), TextEncoding::Utf16LE};
  if (n >= 2 && raw[0] == 0xFE && raw[1] == 0xFF)
    return {Utf16ToUtf8(raw.data() + 2, n - 2, true), TextEncoding::Utf16BE};
  return {Cp1252ToUtf8(raw), TextEncoding::Cp1252};
}

// Cp1252 gets no mark. A value outside the four enumerators falls out of the switch and yields no
// bytes.
Bytes EncodeText(std::string_view utf8, TextEncoding encoding) {
  Bytes out;
  switch (encoding) {
    case TextEncoding::Cp1252:
      return Utf8ToCp1252(utf8);
    case TextEncoding::Utf8Bom:
      out = {0xEF, 0xBB, 0xBF};
      out.insert(out.end(), utf8.begin(), utf8.end());
      return out;
    case TextEncoding::Utf16LE:
    case TextEncoding::Utf16BE: {
      const bool be = encoding == TextEncoding::Utf16BE;
      out = be ? Bytes{0xFE, 0xFF} : Bytes{0xFF, 0xFE};
      const Bytes body = Utf8ToUtf16(utf8, be);
      out.insert(out.end(), body.begin(), body.end());
      return out;
    }
  }
  return out;
}

// Only Windows-1252 can lack a character for the text; the three Unicode encodings always answer
// true.
bool CanEncode(std::string_view utf8, TextEncoding encoding) {
  return encoding != TextEncoding::Cp1252 || FitsCp1252(utf8);
}

// Any runtime_error from ReadFileIfExists becomes nothing, so a missing file and an unreadable one
// look the same here. Other exceptions still propagate.
std::optional<Bytes> ReadFileBytes(const std::filesystem::path& path) {
  try {
    return ReadFileIfExists(path);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

std::optional<Bytes> ReadFileIfExists(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const auto fail = [&](const std::string& why) {
    throw std::runtime_error("Can't read file " + path.string() + " (" + why + ")");
  };
  // The error_code overload keeps status from throwing. not_found is tested first, so a missing
  // file returns nothing before the error code is looked at.
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) fail(ec.message());
  // A folder is reported as EISDIR before any open is tried.
  if (fs::is_directory(st)) fail(std::strerror(EISDIR));
#ifdef _WIN32
  std::FILE* f = _wfopen(path.c_str(), L"rb");
#else
  std::FILE* f = std::fopen(path.c_str(), "rb");
#endif
  if (!f) fail(std::strerror(errno));
  Bytes data;
  uint8_t buf[16384];
  // Reads in 16 KiB pieces until one comes back short, which means end of file or an error; ferror
  // below tells the two apart.
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    data.insert(data.end(), buf, buf + n);
    if (n < sizeof buf) break;
  }
  const bool bad = std::ferror(f) != 0;
  // errno is saved before fclose, which may overwrite it.
  const int err = errno;
  std::fclose(f);
  if (bad) fail(std::strerror(err));
  return data;
}

#ifdef _WIN32
// QSaveFile writes to a temporary and commit renames it over the target. A failed open, a short
// write or a failed commit throws, and the target keeps its old content.
void WriteFileAtomic(const std::filesystem::path& path, const Bytes& data, bool /*ownerOnly*/) {
  QSaveFile file(QString::fromStdWString(path.wstring()));
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(reinterpret_cast<const char*>(data.data()), static_cast<qint64>(data.size())) !=
          static_cast<qint64>(data.size()) ||
      !file.commit())
    throw std::runtime_error("Can't write file " + path.string());
}

void RemoveStaleTemporaries(const std::filesystem::path&) {}  // QSaveFile cleans up after itself
void RemoveStaleTemporariesIn(const std::filesystem::path&, std::string_view) {}
#else
namespace {

// A temporary file is named after its target and the process that writes it:
// "<target>.<pid>-XXXXXX". The process id tells a stale one from one in use.
std::string TemporaryPrefix(const std::filesystem::path& path) {
  // E.g. target report.csv written by process 4711 gives report.csv.4711-, to which RandomSuffix
  // adds six characters.
  return path.filename().string() + "." + std::to_string(::getpid()) + "-";
}

// Six letters or digits, as mkstemp puts in place of XXXXXX.
std::string RandomSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 rng{std::random_device{}()};
  // sizeof kChars counts the closing NUL, so the last usable index is sizeof kChars - 2, i.e. 61
  // for 62 characters.
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  std::string s(6, ' ');
  for (char& c : s) c = kChars[pick(rng)];
  return s;
}

void SyncFolder(const std::filesystem::path& folder) {
  // An empty parent, as for a bare file name, means the current folder.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Some file systems cannot sync a folder (EINVAL); the rename is then as durable as they make it.
  const int rc = ::fsync(fd);
  // errno is kept before close can change it. A read-only file system (EROFS) is let through as
  // well.
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != EROFS)
    throw std::runtime_error("Can't write file " + folder.string() + " (sync folder: " + std::strerror(err) + ")");
}

}  // namespace

void WriteFileAtomic(const std::filesystem::path& path, const Bytes& data, bool ownerOnly) {
  const auto fail = [&](const char* what, int err) {
    throw std::runtime_error(std::string("Can't write file ") + path.string() + " (" + what + ": " +
                             std::strerror(err) + ")");
  };
  // Created exclusively, with the mode the umask leaves of 0666 (0600 when for the owner only),
  // as any new file of the user's; the name tells which process writes it.
  const std::string prefix = (path.parent_path() / TemporaryPrefix(path)).string();
  std::string tmpl;
  int fd = -1;
  // O_EXCL makes each attempt a new file and O_NOFOLLOW refuses a symbolic link at that name. On a
  // name clash (EEXIST) another suffix is drawn, up to 100 times; any other error fails at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmpl = prefix + RandomSuffix();
    fd = ::open(tmpl.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ownerOnly ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) fail("create", errno);
  }
  if (fd < 0) fail("create", EEXIST);
  const auto discard = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    fail(what, err);
  };
  size_t done = 0;
  // write may take only part of the data or be interrupted by a signal (EINTR); the loop resumes
  // where it stopped until every byte is written.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      discard("write");
    }
    done += static_cast<size_t>(n);
  }
  // The data reaches the disk before the rename, so the target's name never points at content
  // still in the cache.
  if (::fsync(fd) != 0) discard("sync");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    fail("close", err);
  }
  // The temporary lies in the target's folder, so rename stays on one file system and replaces the
  // target in one step. A failed rename leaves the target as it was and removes the temporary.
  if (std::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    fail("rename", err);
  }
  // Without this a power cut can bring the old file back.
  SyncFolder(path.parent_path());
}

namespace {

// Whether the name is "<target>.<pid>-XXXXXX" of a writer that is gone; the target's name then.
std::optional<std::string> StaleTemporaryTarget(const std::string& name) {
  // The shape is checked from the end: at least ten characters, a dash seven from the end, then
  // six letters or digits. E.g. for report.csv.4711-aB3xY9, dot is the one before 4711, pidText is
  // 4711, and report.csv is returned if process 4711 no longer exists.
  if (name.size() < 10 || name[name.size() - 7] != '-' ||
      name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", name.size() - 6) !=
          std::string::npos)
    return std::nullopt;
  const size_t dot = name.rfind('.', name.size() - 8);
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string pidText = name.substr(dot + 1, name.size() - 7 - dot - 1);
  // Only decimal digits, at most ten, are accepted; the check below keeps the value within int.
  if (pidText.empty() || pidText.size() > 10 || pidText.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const long pid = std::strtol(pidText.c_str(), nullptr, 10);
  // Only a writer that is gone leaves its file for good.
  if (pid <= 0 || pid > INT_MAX || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
    return std::nullopt;
  return name.substr(0, dot);
}

}  // namespace

void RemoveStaleTemporaries(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const std::string target = path.filename().string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path.parent_path().empty() ? "." : path.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    // The prefix test is a quick filter. The exact comparison of the parsed target keeps
    // report.csv from removing the leftovers of report.csv.bak, whose parsed target is
    // report.csv.bak.
    if (!name.starts_with(target + ".") || StaleTemporaryTarget(name) != target) continue;
    std::error_code ignored;
    // A leftover that cannot be removed now, or that another process removed first, is no reason
    // to fail.
    fs::remove(entry.path(), ignored);
  }
}

void RemoveStaleTemporariesIn(const std::filesystem::path& folder, std::string_view extension) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::optional<std::string> target = StaleTemporaryTarget(entry.path().filename().string());
    // A target no longer than the extension, such as one named just .csv, is skipped before its
    // end is compared.
    if (!target || target->size() <= extension.size() ||
        !strs::SameText(std::string_view(*target).substr(target->size() - extension.size()), extension))
      continue;
    std::error_code ignored;
    // Only regular files are removed, so a folder matching the pattern stays.
    if (entry.is_regular_file(ignored)) fs::remove(entry.path(), ignored);
  }
}
#endif

}  // namespace platform
