/*
 * Parses language files into one dictionary per language and applies them, either to single
 * messages or to a window's whole QObject tree. To translate a tree, each object is visited and a
 * key is built from its form and its nearest named ancestor. The "text" property is then written
 * from a source text that FDefTransl records on a named component's first visit. SetLang only
 * stores an index; a window is rewritten only when a Sender is given or Translate(QObject*) runs.
 * A static holder creates the process engine and points Lng at it, and TLang forwards each call to
 * whatever Lng holds.
 */
#include "support/Norv.Lang.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/TextFile.h"
#include "base/Norv.Strings.h"

namespace {

// The translated property: "text" to Qt, "Text" in component keys.
constexpr const char* kTextProperty = "text";
// KeyPropName turns "text" into this, so exclusion keys built from kTextKey match the keys
// TranslateProperty records for the same component.
constexpr const char* kTextKey = "Text";
// The blank is part of the separator: "Open := Öffnen" splits, while "Open:= Öffnen" has no
// separator and the line is ignored.
constexpr std::string_view kSeparator = " :=";

// Keys spell property names as the window definitions do, with a capital first letter.
std::string KeyPropName(const QMetaProperty& Prop) {
  std::string name = Prop.name();
  // Only an ASCII lower-case first byte is raised, so "text" becomes "Text" and any other name is
  // kept as it is.
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

std::string NameOf(const QObject* Obj) { return Obj->objectName().toStdString(); }

// One leading and one trailing quotation mark, each on its own: quotes keep outer spaces, and a quote
// inside the text needs no escaping.
std::string Unquote(std::string S) {
  // Example: "\"  Save \"" gives "  Save " and "\"a" gives "a". The trimming before this call
  // removes blanks outside the quotes, so only blanks inside them survive.
  if (!S.empty() && S.front() == '"') S.erase(0, 1);
  if (!S.empty() && S.back() == '"') S.pop_back();
  return S;
}

void ParseLine(std::string_view Raw, TLng::TDictionary& Dict) {
  // Bytes up to 32 are trimmed from both ends first, so blanks before ';' still leave the line a
  // comment.
  const std::string line = strs::TrimControl(Raw);
  if (line.empty() || line[0] == ';') return;
  // Only the first separator counts, so a translation may contain one.
  const int sep = TStr::Pos(kSeparator, line);
  // Pos returns 0 when " :=" is absent, so such a line adds nothing.
  if (sep == 0) return;
  std::string source = Unquote(strs::TrimControl(TStr::Copy(line, TStr::FirstIndex(), sep - 1)));
  if (source.empty()) return;
  // For "Open := Öffnen", Pos gives 5 (1-based) and the source is the text before it. The
  // translation starts at 1-based 8, just after ":=". For "Open :=" that index is past the end, so
  // Copy returns an empty translation.
  const int rest = sep + static_cast<int>(kSeparator.size());
  // Assignment rather than insert, so a later line with the same source overwrites the earlier
  // one.
  Dict[std::move(source)] = Unquote(strs::TrimControl(TStr::Copy(line, rest, static_cast<int>(line.size()))));
}

}  // namespace

// Lines end with LF, CR LF or a lone CR; the empty lines this yields are skipped like any other.
void ParseLangText(std::string_view Text, TLng::TDictionary& Dict) {
  size_t start = 0;
  // The <= lets the text after the last line break be parsed. For example, "a\r\nb" yields "a", an
  // empty line between CR and LF, and then "b".
  while (start <= Text.size()) {
    size_t end = Text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = Text.size();
    ParseLine(Text.substr(start, end - start), Dict);
    start = end + 1;
  }
}


TObjText::TObjText(QObject* AObj, std::string AKey, std::string AValue)
    : Obj(AObj), Key(std::move(AKey)), Value(std::move(AValue)) {}

TLng::TLng() = default;

// The index returned is the new entry's position. FLangs and FTransl grow together, so one index
// reaches both the name and the dictionary. A name registered twice adds a second entry that
// LangIndex never returns, because it stops at the first match.
int TLng::AddLang(const std::string& LangName, const std::string& FileName) {
  const std::filesystem::path path(FileName);
  std::error_code ec;
  std::optional<platform::Bytes> raw;
  // The error_code overload keeps a filesystem error from throwing. A missing or non-regular path
  // leaves raw empty and ends in the runtime_error below, before anything is registered.
  if (std::filesystem::is_regular_file(path, ec)) raw = platform::ReadFileBytes(path);
  if (!raw) throw std::runtime_error("Translation file \"" + FileName + "\" doesn't exists.");
  TDictionary dict;
  ParseLangText(platform::DecodeText(*raw).text, dict);
  FLangs.push_back(LangName);
  FTransl.push_back(std::move(dict));
  return static_cast<int>(FLangs.size()) - 1;
}

int TLng::Count() const { return static_cast<int>(FLangs.size()); }

std::string TLng::LangName(int Index) const { return FLangs.at(static_cast<size_t>(Index)); }

const TLng::TDictionary& TLng::Translations(int Index) const {
  return FTransl.at(static_cast<size_t>(Index));
}

int TLng::LangIndex(const std::string& LangName) const {
  // The default name is checked first and case-insensitively, so it selects -1 even if a file was
  // registered under that name.
  if (strs::SameText(LangName, FDefaultLangName)) return -1;
  const auto it = std::find_if(FLangs.begin(), FLangs.end(),
                               [&](const std::string& name) { return strs::SameText(name, LangName); });
  return it == FLangs.end() ? -1 : static_cast<int>(it - FLangs.begin());
}

void TLng::SetLang(QObject* Sender, int Index) {
  // The index is stored unchecked. Translate(string) treats any index outside the registered range
  // as no translation.
  FCurrentLang = Index;
  if (Sender) Translate(Sender);
}

void TLng::SetLang(QObject* Sender, const std::string& LangName) { SetLang(Sender, LangIndex(LangName)); }

std::string TLng::Translate(const std::string& Text) const {
  if (Text.empty()) return {};
  // An index that names no language translates nothing, like the default language.
  if (FCurrentLang < 0 || FCurrentLang >= Count()) return Text;
  const TDictionary& dict = FTransl[static_cast<size_t>(FCurrentLang)];
  const auto it = dict.find(Text);
  // An empty translation falls back to the source, so a line ending in ":=" leaves the English
  // text visible.
  return it != dict.end() && !it->second.empty() ? it->second : Text;
}

void TLng::Translate(QObject* Sender) {
  if (!Sender) return;
  // Returning here also skips every child, which is how an excluded component keeps everything
  // below it untranslated.
  if (std::find(FExcluded.begin(), FExcluded.end(), BuildKey(Sender, kTextKey)) != FExcluded.end()) return;
  // The toolkit's own parts ("qt_" names) keep their texts, but what they hold is ours: the
  // rows of a scroll area sit in its "qt_scrollarea_viewport".
  const QMetaObject* meta = Sender->metaObject();
  const int at = meta->indexOfProperty(kTextProperty);
  // A "qt_" name only skips the object's own text; the loop below still visits its children.
  if (at >= 0 && !Sender->objectName().startsWith(QLatin1String("qt_"))) {
    const QMetaProperty prop = meta->property(at);
    if (prop.isReadable() && prop.isWritable()) TranslateProperty(Sender, prop);
  }
  // Guarded copies: writing a text runs the component's code, which may change or delete children.
  std::vector<QPointer<QObject>> children;
  for (QObject* child : Sender->children()) children.emplace_back(child);
  // A child deleted by an earlier sibling's text change has a null QPointer and is skipped.
  for (const QPointer<QObject>& child : children)
    if (child) Translate(child.data());
}

const TObjText* TLng::FindDefTransl(const std::string& Key) const {
  const auto it =
      std::find_if(FDefTransl.begin(), FDefTransl.end(), [&](const TObjText& t) { return t.Key == Key; });
  return it == FDefTransl.end() ? nullptr : &*it;
}

std::string TLng::TranslateToOryg(QObject* aComponent, const QMetaProperty& PropInfo,
                                  const std::string& Text) const {
  const TObjText* remembered = FindDefTransl(BuildKey(aComponent, KeyPropName(PropInfo)));
  return remembered ? remembered->Value : Text;
}

void TLng::TranslateProperty(QObject* Component, const QMetaProperty& Prop) {
  const std::string key = BuildKey(Component, KeyPropName(Prop));
  // Unnamed components share their ancestor's key, so their current text is taken as the source.
  const TObjText* remembered = Component->objectName().isEmpty() ? nullptr : FindDefTransl(key);
  std::string source;
  if (remembered) {
    source = remembered->Value;
  } else {
    source = Prop.read(Component).toString().toStdString();
    // No lookup is made for an unnamed component, so each of its visits appends a new record.
    FDefTransl.emplace_back(Component, key, source);
  }
  // Index -1 goes back to the recorded text through TranslateToOryg. Any other index translates
  // the recorded source rather than the text currently shown, so switching languages does not
  // chain translations for named components.
  const std::string text = FCurrentLang == -1 ? TranslateToOryg(Component, Prop, source) : Translate(source);
  Prop.write(Component, QString::fromStdString(text));
}

void TLng::ExcludeFromTranslation(QObject* Component) {
  std::string key = BuildKey(Component, kTextKey);
  if (std::find(FExcluded.begin(), FExcluded.end(), key) == FExcluded.end())
    FExcluded.push_back(std::move(key));
}

// Example: button "btnOk" on form "MainForm" with "Text" gives "MainForm|btnOk|Text". An unnamed
// label inside panel "pnl" gives "MainForm|pnl|Text", and the form itself gives "MainForm|Text".
std::string TLng::BuildKey(const QObject* Component, const std::string& PropName) {
  if (!Component) return PropName;
  std::string key;
  if (!Component->parent()) {
    key = NameOf(Component);
  } else {
    const QObject* form = Component;
    while (form->parent()) form = form->parent();
    const QObject* named = Component;
    while (named && named->objectName().isEmpty()) named = named->parent();
    key = NameOf(form) + "|" + (named ? NameOf(named) : std::string());
  }
  if (!PropName.empty()) key += "|" + PropName;
  return key;
}

// Constant-initialised, so code running before the engine exists sees none.
TLng* Lng = nullptr;

namespace {

struct TEngineHolder {
  std::unique_ptr<TLng> Engine = std::make_unique<TLng>();
  // Set when this static object is initialised.
  TEngineHolder() { Lng = Engine.get(); }
  ~TEngineHolder() {
    // Lng is cleared only if SetEngine has not replaced it. The body runs before the Engine member
    // is destroyed, so Lng is reset before that engine is freed.
    if (Lng == Engine.get()) Lng = nullptr;
  }
  TEngineHolder(const TEngineHolder&) = delete;
  TEngineHolder& operator=(const TEngineHolder&) = delete;
};

TEngineHolder EngineHolder;

}  // namespace

TLng* TLang::SetEngine(TLng* Engine) {
  // The caller keeps ownership of the engine it passes in, and the static holder still frees the
  // engine it created.
  TLng* previous = Lng;
  Lng = Engine;
  return previous;
}

int TLang::AddLang(const std::string& LangName, const std::string& FileName) {
  return Lng ? Lng->AddLang(LangName, FileName) : -1;
}

// -1 here means there is no engine, while the engine's own Count is 0 when no language is
// registered.
int TLang::Count() { return Lng ? Lng->Count() : -1; }

std::string TLang::LangName(int Index) { return Lng ? Lng->LangName(Index) : std::string(); }

void TLang::SetLang(QObject* Sender, const std::string& LangName) {
  if (Lng) Lng->SetLang(Sender, LangName);
}

void TLang::SetLang(QObject* Sender, int Index) {
  if (Lng) Lng->SetLang(Sender, Index);
}

// Only the current index changes; open windows keep their texts until Translate(QObject*) runs for
// them.
void TLang::SetLang(const std::string& LangName) { SetLang(nullptr, LangName); }

void TLang::SetLang(int Index) { SetLang(nullptr, Index); }

std::string TLang::Translate(const std::string& Text) { return Lng ? Lng->Translate(Text) : Text; }

void TLang::Translate(QObject* Sender) {
  if (Lng) Lng->Translate(Sender);
}

void TLang::ExcludeFromTranslation(QObject* Component) {
  if (Lng) Lng->ExcludeFromTranslation(Component);
}

std::string TLang::DefaultLangName() { return Lng ? Lng->DefaultLangName() : std::string(); }

void TLang::SetDefaultLangName(const std::string& Value) {
  if (Lng) Lng->SetDefaultLangName(Value);
}

std::string TranslateText(const std::string& Text) { return TLang::Translate(Text); }

std::string LanguageOfLocale(const char* ALcAll, const char* ALcMessages, const char* ALang) {
  // The first non-empty variable decides even when it is not German. LC_ALL "en_US.UTF-8" with
  // LANG "de_DE.UTF-8" gives "English", while "de_AT" gives "Deutsch".
  for (const char* locale : {ALcAll, ALcMessages, ALang})
    if (locale && *locale) return std::string(locale).rfind("de", 0) == 0 ? "Deutsch" : "English";
  // All three are null or empty.
  return "English";
}
