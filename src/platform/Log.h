#pragma once
// The program's log: one line per event (ISO time with offset, level, source, text) appended to
// $XDG_STATE_HOME/sealora/sealora.log (else ~/.local/state/sealora/), rotated by size into
// sealora.log.1, .2, ... Warnings and errors also go to standard error when asked. Writing never
// throws and never stops the program: a log that cannot be written is simply not written.
// Threads: any; several programs may append to the same file.
#include <QtGlobal>
#include <cstdint>
#include <filesystem>
#include <string>

class QMessageLogContext;
class QString;

namespace platform {

enum class LogLevel { Debug, Info, Warning, Error };

// $XDG_STATE_HOME (else ~/.local/state) joined with "sealora"; not created.
std::filesystem::path LogDir();

struct TLogOptions {
  std::filesystem::path Dir;          // empty: LogDir()
  std::string Program = "sealora";    // the stderr lines' prefix
  bool EchoToStderr = true;           // warnings and errors on standard error as well
  uintmax_t MaxBytes = 1 << 20;       // a file reaching this size is rotated
  int Keep = 3;                       // rotated files kept: sealora.log.1 (newest) to .Keep
};

// From here on lines go to the log; until then (and after StopLog) Log does nothing.
void StartLog(const TLogOptions& AOptions);
void StopLog();
// The file written now; empty when no log was started.
std::filesystem::path LogFile();

void Log(LogLevel ALevel, const std::string& ASource, const std::string& AText);
inline void LogInfo(const std::string& ASource, const std::string& AText) { Log(LogLevel::Info, ASource, AText); }
inline void LogWarning(const std::string& ASource, const std::string& AText) { Log(LogLevel::Warning, ASource, AText); }
inline void LogError(const std::string& ASource, const std::string& AText) { Log(LogLevel::Error, ASource, AText); }

// Qt's own message into the log, source "qt"; for qInstallMessageHandler.
void LogQtMessage(QtMsgType AType, const QMessageLogContext& AContext, const QString& AText);

}  // namespace platform
