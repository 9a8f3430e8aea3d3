#pragma once
// Shows the English user interface in other languages. A language file maps English source texts to
// translations. Single messages are translated on request; a window is translated by walking its
// QObject tree and rewriting each component's "text" property. The English text of every component is
// remembered on the first visit, so any later language (English included) starts from it again.
#include <QMetaProperty>
#include <QObject>
#include <QPointer>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The remembered source text of one component property.
class TObjText {
 public:
  TObjText(QObject* AObj, std::string AKey, std::string AValue);

  QPointer<QObject> Obj;  // not owned; becomes null when the component is destroyed
  std::string Key;        // BuildKey of the component and property
  std::string Value;      // the source text
};

class TLng {
 public:
  // English source text -> translation; keys compare exactly.
  using TDictionary = std::unordered_map<std::string, std::string>;

  TLng();
  TLng(const TLng&) = delete;
  TLng& operator=(const TLng&) = delete;

  // Registers a language from a language file and returns its index. Throws std::runtime_error when
  // the file does not exist; nothing is registered then.
  int AddLang(const std::string& LangName, const std::string& FileName);
  int Count() const;
  // Throws std::out_of_range for an index that is not registered.
  std::string LangName(int Index) const;
  const TDictionary& Translations(int Index) const;
  // -1 is the default language (no translation).
  int CurrentLang() const { return FCurrentLang; }

  // Selects a language and, with a Sender, translates its component tree.
  void SetLang(QObject* Sender, int Index);
  // An unknown name, or the default language's name, selects the default language.
  void SetLang(QObject* Sender, const std::string& LangName);

  // The current language's non-empty translation of Text, else Text itself.
  std::string Translate(const std::string& Text) const;
  // Rewrites the "text" property of Sender and of every component below it, skipping excluded ones.
  void Translate(QObject* Sender);
  // The remembered source text of the component's property; Text when none is remembered.
  std::string TranslateToOryg(QObject* aComponent, const QMetaProperty& PropInfo,
                              const std::string& Text) const;
  // Keeps the component's text, and the components below it, untranslated (user data).
  void ExcludeFromTranslation(QObject* Component);

  const std::string& DefaultLangName() const { return FDefaultLangName; }
  void SetDefaultLangName(const std::string& Value) { FDefaultLangName = Value; }

  // "Form|Component|Property": the form is the top-most ancestor; a component without a name takes its
  // nearest named ancestor's name. A form is keyed by its own name alone, no component by the property
  // name alone; an empty property name adds nothing.
  static std::string BuildKey(const QObject* Component, const std::string& PropName);

 private:
  int LangIndex(const std::string& LangName) const;
  const TObjText* FindDefTransl(const std::string& Key) const;
  void TranslateProperty(QObject* Component, const QMetaProperty& Prop);

  std::vector<std::string> FLangs;
  std::vector<TObjText> FDefTransl;
  std::vector<std::string> FExcluded;
  std::vector<TDictionary> FTransl;  // one per entry of FLangs
  int FCurrentLang = -1;
  std::string FDefaultLangName = "English";
};

// The process-wide engine; created at start-up, freed at exit. TLang works without it.
extern TLng* Lng;

// Class-level access to the process-wide engine. Without one nothing is translated: counts are -1,
// names empty and texts returned unchanged.
// The program's language for a system locale, as LC_ALL, LC_MESSAGES and LANG name it (the first
// that is set wins): "Deutsch" for German ones, else "English".
std::string LanguageOfLocale(const char* ALcAll, const char* ALcMessages, const char* ALang);

class TLang {
 public:
  TLang() = delete;

  // Makes Engine (not owned; may be null) the process-wide engine and returns the previous one.
  static TLng* SetEngine(TLng* Engine);

  static int AddLang(const std::string& LangName, const std::string& FileName);
  static int Count();
  static std::string LangName(int Index);
  static void SetLang(QObject* Sender, const std::string& LangName);
  static void SetLang(QObject* Sender, int Index);
  // Without a component: only later translations change.
  static void SetLang(const std::string& LangName);
  static void SetLang(int Index);
  static std::string Translate(const std::string& Text);
  static void Translate(QObject* Sender);
  static void ExcludeFromTranslation(QObject* Component);
  static std::string DefaultLangName();
  static void SetDefaultLangName(const std::string& Value);
};

// A language file's text (UTF-8) into Dict: one `source := translation` a line, ';' starts a
// comment, a later line of the same source wins.
void ParseLangText(std::string_view Text, TLng::TDictionary& Dict);

// Every literal message passes through here when it is shown.
std::string TranslateText(const std::string& Text);
