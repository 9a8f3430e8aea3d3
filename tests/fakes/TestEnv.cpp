/*
 * Helpers that the tests share: a fresh temporary folder, a wait that keeps the Qt event loop
 * turning, conversion between hex text and bytes, whole-file reading and writing, and running a
 * child program under a time bound. WaitFor is what lets queued callbacks run in tests that have
 * no event loop of their own. Run pumps no events; it blocks on QProcess until the program ends or
 * the bound passes.
 */
#include "fakes/TestEnv.h"

#include <QCoreApplication>
#include <QProcess>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testenv {

std::filesystem::path MakeTempDir(const std::string& prefix) {
  // mkdtemp replaces the trailing six X's in place and creates the folder, so the buffer must stay
  // writable, as std::string::data is.
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    // The condition is checked once more after the deadline, so one that turned true during the
    // last pause still counts.
    if (std::chrono::steady_clock::now() >= end) return cond();
    // At most 10 ms of queued events per round, then 1 ms of sleep so that an idle wait does not
    // spin.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

platform::Bytes Hex(const std::string& hex) {
  platform::Bytes out;
  // pending holds the first digit of a pair, -1 when none. Other characters are skipped, so "0A
  // 1B" and "0a1b" both give 0x0A 0x1B; a lone last digit is dropped.
  int pending = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  return out;
}

std::string ToHex(const platform::Bytes& data) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < data.size(); ++i) {
    // Two digits and the terminator fit in buf.
    std::snprintf(buf, sizeof buf, "%02X", data[i]);
    if (i) s.push_back(' ');
    s += buf;
  }
  return s;
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::filesystem::path& path, const platform::Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

RunResult Run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds bound,
              const std::map<std::string, std::string>& env) {
  QProcess p;
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  for (const auto& [k, v] : env) e.insert(QString::fromStdString(k), QString::fromStdString(v));
  p.setProcessEnvironment(e);
  QStringList list;
  for (const auto& a : args) list << QString::fromStdString(a);
  p.start(QString::fromStdString(program), list);
  RunResult r;
  // A program that does not start within 10 s leaves finished false, exitCode -1 and both outputs
  // empty.
  if (!p.waitForStarted(10000)) return r;
  r.finished = p.waitForFinished(static_cast<int>(bound.count()));
  if (!r.finished) {
    p.kill();
    p.waitForFinished(5000);
  }
  // A crash or a kill gives -1, since exitCode is then meaningless.
  r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = p.readAllStandardOutput().toStdString();
  r.err = p.readAllStandardError().toStdString();
  return r;
}

}  // namespace testenv
