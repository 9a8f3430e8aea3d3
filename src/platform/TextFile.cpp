#include "platform/TextFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#ifdef _WIN32
#include <QSaveFile>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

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

bool CanEncode(std::string_view utf8, TextEncoding encoding) {
  return encoding != TextEncoding::Cp1252 || FitsCp1252(utf8);
}

std::optional<Bytes> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

#ifdef _WIN32
void WriteFileAtomic(const std::filesystem::path& path, const Bytes& data, bool /*ownerOnly*/) {
  QSaveFile file(QString::fromStdWString(path.wstring()));
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(reinterpret_cast<const char*>(data.data()), static_cast<qint64>(data.size())) !=
          static_cast<qint64>(data.size()) ||
      !file.commit())
    throw std::runtime_error("Can't write file " + path.string());
}
#else
void WriteFileAtomic(const std::filesystem::path& path, const Bytes& data, bool ownerOnly) {
  const auto fail = [&](const char* what, int err) {
    throw std::runtime_error(std::string("Can't write file ") + path.string() + " (" + what + ": " +
                             std::strerror(err) + ")");
  };
  std::string tmpl = path.string() + ".XXXXXX";
  // mkstemp creates the file with mode 0600.
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) fail("create", errno);
  const auto discard = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    fail(what, err);
  };
  // Reading umask would mean changing it, which races with other threads.
  if (!ownerOnly && ::fchmod(fd, 0644) != 0) discard("chmod");
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      discard("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) discard("sync");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    fail("close", err);
  }
  if (std::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    fail("rename", err);
  }
}
#endif

}  // namespace platform
