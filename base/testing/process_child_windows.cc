// The child that the process runner's tests start on Windows. It does what
// its arguments say, step by step:
//   out TEXT      TEXT on standard output (flushed)
//   err TEXT      TEXT on standard error
//   bytes N       N bytes ('a' to 'z' over and over) on standard output
//   cat           standard input to standard output, until its end
//   env NAME      the variable's value, or "unset", and a line break
//   cwd           the working folder and a line break
//   sleep MS      waits
//   exit CODE     ends with that code
//   args          each argument after it on a line of its own, in brackets
// The arguments come from the system's own command line, split as the C
// runtime splits it, in UTF-8.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

void put(FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

int main() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return 100;
  for (int i = 1; i < argc; i++) {
    std::string step = utf8(argv[i]);
    std::string arg = i + 1 < argc ? utf8(argv[i + 1]) : "";
    if (step == "out") {
      put(stdout, arg);
      i++;
    } else if (step == "err") {
      put(stderr, arg);
      i++;
    } else if (step == "bytes") {
      std::string s(std::stoul(arg), '\0');
      for (size_t k = 0; k < s.size(); k++) s[k] = char('a' + k % 26);
      put(stdout, s);
      i++;
    } else if (step == "cat") {
      // What each read brings is passed on at once.
      char buf[4096];
      DWORD n = 0;
      while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
        put(stdout, std::string(buf, n));
      }
    } else if (step == "env") {
      const wchar_t* v = i + 1 < argc ? _wgetenv(argv[i + 1]) : nullptr;
      put(stdout, (v ? utf8(v) : "unset") + "\n");
      i++;
    } else if (step == "cwd") {
      wchar_t dir[MAX_PATH * 4];
      GetCurrentDirectoryW(DWORD(std::size(dir)), dir);
      put(stdout, utf8(dir) + "\n");
    } else if (step == "sleep") {
      Sleep(DWORD(std::stoul(arg)));
      i++;
    } else if (step == "exit") {
      return std::atoi(arg.c_str());
    } else if (step == "args") {
      for (int k = i + 1; k < argc; k++) put(stdout, "[" + utf8(argv[k]) + "]\n");
      break;
    } else {
      put(stderr, "unknown step " + step + "\n");
      return 101;
    }
  }
  return 0;
}
