#include "platform/Log.h"

#include <QMessageLogContext>
#include <QString>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Norv.Strings.h"

namespace platform {
namespace {

struct TState {
  std::mutex Lock;
  bool On = false;
  TLogOptions Options;
  std::filesystem::path File;
};

// Never destroyed: Qt may still report from the destructors of other statics at exit.
TState& State() {
  static TState* const state = new TState;
  return *state;
}

const char* LevelName(LogLevel ALevel) {
  switch (ALevel) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

// Local time with milliseconds and the offset: 2026-12-13T14:50:01.123+01:00.
std::string Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32], zone[8];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);  // +0100
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03d%.3s:%.2s", stamp, static_cast<int>(ms), zone, zone + 3);
  return out;
}

void WriteAll(int fd, const std::string& AText) {
  size_t done = 0;
  while (done < AText.size()) {
    const ssize_t n = ::write(fd, AText.data() + done, AText.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk, a file gone read-only: the line is lost, the program goes on
    done += static_cast<size_t>(n);
  }
}

int OpenLog(const std::filesystem::path& AFile) {
  return ::open(AFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
}

// sealora.log becomes .1, .1 becomes .2, ..., the oldest goes.
void Rotate(const std::filesystem::path& AFile, int AKeep) {
  std::error_code ec;
  const auto numbered = [&](int i) { return std::filesystem::path(AFile.string() + "." + std::to_string(i)); };
  std::filesystem::remove(numbered(AKeep), ec);
  for (int i = AKeep - 1; i >= 1; --i) std::filesystem::rename(numbered(i), numbered(i + 1), ec);
  if (AKeep >= 1)
    std::filesystem::rename(AFile, numbered(1), ec);
  else
    std::filesystem::remove(AFile, ec);
}

// Appends a line, rotating first when the file would grow past its limit. Another program may
// write the same file: the file's lock keeps their rotations and lines apart.
void Append(const TState& AState, const std::string& ALine) {
  int fd = OpenLog(AState.File);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<uintmax_t>(st.st_size) + ALine.size() > AState.Options.MaxBytes) {
    // Another program may have rotated it meanwhile: only the file still at the name is moved.
    struct stat now {};
    if (::stat(AState.File.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
      Rotate(AState.File, AState.Options.Keep);
    }
    const int fresh = OpenLog(AState.File);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    fd = fresh;
    if (fd < 0) return;
    ::flock(fd, LOCK_EX);
  }
  WriteAll(fd, ALine);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace

std::filesystem::path LogDir() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute())
    base = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home)
    base = std::filesystem::path(home) / ".local" / "state";
  else
    base = std::filesystem::temp_directory_path();
  return base / "sealora";
}

void StartLog(const TLogOptions& AOptions) {
  TState& s = State();
  std::lock_guard<std::mutex> lock(s.Lock);
  s.Options = AOptions;
  if (s.Options.Dir.empty()) {
    try {
      s.Options.Dir = LogDir();
    } catch (...) {
      return;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(s.Options.Dir, ec);
  s.File = s.Options.Dir / "sealora.log";
  s.On = true;
}

void StopLog() {
  TState& s = State();
  std::lock_guard<std::mutex> lock(s.Lock);
  s.On = false;
  s.File.clear();
}

std::filesystem::path LogFile() {
  TState& s = State();
  std::lock_guard<std::mutex> lock(s.Lock);
  return s.File;
}

void Log(LogLevel ALevel, const std::string& ASource, const std::string& AText) {
  try {
    TState& s = State();
    std::lock_guard<std::mutex> lock(s.Lock);
    if (!s.On) return;
    // One line per event, whatever the text holds: what a sensor or server said cannot forge lines.
    const std::string text = strs::VisibleControlChars(AText);
    Append(s, Now() + " " + LevelName(ALevel) + " " + ASource + ": " + text + "\n");
    if (s.Options.EchoToStderr && (ALevel == LogLevel::Warning || ALevel == LogLevel::Error))
      std::fprintf(stderr, "%s: %s\n", s.Options.Program.c_str(), text.c_str());
  } catch (...) {
    // Out of memory or a broken locale: the log is the last thing that may stop the program.
  }
}

void LogQtMessage(QtMsgType AType, const QMessageLogContext&, const QString& AText) {
  LogLevel level = LogLevel::Debug;
  switch (AType) {
    case QtDebugMsg: level = LogLevel::Debug; break;
    case QtInfoMsg: level = LogLevel::Info; break;
    case QtWarningMsg: level = LogLevel::Warning; break;
    case QtCriticalMsg:
    case QtFatalMsg: level = LogLevel::Error; break;
  }
  Log(level, "qt", AText.toStdString());
}

}  // namespace platform
