// The process's console: standard streams, environment, reading a secret
// without echo, and the interrupt (Ctrl+C, and a termination request).
//
// Everything the program does with the terminal goes through this interface,
// so that another platform's console can be added beside the POSIX one and
// tests can script a fake. Console writes are raw byte writes; serialising
// them is the caller's business (App's output lock).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvek::cli {

enum class Stream { kIn, kOut, kErr };

class Console {
 public:
  virtual ~Console() = default;

  // Whether the stream is a console (on POSIX: a terminal).
  virtual bool IsTerminal(Stream s) = 0;

  // The width in columns of the terminal behind standard error; 0 when it
  // is not known.
  virtual int Columns() { return 0; }

  // Reads up to n bytes of standard input: the count read, 0 at the end of
  // input. Fails on a read error, and at once (also while blocked) after an
  // interrupt, so that nothing waits for input while the program winds down.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;

  // Writes all of `bytes` to standard output or standard error. Failures are
  // ignored (a closed pipe must not end the program).
  virtual void Write(Stream s, std::string_view bytes) = 0;

  // Writes the prompt to standard error, reads one line from standard input
  // with the terminal's echo and line editing off, restores the terminal and
  // writes one line break to standard error (also when the read fails).
  // Enter ends the line (not included); Backspace removes the last byte; the
  // end of input ends the line too, but fails when nothing was typed. Fails
  // at once after an interrupt. Takes no lock.
  virtual Result<std::string> ReadSecret(std::string_view prompt) = 0;

  // The variable's value; an unset variable reads as empty text.
  virtual std::string Getenv(const std::string& name) = 0;

  // Binds the interrupt: `first` runs once, on a thread of the console's
  // own, at the first interrupt; later interrupts are absorbed without effect
  // until ReleaseInterrupt, which restores the default handling. At most one
  // binding at a time.
  virtual void BindInterrupt(std::function<void()> first) = 0;
  virtual void ReleaseInterrupt() = 0;

  // The console of this process.
  static std::unique_ptr<Console> Default();
  // The program's arguments after its name, in UTF-8 (on Windows taken
  // from the system's UTF-16 command line rather than from argv).
  static std::vector<std::string> Arguments(int argc, char** argv);
};

}  // namespace tolvek::cli
