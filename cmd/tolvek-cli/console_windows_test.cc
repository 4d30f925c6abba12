// The Windows console over files and pipes: what a script sees. A real
// console (echo off, Ctrl+C) needs an interactive session; the text and line
// editing behind it are tested in console_text_test.cc.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "cmd/tolvek-cli/console.h"

namespace tolvek::cli {
namespace {

// Puts one end of a fresh pipe in place of a standard handle for the test.
class StdPipe {
 public:
  StdPipe(DWORD which, bool reading) : which_(which), saved_(GetStdHandle(which)) {
    CreatePipe(&read_, &write_, nullptr, 1 << 16);
    SetStdHandle(which, reading ? read_ : write_);
  }
  ~StdPipe() {
    SetStdHandle(which_, saved_);
    if (read_) CloseHandle(read_);
    if (write_) CloseHandle(write_);
  }
  void put(const std::string& s) {
    DWORD n;
    WriteFile(write_, s.data(), DWORD(s.size()), &n, nullptr);
  }
  void closeWriter() {
    CloseHandle(write_);
    write_ = nullptr;
  }
  std::string take() {
    DWORD avail = 0;
    PeekNamedPipe(read_, nullptr, 0, nullptr, &avail, nullptr);
    std::string s(avail, '\0');
    DWORD n = 0;
    if (avail) ReadFile(read_, s.data(), avail, &n, nullptr);
    s.resize(n);
    return s;
  }

 private:
  DWORD which_;
  HANDLE saved_;
  HANDLE read_ = nullptr, write_ = nullptr;
};

TEST(WindowsConsoleTest, PipesCarryUtf8Bytes) {
  StdPipe out(STD_OUTPUT_HANDLE, false);
  auto c = Console::Default();
  EXPECT_FALSE(c->IsTerminal(Stream::kOut));
  // A character split across two writes arrives whole and unchanged.
  c->Write(Stream::kOut, "r\xC3");
  c->Write(Stream::kOut, "\xA9sum\xC3\xA9 \xE6\x97\xA5\n");
  EXPECT_EQ(out.take(), "r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\n");
}

TEST(WindowsConsoleTest, SecretFromAPipe) {
  struct {
    const char* in;
    bool ok;
    const char* want;
  } cases[] = {
      {"hunter2\r\nrest", true, "hunter2"},
      {"p\xC3\xA4ss\n", true, "p\xC3\xA4ss"},
      {"no line end", true, "no line end"},
      {"", false, ""},
  };
  for (const auto& t : cases) {
    StdPipe in(STD_INPUT_HANDLE, true);
    StdPipe err(STD_ERROR_HANDLE, false);
    in.put(t.in);
    in.closeWriter();
    auto c = Console::Default();
    EXPECT_FALSE(c->IsTerminal(Stream::kIn));
    auto got = c->ReadSecret("Password: ");
    ASSERT_EQ(bool(got), t.ok) << t.in;
    if (t.ok) {
      EXPECT_EQ(*got, t.want);
    }
    EXPECT_EQ(err.take(), "Password: \n") << t.in;
  }
}

TEST(WindowsConsoleTest, EnvironmentAndArgumentsAreUtf8) {
  SetEnvironmentVariableW(L"TOLVEK_TEST_NAME", L"\u00E6ble \u65E5");
  auto c = Console::Default();
  EXPECT_EQ(c->Getenv("TOLVEK_TEST_NAME"), "\xC3\xA6" "ble \xE6\x97\xA5");
  EXPECT_EQ(c->Getenv("TOLVEK_TEST_UNSET_VARIABLE"), "");
  SetEnvironmentVariableW(L"TOLVEK_TEST_NAME", nullptr);
  // The arguments come from the system's command line, not from argv:
  // this test program's own, which ctest gives in ASCII.
  auto args = Console::Arguments(0, nullptr);
  ASSERT_EQ(args.size(), size_t(__argc - 1));
  for (size_t i = 0; i < args.size(); i++) EXPECT_EQ(args[i], __argv[i + 1]);
}

}  // namespace
}  // namespace tolvek::cli
