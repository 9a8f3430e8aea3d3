/*
 * Tests for the translation engine TLng and the static TLang front end that forwards to whichever
 * engine is installed. They cover the .lng line format and byte order marks, errors for missing
 * files, text translation, choosing a language by name, the keys built for components, and
 * translating a QObject tree from remembered source texts. They also check that every TLang call
 * does nothing without an engine, and how a locale maps to a language name. LangTest puts its own
 * engine in place for each test through SetEngine and puts the earlier one back afterwards.
 */
#include "support/Norv.Lang.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QString>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/TestEnv.h"
#include "platform/CodePage.h"

namespace {

// The smallest component with a translatable text.
class TextHolder : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText)

 public:
  // The engine reads and writes the text property through Qt's property system, which is why it is
  // declared with Q_PROPERTY.
  TextHolder(const char* name, const QString& initial, QObject* parent = nullptr)
      : QObject(parent), text_(initial) {
    setObjectName(QString::fromUtf8(name));
  }
  QString text() const { return text_; }
  void setText(const QString& value) { text_ = value; }

 private:
  QString text_;
};

// A text the engine can read but not write, so it must leave it alone.
class ReadOnlyText : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text)

 public:
  // The property has no WRITE accessor, so setting it through the property system cannot change
  // text_.
  ReadOnlyText(const char* name, const QString& initial, QObject* parent) : QObject(parent), text_(initial) {
    setObjectName(QString::fromUtf8(name));
  }
  QString text() const { return text_; }

 private:
  QString text_;
};

// Copies the bytes unchanged, so a test can write any encoding without it being converted.
platform::Bytes Raw(const std::string& s) { return platform::Bytes(s.begin(), s.end()); }

// Takes prefix by value so it can append body to that copy and return it. It is used to put a byte
// order mark before a file body.
platform::Bytes WithPrefix(platform::Bytes prefix, const platform::Bytes& body) {
  prefix.insert(prefix.end(), body.begin(), body.end());
  return prefix;
}

// Every test runs on its own engine, so nothing leaks into the process-wide one.
class LangTest : public ::testing::Test {
 protected:
  // SetEngine returns the engine it replaces, which TearDown puts back.
  void SetUp() override {
    dir_ = testenv::MakeTempDir("sealora-lang");
    previous_ = TLang::SetEngine(&engine_);
  }
  // The earlier engine is put back before engine_ is destroyed, so TLang never points at a
  // destroyed engine. The error_code overload keeps a failed cleanup from throwing.
  void TearDown() override {
    TLang::SetEngine(previous_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes name.lng in the test folder and returns its path for AddLang.
  std::string WriteLang(const std::string& name, const platform::Bytes& content) {
    const std::filesystem::path path = dir_ / (name + ".lng");
    testenv::WriteBytes(path, content);
    return path.string();
  }
  // Writes the string's bytes as they are, with no byte order mark.
  std::string WriteLang(const std::string& name, const std::string& content) {
    return WriteLang(name, Raw(content));
  }

  std::filesystem::path dir_;
  TLng engine_;
  TLng* previous_ = nullptr;
};

// The separator is := with whitespace before it, so Users:= and Users : = are not entries. A line
// splits at the first separator and each side is trimmed. One leading and one trailing quote are
// removed independently, so "Say "hi" := ... keeps the key Say "hi. Lines that start with ; after
// trimming are comments. An empty source is dropped, and a later duplicate key replaces the
// earlier one.
TEST_F(LangTest, ParsesLanguageFileLines) {
  struct Case {
    const char* what;
    std::string file;
    TLng::TDictionary expected;
  };
  const std::vector<Case> cases = {
      {"plain", "Users := Benutzer", {{"Users", "Benutzer"}}},
      {"quoted", "\"Users\" := \"Benutzer\"", {{"Users", "Benutzer"}}},
      {"quotes keep spaces", "\"  Users  \" := \"  Benutzer  \"", {{"  Users  ", "  Benutzer  "}}},
      {"line and parts trimmed", "\t  Users   :=   Benutzer \t ", {{"Users", "Benutzer"}}},
      {"two separators", "Users := Benutzer := Anwender", {{"Users", "Benutzer := Anwender"}}},
      {"comment", "; Users := Benutzer", {}},
      {"indented comment", "   ;Users := Benutzer", {}},
      {"no space before colon", "Users:= Benutzer", {}},
      {"broken separator", "Users : = Benutzer", {}},
      {"no separator", "Users", {}},
      {"empty source", "\"\" := Leer", {}},
      {"empty translation kept", "Users :=", {{"Users", ""}}},
      {"later entry wins", "Users := Benutzer\nUsers := Anwender", {{"Users", "Anwender"}}},
      {"keys keep letter case", "users := klein\nUsers := Gross", {{"users", "klein"}, {"Users", "Gross"}}},
      {"quotes stripped independently", "Say \"hi\" := \"Sag \"hallo\"", {{"Say \"hi", "Sag \"hallo"}}},
      {"inner quotes need no escape",
       "\"Say \"hi\"\" := \"Sag \"hallo\"\"",
       {{"Say \"hi\"", "Sag \"hallo\""}}},
      {"line ends LF, CR LF and CR",
       "One := Eins\r\nTwo := Zwei\rThree := Drei\n\n",
       {{"One", "Eins"}, {"Two", "Zwei"}, {"Three", "Drei"}}},
  };
  // Each AddLang appends to the same engine, so the returned index equals the loop counter.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const int index =
        engine_.AddLang("L" + std::to_string(i), WriteLang("case" + std::to_string(i), cases[i].file));
    EXPECT_EQ(index, static_cast<int>(i));
    EXPECT_EQ(engine_.Translations(index), cases[i].expected);
  }
}

// EF BB BF means UTF-8, FF FE means UTF-16 LE and FE FF means UTF-16 BE. Without a mark the file
// is read as Windows-1252 and stored as UTF-8. So E9 becomes C3 A9 and 80 becomes E2 82 AC, while
// the UTF-8 pair C3 BC is read as two characters and turns into C3 83 C2 BC.
TEST_F(LangTest, ByteOrderMarkSelectsEncoding) {
  const std::string text = "Menu := Men\xC3\xBC\r\nCaf\xC3\xA9 := Kaffee";  // UTF-8
  const TLng::TDictionary decoded = {{"Menu", "Men\xC3\xBC"}, {"Caf\xC3\xA9", "Kaffee"}};
  struct Case {
    const char* what;
    platform::Bytes file;
    TLng::TDictionary expected;
  };
  const std::vector<Case> cases = {
      {"UTF-8", WithPrefix({0xEF, 0xBB, 0xBF}, Raw(text)), decoded},
      {"UTF-16 LE", WithPrefix({0xFF, 0xFE}, platform::Utf8ToUtf16(text, false)), decoded},
      {"UTF-16 BE", WithPrefix({0xFE, 0xFF}, platform::Utf8ToUtf16(text, true)), decoded},
      {"Windows-1252",
       Raw("Caf\xE9 := Kaffee\r\nPrice := 5 \x80"),
       {{"Caf\xC3\xA9", "Kaffee"}, {"Price", "5 \xE2\x82\xAC"}}},
      {"UTF-8 without mark is Windows-1252", Raw("Menu := Men\xC3\xBC"), {{"Menu", "Men\xC3\x83\xC2\xBC"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int index = engine_.AddLang(c.what, WriteLang(c.what, c.file));
    EXPECT_EQ(engine_.Translations(index), c.expected);
  }
}

// A missing file and a folder both throw the same runtime_error naming the path, and neither adds
// a language, so Count stays 0.
TEST_F(LangTest, MissingFileIsAnErrorAndRegistersNothing) {
  const std::string missing = (dir_ / "Deutsch.lng").string();
  for (const std::string& file : {missing, dir_.string()}) {
    try {
      engine_.AddLang("Deutsch", file);
      ADD_FAILURE() << "no error for " << file;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Translation file \"" + file + "\" doesn't exists.");
    }
  }
  EXPECT_EQ(engine_.Count(), 0);
}

// Language -1 is the default language and returns every text unchanged. In German, an unknown key,
// a key with different letter case, or an empty translation (quoted or blank) falls back to the
// source text. TranslateText and TLang::Translate must agree.
TEST_F(LangTest, TranslatesTexts) {
  ASSERT_EQ(TLang::AddLang("German", WriteLang("German", "Users := Benutzer\nEmpty := \"\"\nBlank :=\n")), 0);
  struct Case {
    std::string text, german;
  };
  const std::vector<Case> cases = {{"", ""}, {"Users", "Benutzer"}, {"users", "users"},
                                   {"Missing", "Missing"}, {"Empty", "Empty"}, {"Blank", "Blank"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TLang::SetLang(-1);
    EXPECT_EQ(TranslateText(c.text), c.text);
    TLang::SetLang("German");
    EXPECT_EQ(TranslateText(c.text), c.german);
    EXPECT_EQ(TLang::Translate(c.text), c.german);
  }
}

// AddLang accepts names that differ only in letter case and returns indices in the order they were
// added.
TEST_F(LangTest, SelectsLanguageByName) {
  EXPECT_EQ(TLang::AddLang("German", WriteLang("a", "Users := Benutzer")), 0);
  EXPECT_EQ(TLang::AddLang("French", WriteLang("b", "Users := Utilisateurs")), 1);
  EXPECT_EQ(TLang::AddLang("german", WriteLang("c", "Users := Anwender")), 2);
  EXPECT_EQ(TLang::Count(), 3);
  EXPECT_EQ(TLang::LangName(2), "german");
  EXPECT_EQ(TLang::DefaultLangName(), "English");

  struct Case {
    const char* name;
    int index;
  };
  const std::vector<Case> cases = {{"German", 0},   {"GERMAN", 0},   {"german", 0}, {"french", 1},
                                   {"English", -1}, {"english", -1}, {"Klingon", -1}, {"", -1}};
  // Name lookup ignores case and takes the first match, so german selects 0, not 2. The default
  // language's name, an unknown name and the empty name all select -1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Another language is selected first so that each case starts from a language it must change.
    TLang::SetLang(c.index == 0 ? 1 : 0);
    TLang::SetLang(c.name);
    EXPECT_EQ(engine_.CurrentLang(), c.index);
  }
  TLang::SetLang("german");
  EXPECT_EQ(TranslateText("Users"), "Benutzer");

  // After renaming, the default name matches in any letter case and selects -1.
  TLang::SetDefaultLangName("Deutsch");
  TLang::SetLang("DEUTSCH");
  EXPECT_EQ(engine_.CurrentLang(), -1);
}

// A key joins the form's name, the nearest named component up to the form, and the property, with
// | between them. A component without a name borrows the nearest named ancestor, so unnamedInPanel
// gets pnlSettings and unnamedDeeper gets frmMain. The form itself has no middle part, a null
// component gives only the property, and an empty property adds no trailing separator. A nameless
// root gives an empty first part.
TEST_F(LangTest, BuildsComponentKeys) {
  QObject form;
  form.setObjectName("frmMain");
  QObject panel(&form), edit(&panel), unnamedInPanel(&panel), unnamed(&form), unnamedDeeper(&unnamed);
  panel.setObjectName("pnlSettings");
  edit.setObjectName("edtCloudAddress");
  QObject namelessForm, childOfNameless(&namelessForm), unnamedOfNameless(&namelessForm);
  childOfNameless.setObjectName("lblTitle");

  struct Case {
    const QObject* component;
    const char* prop;
    const char* key;
  };
  const std::vector<Case> cases = {
      {nullptr, "Text", "Text"},
      {nullptr, "", ""},
      {&form, "Text", "frmMain|Text"},
      {&form, "", "frmMain"},
      {&panel, "Text", "frmMain|pnlSettings|Text"},
      {&edit, "Text", "frmMain|edtCloudAddress|Text"},
      {&edit, "", "frmMain|edtCloudAddress"},
      {&unnamedInPanel, "Text", "frmMain|pnlSettings|Text"},
      {&unnamedDeeper, "Text", "frmMain|frmMain|Text"},
      {&childOfNameless, "Text", "|lblTitle|Text"},
      {&unnamedOfNameless, "Text", "||Text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(TLng::BuildKey(c.component, c.prop), c.key);
  }
}

// On the first translation the engine remembers each named component's text as its source. Later
// languages translate from that source, not from the text shown, which is why the WRONG entries
// keyed by German texts are never used. Excluded components and everything under them keep their
// text, as do components named qt_internal and read-only properties, but a child of qt_internal is
// still translated.
TEST_F(LangTest, TranslatesComponentTreeFromRememberedSourceTexts) {
  TLang::AddLang("German", WriteLang("German",
                                     "Main window := Hauptfenster\nUsers := Benutzer\n"
                                     "Address := Anschrift\nOpen := Offen\n"));
  // The German entries would only be used if French were translated from the German texts.
  TLang::AddLang("French", WriteLang("French",
                                     "Main window := Fenetre principale\nUsers := Utilisateurs\n"
                                     "Address := Adresse\nOpen := Ouvrir\n"
                                     "Hauptfenster := WRONG\nBenutzer := WRONG\nAnschrift := WRONG\n"));

  auto form = std::make_unique<TextHolder>("frmMain", "Main window");
  // Every child is owned through its Qt parent, so destroying form deletes them all.
  auto* users = new TextHolder("lblUsers", "Users", form.get());
  auto* panel = new QObject(form.get());  // no text of its own; its children are still visited
  panel->setObjectName("pnlSettings");
  auto* address = new TextHolder("edtAddress", "Users", panel);  // user data: excluded
  auto* inner = new TextHolder("lblInner", "Users", address);    // skipped with its excluded owner
  auto* caption = new TextHolder("lblAddress", "Address", panel);
  auto* internal = new TextHolder("qt_internal", "Users", form.get());  // the toolkit's own text stays
  auto* held = new TextHolder("lblHeld", "Address", internal);         // ours inside it is translated
  auto* readOnly = new ReadOnlyText("lblReadOnly", "Users", form.get());
  auto* unnamed = new TextHolder("", "Open", form.get());
  TLang::ExcludeFromTranslation(address);
  // Excluding the same component twice must act exactly like excluding it once.
  TLang::ExcludeFromTranslation(address);

  // The order here matches the texts listed in each step.
  const std::vector<QObject*> objects = {form.get(), users,    address,  inner, caption,
                                         internal,   readOnly, unnamed,  held};
  struct Step {
    const char* lang;
    std::vector<const char*> texts;  // in the order of objects
  };
  const std::vector<Step> steps = {
      {"German", {"Hauptfenster", "Benutzer", "Users", "Users", "Anschrift", "Users", "Users", "Offen", "Anschrift"}},
      // A component without a name has no remembered text: its current German text is the source.
      {"French",
       {"Fenetre principale", "Utilisateurs", "Users", "Users", "Adresse", "Users", "Users", "Offen", "Adresse"}},
      {"english", {"Main window", "Users", "Users", "Users", "Address", "Users", "Users", "Open", "Address"}},
      {"French",
       {"Fenetre principale", "Utilisateurs", "Users", "Users", "Adresse", "Users", "Users", "Ouvrir", "Adresse"}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + steps[i].lang);
    // Text set by code is replaced from the remembered source text on a language change.
    if (i > 0) users->setText("3 users");
    // Selects the language and translates the whole tree under form. In the last step the unnamed
    // component's text is Open again, so French gives Ouvrir.
    TLang::SetLang(form.get(), steps[i].lang);
    for (size_t j = 0; j < objects.size(); ++j)
      EXPECT_EQ(objects[j]->property("text").toString().toStdString(), steps[i].texts[j])
          << objects[j]->objectName().toStdString();
  }
}

// With no engine installed, every TLang call does nothing. AddLang and Count return -1, names are
// empty, texts come back unchanged, and form keeps its text. SetEngine then returns nullptr as the
// earlier engine, and engine_ shows that nothing reached it.
TEST_F(LangTest, ClassMethodsWorkWithoutEngine) {
  // The process-wide engine exists from start-up.
  ASSERT_NE(previous_, nullptr);
  EXPECT_EQ(previous_->DefaultLangName(), "English");

  TLang::SetEngine(nullptr);
  TextHolder form("frmMain", "Users");
  EXPECT_EQ(TLang::AddLang("German", WriteLang("German", "Users := Benutzer")), -1);
  EXPECT_EQ(TLang::Count(), -1);
  EXPECT_EQ(TLang::LangName(0), "");
  EXPECT_EQ(TLang::DefaultLangName(), "");
  TLang::SetDefaultLangName("German");
  TLang::SetLang("German");
  TLang::SetLang(0);
  TLang::SetLang(&form, "German");
  TLang::SetLang(&form, 0);
  TLang::ExcludeFromTranslation(&form);
  TLang::Translate(&form);
  EXPECT_EQ(form.text(), "Users");
  EXPECT_EQ(TLang::Translate("Users"), "Users");
  EXPECT_EQ(TranslateText("Users"), "Users");
  EXPECT_EQ(TLang::SetEngine(&engine_), nullptr);
  EXPECT_EQ(engine_.Count(), 0);
}

}  // namespace

#include "NorvLangTest.moc"

// The first argument that is set decides, in the order all, messages, lang, and a de locale gives
// Deutsch while anything else gives English. So C in all wins over a German lang, de_CH in
// messages wins over fr_FR in lang, and no locale at all gives English.
TEST(LanguageOfLocale, TheFirstLocaleSetNamesTheLanguage) {
  struct Case {
    const char *all, *messages, *lang, *language;
  };
  for (const Case c : {Case{nullptr, nullptr, "de_DE.UTF-8", "Deutsch"}, Case{nullptr, nullptr, "de_AT", "Deutsch"},
                       Case{nullptr, nullptr, "en_GB.UTF-8", "English"}, Case{nullptr, nullptr, nullptr, "English"},
                       Case{"", "", "", "English"}, Case{"C", nullptr, "de_DE.UTF-8", "English"},
                       Case{nullptr, "de_CH.UTF-8", "fr_FR.UTF-8", "Deutsch"}, Case{nullptr, nullptr, "fr_FR", "English"}})
    EXPECT_EQ(LanguageOfLocale(c.all, c.messages, c.lang), c.language)
        << (c.all ? c.all : "-") << " " << (c.messages ? c.messages : "-") << " " << (c.lang ? c.lang : "-");
}
