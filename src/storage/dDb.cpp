#include "storage/dDb.h"

#include <QString>
#include <optional>
#include <stdexcept>

#include "base/Norv.Strings.h"
#include "platform/Folders.h"

namespace {

std::unique_ptr<TdmDb>& Instance() {
  static std::unique_ptr<TdmDb> instance;
  return instance;
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

TdmDb& dmDb() {
  auto& instance = Instance();
  if (!instance) instance = std::make_unique<TdmDb>();
  return *instance;
}

void UseLocalStore(std::unique_ptr<TdmDb> AStore) { Instance() = std::move(AStore); }

TdmDb::TdmDb(std::filesystem::path AUsersFile)
    : FUsersFile(AUsersFile.empty() ? platform::DataDir() / "users.db" : std::move(AUsersFile)) {
  platform::RemoveStaleTemporaries(FUsersFile);
  // Read before anything can be written: a list written before it was read would replace the file.
  try {
    LoadUsers();
  } catch (const std::runtime_error&) {
    // Kept in FLoadError; the front ends show it.
  }
}

TdmDb::~TdmDb() {
  if (FHeldChanges) SaveUsers();
  Flush();
}

void TdmDb::Flush() {
  for (auto& w : FWriters) w.wait();
  FWriters.clear();
}

// ---- wearers

int32_t TdmDb::GetUserID(const std::string& AUserName) const {
  if (AUserName.empty()) return 0;
  // Names are compared as AddUser stores them, on one line.
  const QString name = Q(strs::SingleLine(AUserName));
  for (size_t i = 0; i < FTableUsers.size(); ++i)
    if (Q(strs::SingleLine(FTableUsers[i])).compare(name, Qt::CaseInsensitive) == 0)
      return static_cast<int32_t>(i) + 1;
  return 0;
}

std::string TdmDb::GetUser(int32_t AUserID) const {
  if (AUserID <= 0 || static_cast<size_t>(AUserID) > FTableUsers.size()) return {};
  return FTableUsers[static_cast<size_t>(AUserID) - 1];
}

void TdmDb::GetUsers(std::vector<std::string>* AUsers) const {
  if (AUsers) *AUsers = FTableUsers;
}

int32_t TdmDb::AddUser(const std::string& UserName, bool AWriteNow) {
  if (UserName.empty()) return 0;
  if (const int32_t id = GetUserID(UserName); id > 0) return id;
  // users.db holds a name a line: a line break inside a name from a sensor would make two wearers.
  const std::string name = strs::SingleLine(UserName);
  FTableUsers.push_back(name);
  if (!AWriteNow) {
    FHeldChanges = true;
    FUnsaved.emplace_back(name, FSnapshot + 1);  // the next snapshot holds it
  } else {
    SaveUsers();
    FUnsaved.emplace_back(name, FSnapshot);
  }
  return static_cast<int32_t>(FTableUsers.size());
}

void TdmDb::WriteUsers() {
  if (FHeldChanges) SaveUsers();
}

void TdmDb::LoadUsers() {
  std::optional<platform::Bytes> raw;
  try {
    raw = platform::ReadFileIfExists(FUsersFile);
  } catch (const std::runtime_error& e) {
    FLoadError = e.what();
    throw;
  }
  FLoadError.clear();
  std::vector<std::string> users;
  if (raw) {
    const platform::DecodedText decoded = platform::DecodeText(*raw);
    FEncoding = decoded.encoding;
    users = ParseUsersText(decoded.text);
  }
  FTableUsers = std::move(users);
}

std::vector<std::string> ParseUsersText(std::string_view AText) {
  std::vector<std::string> users;
  size_t pos = 0;
  while (pos < AText.size()) {
    size_t end = AText.find('\n', pos);
    if (end == std::string_view::npos) end = AText.size();
    std::string_view line = AText.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    users.emplace_back(line);
    pos = end + 1;
  }
  return users;
}

void TdmDb::SaveUsers() {
  const uint64_t snapshot = ++FSnapshot;
  FHeldChanges = false;  // this snapshot holds them
  if (!FLoadError.empty()) return;  // the file could not be read, so it must not be replaced
  // The snapshot is taken here, on the main thread; the worker only writes it.
  std::string text;
  for (const auto& u : FTableUsers) text += u + "\r\n";
  if (!platform::CanEncode(text, FEncoding)) FEncoding = platform::TextEncoding::Utf8Bom;
  const platform::Bytes data = platform::EncodeText(text, FEncoding);
  std::erase_if(FWriters, [](auto& w) { return w.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  FWriters.push_back(std::async(std::launch::async, [state = FWriterState, path = FUsersFile, data, snapshot] {
    std::lock_guard lock(state->mutex);
    if (snapshot < state->written) return;  // a newer list is on disk already
    try {
      platform::WriteFileAtomic(path, data, true);  // names of people: for the user's eyes only
      state->written = snapshot;
    } catch (...) {
      // The list in memory stays; the next added wearer writes it again.
    }
  }));
}

// ---- results and pressures

void TdmDb::AddSealoraBegin(int32_t AUserID, TDateTime ADateTime) {
  FLastSealora_ID = -1;
  if (AUserID < 0) AUserID = 0;
  FTableResults.push_back(std::make_unique<TResultsRecord>(ADateTime, AUserID, GetUser(AUserID)));
  FLastSealora_ID = static_cast<int64_t>(FTableResults.size()) - 1;
}

void TdmDb::AddSealoraEnd(TDateTime ADateTime, bool APass) {
  if (FLastSealora_ID < 0) AddSealoraBegin(0, ADateTime);
  FTableResults[static_cast<size_t>(FLastSealora_ID)]->EndResult(ADateTime, APass);
}

void TdmDb::AddAlert(uint8_t AAlert, double AValue, double AReference, TDateTime ADateTime) {
  FTableResults.push_back(std::make_unique<TResultsRecord>(AAlert, AValue, AReference, ADateTime));
  if (++FAlarmRows <= kMaxAlarmRows + kMaxAlarmRows / 4) return;
  // A sensor or peer that floods alarms: the oldest go, in one pass, and no check ever does.
  const TResultsRecord* lastCheck =
      FLastSealora_ID >= 0 ? FTableResults[static_cast<size_t>(FLastSealora_ID)].get() : nullptr;
  size_t excess = FAlarmRows - kMaxAlarmRows;
  std::erase_if(FTableResults, [&excess](const auto& r) {
    if (excess == 0 || !r->IsAlarm()) return false;
    --excess;
    return true;
  });
  FAlarmRows = kMaxAlarmRows;
  FLastSealora_ID = -1;
  for (size_t i = 0; lastCheck && i < FTableResults.size(); ++i)
    if (FTableResults[i].get() == lastCheck) FLastSealora_ID = static_cast<int64_t>(i);
}

void TdmDb::AddPressure(TDateTime ADateTime, int32_t AValue) {
  FTablePressures.push_back(std::make_unique<TPressureRecord>(ADateTime, AValue));
  // Only the newest samples are kept; the oldest go in one pass now and then.
  if (FTablePressures.size() > kMaxPressures + kMaxPressures / 4)
    FTablePressures.erase(FTablePressures.begin(),
                          FTablePressures.end() - static_cast<std::ptrdiff_t>(kMaxPressures));
}

bool TdmDb::FilterRecord(const TResultsRecord& hist, const TReportFilter& Filter) {
  if (!Filter.UserName.empty() && !Q(hist.UserName()).toLower().contains(Q(Filter.UserName).toLower()))
    return false;
  // The bounds test the start date: an alert (start zero) fails every lower bound.
  if (Filter.UseDateFrom && !(hist.StartDate() >= Filter.DateFrom)) return false;
  if (Filter.UseDateTo && !(Filter.DateTo >= hist.StartDate())) return false;
  return true;
}

void TdmDb::GetReports(const TReportFilter& AReportFilter, std::vector<TReportResult>* Results) const {
  if (!Results) return;
  Results->clear();
  for (auto it = FTableResults.rbegin(); it != FTableResults.rend(); ++it) {
    const TResultsRecord& r = **it;
    if (!FilterRecord(r, AReportFilter)) continue;
    TReportResult row;
    row.Alert = r.Alert();
    row.UserName = r.UserName();
    row.DateTime = r.StopDate();
    row.SealoraTime = static_cast<int32_t>((r.StopDate().Msecs() - r.StartDate().Msecs()) / 1000);
    row.ResultPass = r.Pass();
    row.CRCOk = true;
    Results->push_back(std::move(row));
  }
}

void TdmDb::Clear() {
  FTablePressures.clear();
  FTableResults.clear();
  FAlarmRows = 0;
  FLastSealora_ID = -1;
  // The file is read only once every writer has finished, or a wearer just added would be lost.
  Flush();
  uint64_t written;
  {
    std::lock_guard lock(FWriterState->mutex);
    written = FWriterState->written;
  }
  std::erase_if(FUnsaved, [written](const auto& u) { return u.second <= written; });
  LoadUsers();
  // Wearers whose writing failed are still ours: keep them and try again.
  std::erase_if(FUnsaved, [this](const auto& u) { return GetUserID(u.first) > 0; });
  if (FUnsaved.empty()) return;
  for (const auto& u : FUnsaved) FTableUsers.push_back(u.first);
  SaveUsers();
  for (auto& u : FUnsaved) u.second = FSnapshot;
}
