#include "UpdateServer.h"

#include "TestCertificates.h"

#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace sim {

UpdateServer::UpdateServer(bool AHttps) : https_(AHttps) {}

UpdateServer::~UpdateServer() {
  Stop();
  // Removal errors land in ec and are ignored, so the destructor never throws.
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

std::string UpdateServer::Start() {
  // A second Start while serving returns the same address instead of opening another port.
  if (server_) return Address();
  std::unique_ptr<httplib::Server> server;
  if (https_) {
    // Certificates are made only on the first HTTPS Start; a Stop followed by Start keeps the same
    // authority file, so a client that trusted CaFile still does.
    if (folder_.empty()) {
      folder_ = MakeCertificateFolder("sealora-updates");
      const TestCertificates files = MakeTestCertificates(folder_, "Sealora update test");
      caFile_ = files.caFile;
      certFile_ = files.certFile;
      keyFile_ = files.keyFile;
    }
    server = std::make_unique<httplib::SSLServer>(certFile_.c_str(), keyFile_.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) throw std::runtime_error("the update test server cannot be set up");
  server->set_keep_alive_timeout(1);
  server->set_read_timeout(2);
  server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    // /redirect/N/path goes to /redirect/N-1/path, and /redirect/0/path to path.
    std::string path = req.path;
    int hops = 0;
    // Example: /redirect/3/a.zip gives slash 11, hops 3 and path /a.zip, while /redirect/2 with no
    // further slash gives path /. A path already inside the chain skips redirects_, so that count
    // applies once per chain.
    if (path.rfind("/redirect/", 0) == 0) {
      const size_t slash = path.find('/', 10);
      hops = std::stoi(path.substr(10, slash - 10));
      path = slash == std::string::npos ? "/" : path.substr(slash);
    } else {
      std::lock_guard lock(mutex_);
      hops = redirects_;
    }
    if (hops > 0) {
      res.set_redirect("/redirect/" + std::to_string(hops - 1) + path, 302);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      // Fixed redirects count the request but bypass faults and stored files.
      if (const auto to = redirectTo_.find(path); to != redirectTo_.end()) {
        ++counts_[path];
        res.set_redirect(to->second, 302);
        return;
      }
    }
    std::vector<uint8_t> content;
    Fault fault;
    bool found;
    {
      std::lock_guard lock(mutex_);
      // Counts use the path after the redirect prefix is stripped, so hops through /redirect/N are
      // never counted.
      ++counts_[path];
      const auto f = faults_.find(path);
      fault = f == faults_.end() ? Fault::None : f->second;
      const auto it = files_.find(path);
      found = it != files_.end();
      if (found) content = it->second;
    }
    // Huge and Endless ignore whether the file exists. Each provider call writes 64 KiB until
    // stopping_ is set or the sink refuses the data.
    if (fault == Fault::Huge || fault == Fault::Endless) {
      // 100 MiB announced, or a chunked answer that goes on until the client or the server stops.
      const auto chunk = std::make_shared<std::string>(64 * 1024, 'A');
      const auto provider = [this, chunk](size_t, httplib::DataSink& sink) {
        return !stopping_ && sink.write(chunk->data(), chunk->size());
      };
      if (fault == Fault::Huge)
        res.set_content_provider(size_t{100} << 20, "text/plain",
                                 [provider](size_t offset, size_t, httplib::DataSink& sink) {
                                   return provider(offset, sink);
                                 });
      else
        res.set_chunked_content_provider("text/plain", [provider](size_t offset, httplib::DataSink& sink) {
          return provider(offset, sink);
        });
      return;
    }
    // Missing takes precedence over ServerError, and an unknown path gets 404 even when its fault
    // is ServerError.
    if (fault == Fault::Missing || !found) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    if (fault == Fault::ServerError) {
      res.status = 500;
      res.set_content("server error", "text/plain");
      return;
    }
    // Slow: half a minute before anything comes, cut short when the server stops.
    for (int i = 0; fault == Fault::Slow && i < 300 && !stopping_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The first provider call, at offset 0, writes half the file; the next call sees an offset at
    // or past half and returns false, which ends the connection. For a 10-byte file, 5 bytes go
    // out against a promised length of 10.
    if (fault == Fault::CutShort) {
      // The length promises the whole file; half of it comes, then the connection closes.
      auto data = std::make_shared<std::vector<uint8_t>>(std::move(content));
      res.set_content_provider(data->size(), "application/zip",
                               [data](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= data->size() / 2) return false;
                                 sink.write(reinterpret_cast<const char*>(data->data()), data->size() / 2);
                                 return true;
                               });
      return;
    }
    // Only paths ending in .zip are sent as application/zip.
    res.set_content(std::string(content.begin(), content.end()),
                    path.ends_with(".zip") ? "application/zip" : "text/plain");
  });
  const int port = thread_.Start(*server, 0);
  // A port of zero or less is taken as failure; server_ is kept only once serving, so a failed
  // Start leaves the object ready for another try.
  if (port <= 0) throw std::runtime_error("the update test server cannot serve");
  server_ = std::move(server);
  std::lock_guard lock(mutex_);
  address_ = (https_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port);
  return address_;
}

void UpdateServer::Stop() {
  // stopping_ cuts short the Slow wait and the streaming providers so handlers return and the
  // serving thread can end; it is cleared again for a later Start.
  stopping_ = true;
  thread_.Stop();
  stopping_ = false;
  server_.reset();
}

std::string UpdateServer::Address() const {
  std::lock_guard lock(mutex_);
  return address_;
}

void UpdateServer::Put(const std::string& APath, std::vector<uint8_t> AContent) {
  std::lock_guard lock(mutex_);
  // Replaces any content already stored for the path.
  files_[APath] = std::move(AContent);
}

void UpdateServer::SetFault(const std::string& APath, Fault AFault) {
  std::lock_guard lock(mutex_);
  faults_[APath] = AFault;
}

void UpdateServer::SetRedirects(int ACount) {
  std::lock_guard lock(mutex_);
  redirects_ = ACount;
}

void UpdateServer::SetRedirect(const std::string& APath, const std::string& ALocation) {
  std::lock_guard lock(mutex_);
  if (ALocation.empty())
    redirectTo_.erase(APath);
  else
    redirectTo_[APath] = ALocation;
}

size_t UpdateServer::Count(const std::string& APath) const {
  std::lock_guard lock(mutex_);
  const auto it = counts_.find(APath);
  // Zero for a path never requested; Count adds no entry.
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace sim
