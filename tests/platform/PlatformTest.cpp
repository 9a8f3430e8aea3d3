/*
 * Tests the small services of the platform layer: conversion between UTF-8, Windows-1252 and
 * UTF-16, local date and time arithmetic and formatting, atomic file writes and the permissions
 * they give, the checking of e-mail addresses before an SMTP dialogue, and handing work from a
 * worker thread to the main thread. Each test calls the functions directly and compares their
 * results with fixed values. Only the umask test changes process-wide state, and it restores it
 * straight after each write.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <thread>

#include "fakes/TestEnv.h"
#include "platform/CodePage.h"
#include "platform/LocalDateTime.h"
#include "platform/MainThread.h"
#include "platform/SmtpClient.h"
#include "platform/TextFile.h"

using platform::LocalDateTime;
using testenv::Hex;
using testenv::ToHex;

TEST(CodePage, EveryByteSurvivesTheRoundTrip) {
  // All 256 byte values, so every byte, including those with no character assigned, must come back
  // unchanged from the round trip.
  platform::Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(platform::Utf8ToCp1252(platform::Cp1252ToUtf8(all)), all);
  EXPECT_EQ(platform::Cp1252ToUtf8(Hex("80 9F E9")), "\u20AC\u0178\u00E9");
  // Both the unmappable and the malformed input become 3F, a question mark, while U+00FF maps to
  // the single byte FF.
  EXPECT_EQ(ToHex(platform::Utf8ToCp1252("\u4E2D\xFF\u00FF")), "3F 3F FF");  // unmappable, malformed, y-umlaut
  EXPECT_TRUE(platform::FitsCp1252("Caf\u00E9 \u20AC"));
  EXPECT_FALSE(platform::FitsCp1252("\u0141"));
}

TEST(CodePage, Utf16BothWays) {
  const std::string text = "A\u00E9\u20AC\U0001F600";
  for (bool be : {false, true}) {
    const auto bytes = platform::Utf8ToUtf16(text, be);
    // A, é and € take one 16-bit unit each and the character outside the basic plane a surrogate
    // pair: (1 + 1 + 1 + 2) × 2 = 10 bytes in either byte order.
    EXPECT_EQ(bytes.size(), 10u);
    EXPECT_EQ(platform::Utf16ToUtf8(bytes.data(), bytes.size(), be), text);
  }
  // Big-endian puts the high byte first.
  EXPECT_EQ(ToHex(platform::Utf8ToUtf16("A", true)), "00 41");
}

TEST(LocalDateTime, PartsArithmeticAndFormat) {
  const auto t = LocalDateTime::FromParts(2024, 2, 29, 23, 59, 58, 7);
  const auto p = t.Parts();
  EXPECT_EQ(p.year, 2024);
  EXPECT_EQ(p.month, 2);
  EXPECT_EQ(p.day, 29);
  EXPECT_EQ(p.msec, 7);
  EXPECT_EQ(t.Format("yyyy-mm-dd hh:nn:ss.zzz"), "2024-02-29 23:59:58.007");
  // Two seconds past 23:59:58 on a leap day runs into 1 March; nn stands for minutes and zzz for
  // milliseconds.
  EXPECT_EQ(t.AddSeconds(2).Format("dd-mm-yyyy hh:nn:ss"), "01-03-2024 00:00:00");
  EXPECT_EQ(t.DateOnly(), LocalDateTime::FromParts(2024, 2, 29));
  // Seconds counts from 1970-01-01 without applying any zone offset: 17897 days × 86400 =
  // 1546300800.
  EXPECT_EQ(LocalDateTime::FromParts(2019, 1, 1).Seconds(), 1546300800);
  // Half a second before the epoch gives -1, so Seconds rounds down rather than toward zero, which
  // would give 0.
  EXPECT_EQ(LocalDateTime::FromParts(1969, 12, 31, 23, 59, 59, 500).Seconds(), -1);
  // A date that does not exist yields the default-constructed value.
  EXPECT_EQ(LocalDateTime::FromParts(2023, 2, 29), LocalDateTime());  // no such day
  EXPECT_LT(LocalDateTime::FromParts(2019, 1, 1), LocalDateTime::FromParts(2019, 1, 1, 0, 0, 0, 1));
  const auto now = LocalDateTime::Now().Parts();
  EXPECT_GE(now.year, 2024);
}

TEST(TextFile, AtomicWriteReplacesTheWholeFile) {
  const auto dir = testenv::MakeTempDir("sealora-atomic");
  const auto file = dir / "users.db";
  // The second write replaces all three bytes of the first with one, rather than overwriting only
  // the start of the file.
  platform::WriteFileAtomic(file, Hex("41 42 43"), false);
  platform::WriteFileAtomic(file, Hex("44"), true);
  EXPECT_EQ(testenv::ReadText(file), "D");
  // A missing parent folder is reported as an exception, not created.
  EXPECT_THROW(platform::WriteFileAtomic(dir / "no" / "x", Hex("41"), true), std::runtime_error);
  // An absent file gives an empty optional rather than an exception.
  EXPECT_FALSE(platform::ReadFileBytes(dir / "absent").has_value());
  // The byte-order mark is stripped from the text and reported through encoding.
  const auto decoded = platform::DecodeText(Hex("EF BB BF 41 C3 A9"));
  EXPECT_EQ(decoded.text, "A\u00E9");
  EXPECT_EQ(decoded.encoding, platform::TextEncoding::Utf8Bom);
  // UTF-16 big-endian output starts with its byte-order mark FE FF.
  EXPECT_EQ(ToHex(platform::EncodeText("A\u00E9", platform::TextEncoding::Utf16BE)), "FE FF 00 41 00 E9");
  std::filesystem::remove_all(dir);
}

TEST(TextFile, NewFilesHonourTheUmask) {
  const auto dir = testenv::MakeTempDir("sealora-umask");
  struct Case {
    mode_t mask;
    bool ownerOnly;
    mode_t mode;
  };
  // Without ownerOnly the mode is 0666 less the umask: 0666 & ~027 = 0640, 0666 & ~002 = 0664;
  // with ownerOnly it is 0600 whatever the umask, even 0.
  const Case cases[] = {{022, false, 0644}, {027, false, 0640}, {077, false, 0600}, {002, false, 0664},
                        {022, true, 0600},  {077, true, 0600},  {0, true, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mask << (c.ownerOnly ? " owner only" : ""));
    const auto file = dir / "reports.csv";
    // The umask is process-wide, so it is restored straight after the write, before any assertion
    // can end the test early.
    const mode_t old = ::umask(c.mask);
    // The same file in every case, so replacing an existing file must still give the new mode.
    platform::WriteFileAtomic(file, Hex("41"), c.ownerOnly);
    ::umask(old);
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
  std::filesystem::remove_all(dir);
}

TEST(Smtp, OnlyEMailAddressesGoIntoTheDialogue) {
  struct Case {
    std::string address;
    bool ok;
  };
  // Accepted: plus tags, apostrophes, a single-label domain, non-ASCII characters and a bracketed
  // IP literal. Refused: anything that could end the address or add text to the dialogue (">", CR
  // LF, a space, control characters), display names, quoted local parts, leading or doubled dots,
  // labels starting with a hyphen or holding an underscore, a second @, a 65-character local part
  // and the empty string.
  const Case cases[] = {
      {"office@example.org", true},
      {"first.last+reports@mail.example.co.uk", true},
      {"o'brien@example.org", true},
      {"officer@localhost", true},
      {"j\u00F6rg@b\u00FCro.example", true},
      {"admin@[192.0.2.1]", true},
      {"office@example.org> NOTIFY=SUCCESS", false},  // a parameter of the mail dialogue
      {"office@example.org\r\nRCPT TO:<x@y.z>", false},
      {"office@example.org\x1B", false},
      {"Office <office@example.org>", false},
      {"office at example.org", false},
      {"office", false},
      {"@example.org", false},
      {"office@", false},
      {".office@example.org", false},
      {"of..fice@example.org", false},
      {"office@example..org", false},
      {"office@-example.org", false},
      {"office@exa_mple.org", false},
      {"\"office\"@example.org", false},
      {"a@b@example.org", false},
      {"office@example.org\xE2\x80\xAE", false},
      {std::string(65, 'a') + "@example.org", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(platform::IsMailAddress(c.address), c.ok);
  }
  // A name before the address is dropped; one with control characters or brackets is no name.
  using List = std::vector<std::string>;
  // Both ";" and "," separate entries, but a comma inside a quoted name does not.
  EXPECT_EQ(platform::ParseAddressList("Safety Office <office@example.org>; lead@example.org, \"Doe, J\" <j@example.org>"),
            (List{"office@example.org", "lead@example.org", "j@example.org"}));
  // With control characters inside, the text is not split at the bracket; the whole string comes
  // back as one entry, which IsMailAddress then refuses as a whole.
  EXPECT_EQ(platform::ParseAddressList("x@example.org\r\nRCPT TO:<y@example.org>"),
            (List{"x@example.org\r\nRCPT TO:<y@example.org>"}));
  EXPECT_EQ(platform::ParseAddressList("a@example.org> <b@example.org>"), (List{"a@example.org> <b@example.org>"}));
  // Refused before any connection is made, with a message naming the address.
  platform::SmtpMessage m;
  // Loopback port 9: the send must fail at validation before any connection is tried, so the error
  // names the address rather than a connection failure.
  m.host = "127.0.0.1";
  m.port = 9;
  m.from = "officer@example.org";
  m.to = {"office@example.org> NOTIFY=SUCCESS"};
  platform::SmtpResult r = platform::SmtpSend(m);
  EXPECT_FALSE(r.sent);
  EXPECT_EQ(r.error, "the recipient is not an e-mail address: office@example.org> NOTIFY=SUCCESS");
  m.to = {"office@example.org"};
  m.from = "officer\r\n@example.org";
  r = platform::SmtpSend(m);
  // The CR and LF appear in the error as \x0D\x0A, so the message stays on one line.
  EXPECT_EQ(r.error, "the SMTP user name, the sender, is not an e-mail address: officer\\x0D\\x0A@example.org");
}

// The worker blocks in RunOnMainAndWait until the main thread runs its task, which here can only
// happen while the main thread waits in WaitFor.
TEST(MainThread, WorkersHandResultsToTheMainThread) {
  ASSERT_TRUE(platform::IsMainThread());
  std::atomic<bool> ranOnMain{false}, posted{false}, done{false};
  std::thread worker([&] {
    EXPECT_FALSE(platform::IsMainThread());
    platform::RunOnMainAndWait([&] { ranOnMain = platform::IsMainThread(); });
    platform::PostToMain([&] { posted = platform::IsMainThread(); });
    done = true;
  });
  // posted is waited for as well, since PostToMain returns before its task has run.
  EXPECT_TRUE(testenv::WaitFor([&] { return done.load() && posted.load(); }));
  worker.join();
  // ranOnMain was set before RunOnMainAndWait returned, so it is already settled once the worker
  // has joined.
  EXPECT_TRUE(ranOnMain);
}
