#include "cli/HistoryCommand.h"

#include <cstdio>
#include <regex>
#include <stdexcept>

#include "app/HistoryExport.h"
#include "app/HistoryService.h"
#include "print/HistoryPdf.h"

using namespace history;

namespace {

constexpr int kOk = 0, kUsage = 1, kNoHistory = 12;

int Fail(int ACode, const std::string& AMessage) {
  std::fprintf(stderr, "sealora-cli: %s\n", AMessage.c_str());
  return ACode;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Tab-separated for reading and for cut/awk: one check a line, tabs and line breaks inside fields made blanks.
std::string Tsv(const std::vector<TCheck>& AChecks) {
  const auto field = [](std::string s) {
    for (char& c : s)
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return s;
  };
  std::string out = "id\tstart\tend\tresult\twearer\tmodel\tserial\tstation\tsamples\n";
  for (const TCheck& c : AChecks)
    out += field(c.Uid) + "\t" + c.Started.Iso8601() + "\t" + c.Ended.Iso8601() + "\t" + (c.Passed ? "PASS" : "FAIL") +
           "\t" + field(c.Wearer) + "\t" + field(c.Model) + "\t" + field(c.Serial) + "\t" + field(c.Station) + "\t" +
           std::to_string(c.CurveSamples) + "\n";
  return out;
}

}  // namespace

std::optional<TDateTime> ParseCliTime(const std::string& AText, bool AEndOfDay) {
  static const std::regex kForm(R"((\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2}))?)?)");
  std::smatch m;
  if (!std::regex_match(AText, m, kForm)) return std::nullopt;
  const auto n = [&m](int i) { return m[i].matched ? std::stoi(m[i].str()) : -1; };
  const int y = n(1), mo = n(2), d = n(3), h = n(4), mi = n(5), s = n(6);
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  // FromParts gives the zero time for a day the month does not have.
  const TDateTime day = TDateTime::FromParts(y, mo, d);
  if (day.Parts().day != d) return std::nullopt;
  if (h < 0) return AEndOfDay ? day.AddDays(1).AddMsecs(-1) : day;
  const TDateTime at = TDateTime::FromParts(y, mo, d, h, mi, s < 0 ? 0 : s);
  return AEndOfDay && s < 0 ? at.AddSeconds(60).AddMsecs(-1) : at;
}

int RunHistory(const THistoryArgs& AArgs) {
  // One-shot: no mover in the background; lists ask the server, if any, directly.
  OpenHistory({}, AArgs.Server, false);
  THistoryService* service = History();
  if (!service->OpenError().empty()) return Fail(kNoHistory, service->OpenError());

  try {
    if (AArgs.Action == "backup") {
      if (AArgs.Server) return Fail(kUsage, "backup copies this station's history.db; back a server up on the server");
      service->Local()->Backup(AArgs.File);
      std::fprintf(stderr, "sealora-cli: history copied to %s\n", AArgs.File.c_str());
      return kOk;
    }

    std::vector<TCheck> checks;
    TFilter filter = AArgs.Filter;
    if (!AArgs.Check.empty()) {
      auto one = service->Check(AArgs.Check);
      if (!one) return Fail(kUsage, "no check " + AArgs.Check + " in the history");
      checks.push_back(std::move(*one));
    } else {
      const std::string format = AArgs.Format;
      filter.WithCurves = format == "pdf" || format == "json";
      THistoryService::TList list = service->Checks(filter);
      if (!list.Notice.empty()) std::fprintf(stderr, "sealora-cli: %s\n", list.Notice.c_str());
      checks = std::move(list.Checks);
    }

    std::string format = AArgs.Format;
    if (AArgs.Action == "list") {
      if (format.empty() || format == "tsv") {
        std::fputs(Tsv(checks).c_str(), stdout);
      } else if (format == "csv") {
        std::fputs(ChecksCsv(checks, AArgs.Separator).c_str(), stdout);
      } else if (format == "json") {
        std::fputs((ChecksJson(checks, false) + "\n").c_str(), stdout);
      } else {
        return Fail(kUsage, "history list writes tsv, csv or json; export writes pdf");
      }
      return kOk;
    }

    // export
    if (format.empty()) {
      const std::string ext = Lower(std::filesystem::path(AArgs.File).extension().string());
      format = ext == ".pdf" ? "pdf" : ext == ".json" ? "json" : ext == ".csv" ? "csv" : "";
      if (format.empty()) return Fail(kUsage, "give --format csv, json or pdf for " + AArgs.File);
    }
    if (format == "csv")
      WriteExportFile(AArgs.File, ChecksCsv(checks, AArgs.Separator));
    else if (format == "json")
      WriteExportFile(AArgs.File, ChecksJson(checks, true) + "\n");
    else if (format == "pdf" && !AArgs.Check.empty())
      print::WriteCheckPdf(checks.front(), AArgs.File);
    else if (format == "pdf")
      print::WritePeriodPdf(checks, print::TPdfPeriod{AArgs.Filter.Station, AArgs.Filter.From, AArgs.Filter.To},
                            AArgs.File);
    else
      return Fail(kUsage, "history export writes csv, json or pdf");
    std::fprintf(stderr, "sealora-cli: %zu check%s written to %s\n", checks.size(), checks.size() == 1 ? "" : "s",
                 AArgs.File.c_str());
    return kOk;
  } catch (const THistoryError& e) {
    return Fail(kNoHistory, e.what());
  } catch (const std::runtime_error& e) {
    return Fail(kNoHistory, e.what());
  }
}
