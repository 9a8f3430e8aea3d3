#pragma once
// A throw-away certificate authority and a server certificate for 127.0.0.1
// and localhost signed by it, valid for a day: the test servers speak TLS
// with them and the client under test trusts the authority's file.
#include <filesystem>
#include <string>

namespace sim {

struct TestCertificates {
  std::string caFile, certFile, keyFile;  // PEM files
};

// Writes ca.pem, server.pem and server-key.pem into folder; throws std::runtime_error on failure.
TestCertificates MakeTestCertificates(const std::filesystem::path& folder, const std::string& organisation);

// A new private folder prefix-XXXXXX in the temporary folder, for a server's certificate files;
// throws std::runtime_error when it cannot be made.
std::string MakeCertificateFolder(const std::string& prefix);

}  // namespace sim
