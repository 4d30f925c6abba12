// A scripted console for the unit tests: standard input from a string,
// standard output and error into strings, chosen terminal flags and
// environment, typed secrets from a list, and an interrupt on demand; and
// the checks that the commands' tests share.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/tolvek-cli/app.h"
#include "cmd/tolvek-cli/console.h"

namespace tolvek::cli {

class FakeConsole final : public Console {
 public:
  // Terminal flags of the three streams.
  bool inTerminal = false, outTerminal = false, errTerminal = false;
  // What standard input holds; Read hands it out in pieces of at most
  // `chunk` bytes, then reports the end of input.
  std::string input;
  size_t chunk = 4096;
  // The terminal's width; 0 for unknown.
  int columns = 0;
  std::map<std::string, std::string> env;
  // Answers to ReadSecret, in order; a secret of "\x04" stands for the end
  // of input with nothing typed. With none left ReadSecret fails.
  std::deque<std::string> secrets;
  // The prompts ReadSecret was given, in order.
  std::vector<std::string> prompts;

  std::string out() {
    std::lock_guard<std::mutex> lk(mu_);
    return out_;
  }
  std::string err() {
    std::lock_guard<std::mutex> lk(mu_);
    return err_;
  }

  // Delivers an interrupt as the real console would.
  void Interrupt() {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> lk(mu_);
      interrupted_ = true;
      if (fired_ || !bound_) return;
      fired_ = true;
      f = first_;
    }
    if (f) f();
  }
  bool bound() {
    std::lock_guard<std::mutex> lk(mu_);
    return bound_;
  }

  bool IsTerminal(Stream s) override {
    switch (s) {
      case Stream::kIn:
        return inTerminal;
      case Stream::kOut:
        return outTerminal;
      case Stream::kErr:
        return errTerminal;
    }
    return false;
  }

  int Columns() override { return columns; }

  Result<size_t> Read(char* buf, size_t n) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (interrupted_) return Error::New("interrupted");
    size_t k = std::min({n, chunk, input.size() - pos_});
    input.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

  void Write(Stream s, std::string_view bytes) override {
    std::lock_guard<std::mutex> lk(mu_);
    (s == Stream::kOut ? out_ : err_).append(bytes);
  }

  Result<std::string> ReadSecret(std::string_view prompt) override {
    std::lock_guard<std::mutex> lk(mu_);
    prompts.emplace_back(prompt);
    err_.append(prompt);
    err_ += '\n';
    if (interrupted_) return Error::New("interrupted");
    if (secrets.empty() || secrets.front() == "\x04") {
      if (!secrets.empty()) secrets.pop_front();
      return Error::New("end of input");
    }
    std::string s = secrets.front();
    secrets.pop_front();
    return s;
  }

  std::string Getenv(const std::string& name) override {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  }

  void BindInterrupt(std::function<void()> first) override {
    std::lock_guard<std::mutex> lk(mu_);
    bound_ = true;
    first_ = std::move(first);
  }
  void ReleaseInterrupt() override {
    std::lock_guard<std::mutex> lk(mu_);
    bound_ = false;
    first_ = nullptr;
  }

 private:
  std::mutex mu_;
  size_t pos_ = 0;
  std::string out_, err_;
  bool bound_ = false, fired_ = false, interrupted_ = false;
  std::function<void()> first_;
};

// Each command line prints `help` on standard output and nothing else, and
// exits with 0.
inline void ExpectHelp(std::initializer_list<Args> commandLines, const std::string& help) {
  for (const Args& args : commandLines) {
    FakeConsole console;
    App app(console);
    EXPECT_EQ(app.run(Context::Background(), args), 0) << args.front();
    EXPECT_EQ(console.out(), help) << args.front();
    EXPECT_EQ(console.err(), "") << args.front();
  }
}

// A command's checks of its command line (case `row`): with `usage` set,
// err is that usage error; with it null, err is a failure that is not one,
// because the command got past its checks.
inline void ExpectUsage(const Error& err, const char* usage, const std::string& row) {
  ASSERT_FALSE(err.ok()) << row;
  if (usage) {
    ASSERT_TRUE(err.As<UsageError>()) << row << ": " << err.Message();
    EXPECT_EQ(err.As<UsageError>()->msg, usage) << row;
  } else {
    EXPECT_FALSE(err.As<UsageError>()) << row << ": " << err.Message();
  }
}

}  // namespace tolvek::cli
