// Checks of the Windows platform layer that the end-to-end scenarios cannot reach directly:
// error texts and marks, read-only attributes, long paths, append mode, the registry, UTF-8
// and UTF-16 at the boundary. Run under Wine (or Windows) in a scratch folder given as the
// only argument; prints one "ok"/"FAIL" line per check and exits 1 if any failed.
//
// The lock checks need the helper hold_file.exe beside this program.
#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform.h"
#include "text.h"

namespace {

int failures = 0;

void check(const std::string& name, bool ok, const std::string& detail = {}) {
  std::string line = (ok ? "ok " : "FAIL ") + name + (ok || detail.empty() ? "" : ": " + detail);
  platform::writeStandardOutput(line + "\n");
  if (!ok) ++failures;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return text::toLowerAscii(haystack).find(needle) != std::string::npos;
}

std::string errorText(const Status& s) { return s ? std::string("(success)") : s.error().message(); }

Status writeFile(const std::string& path, const std::string& content, uint32_t mode = 0666) {
  auto f = platform::fileSystem().createTruncate(path, mode);
  if (!f) return fail(f.error());
  auto w = (*f)->write(content.data(), content.size());
  if (!w) return w;
  return (*f)->close();
}

Result<std::string> readFile(const std::string& path) {
  auto f = platform::fileSystem().openRead(path);
  if (!f) return fail(f.error());
  std::string out;
  char buffer[4096];
  for (;;) {
    auto n = (*f)->read(buffer, sizeof buffer);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

// Starts hold_file.exe on `path` with share mode 0 for `ms` milliseconds and waits until it
// has the file open (it prints a line then).
HANDLE holdFile(const std::string& helper, const std::string& path, int ms) {
  std::string line = platform::quoteWindowsCommandLine({helper, path, std::to_string(ms)});
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd, writeEnd;
  CreatePipe(&readEnd, &writeEnd, &sa, 0);
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  int n = MultiByteToWideChar(CP_UTF8, 0, line.c_str(), -1, nullptr, 0);
  std::wstring wide(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, line.c_str(), -1, wide.data(), n);
  if (!CreateProcessW(nullptr, wide.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    return nullptr;
  CloseHandle(writeEnd);
  char c;
  DWORD got;
  ReadFile(readEnd, &c, 1, &got, nullptr);  // "held\n" once the file is open
  CloseHandle(readEnd);
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = platform::commandLineArguments(argc, argv);
  if (args.size() < 2) {
    platform::writeStandardOutput("usage: platform_probe DIR\n");
    return 2;
  }
  platform::FileSystem& fs = platform::fileSystem();
  const std::string dir = args[1];
  const std::string helper = [] {
    std::string exe = *platform::executablePath();
    return exe.substr(0, exe.find_last_of('\\') + 1) + "hold_file.exe";
  }();

  // UTF-8 names survive the trip through the wide API, both ways.
  {
    std::string name = dir + "\\données 更新 ✓.txt";
    auto w = writeFile(name, "x");
    auto st = fs.stat(name);
    check("utf8 file name", w && st && st->size == 1, errorText(w));
    (void)fs.remove(name);
  }

  // Missing files carry the not-found mark; a missing directory on the path too.
  {
    auto st = fs.stat(dir + "\\missing.bin");
    check("stat missing -> notFound", !st && st.error().hasMark(ErrorMark::notFound));
    auto r = fs.openRead(dir + "\\no-such-dir\\x.bin");
    check("open in missing dir -> notFound", !r && r.error().hasMark(ErrorMark::notFound),
          r ? "" : r.error().message());
    auto rm = fs.remove(dir + "\\missing.bin");
    check("remove missing -> notFound", !rm && rm.error().hasMark(ErrorMark::notFound));
    check("error text names operation and path",
          !st && st.error().message().rfind("stat " + dir + "\\missing.bin: ", 0) == 0,
          st ? "" : st.error().message());
  }

  // Read-only through the attribute: 0444 / 0666, chmod with 0200 clears it.
  {
    std::string path = dir + "\\ro.txt";
    (void)writeFile(path, "old");
    (void)fs.chmod(path, 0444);
    auto st = fs.stat(path);
    check("read-only reports 0444", st && st->mode == 0444);
    auto rm = fs.remove(path);
    check("remove read-only -> access is denied",
          !rm && contains(rm.error().message(), "access is denied"), errorText(rm));
    (void)fs.chmod(path, st ? st->mode | 0200 : 0666);
    auto st2 = fs.stat(path);
    check("chmod 0200 clears read-only", st2 && st2->mode == 0666);
    check("remove after clearing", fs.remove(path).has_value());
    auto created = writeFile(path, "new", 0444);
    auto st3 = fs.stat(path);
    check("created without 0200 is read-only", created && st3 && st3->mode == 0444);
    (void)fs.chmod(path, 0666);
    (void)fs.remove(path);
    auto dirStatus = fs.stat(dir);
    check("directory flag", dirStatus && dirStatus->isDirectory);
  }

  // Rename replaces in one step.
  {
    std::string a = dir + "\\a.txt", b = dir + "\\b.txt";
    (void)writeFile(a, "new");
    (void)writeFile(b, "old");
    auto mv = fs.rename(a, b);
    auto content = readFile(b);
    check("rename replaces", mv && content && *content == "new", errorText(mv));
    (void)fs.remove(b);
  }

  // Append mode adds at the end, with no carriage returns.
  {
    std::string path = dir + "\\log.txt";
    (void)fs.remove(path);
    for (int i = 0; i < 2; ++i) {
      auto f = fs.openAppend(path, 0644);
      if (f) {
        (void)(*f)->write("line\n", 5);
        (void)(*f)->close();
      }
    }
    auto content = readFile(path);
    check("append twice", content && *content == "line\nline\n", content ? *content : "");
    (void)fs.remove(path);
  }

  // Paths longer than MAX_PATH: make, write, stat, rename, read, remove.
  {
    std::string deep = dir;
    for (int i = 0; deep.size() < 300; ++i) {
      deep += "\\deep-directory-level-" + std::to_string(i);
      auto made = fs.makeDirectory(deep, 0755);
      if (!made) {
        check("long path mkdir", false, made.error().message());
        break;
      }
    }
    std::string file = deep + "\\file-with-a-long-name.bin";
    auto w = writeFile(file, "deep");
    auto mv = fs.rename(file, file + ".moved");
    auto content = readFile(file + ".moved");
    auto st = fs.stat(file + ".moved");
    check("long path (" + std::to_string(file.size()) + " chars)",
          w && mv && content && *content == "deep" && st && st->size == 4,
          errorText(w) + " / " + errorText(mv));
    auto rel = fs.absolutePath(deep + "\\..\\x");
    check("absolute path cleans", rel && rel->find("..") == std::string::npos,
          rel ? *rel : rel.error().message());
    check("long path remove", fs.remove(file + ".moved").has_value());
  }

  // A file held with share mode 0 by another process: the sharing-violation text, whatever
  // language the system's own message is in.
  {
    std::string path = dir + "\\held.bin";
    (void)writeFile(path, "held");
    HANDLE holder = holdFile(helper, path, 1500);
    check("helper started", holder != nullptr);
    auto r = fs.openRead(path);
    check("open held -> being used by another process",
          !r && contains(r.error().message(), "being used by another process") &&
              contains(r.error().message(), "cannot access the file"),
          r ? "(success)" : r.error().message());
    auto rm = fs.remove(path);
    check("remove held -> sharing violation",
          !rm && contains(rm.error().message(), "being used by another process"), errorText(rm));
    auto mv = fs.rename(path, dir + "\\held2.bin");
    check("rename held -> sharing violation",
          !mv && contains(mv.error().message(), "being used by another process"), errorText(mv));
    if (holder != nullptr) {
      WaitForSingleObject(holder, 10000);
      CloseHandle(holder);
    }
    check("remove after release", fs.remove(path).has_value());
  }

  // The registry: create, read back as text, other types fail, expand strings stay unexpanded.
  {
    std::string keyPath = "Software\\\\ZorvProbe\\\\Values";
    auto key = platform::openCurrentUserKey(keyPath);
    check("registry open (doubled backslashes)", key.has_value(),
          key ? "" : key.error().message());
    if (key) {
      auto missing = (*key)->readText("C:\\nothing.exe");
      check("registry read missing fails", !missing.has_value());
      auto w = (*key)->writeText("C:\\Games\\gEntry.exe", "~ 16BITCOLOR 更新");
      auto r = (*key)->readText("C:\\Games\\gEntry.exe");
      check("registry round trip", w && r && *r == "~ 16BITCOLOR 更新", r ? *r : "");
      HKEY raw;
      RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\ZorvProbe\\Values", 0, KEY_SET_VALUE, &raw);
      DWORD number = 7;
      RegSetValueExW(raw, L"dword", 0, REG_DWORD, reinterpret_cast<BYTE*>(&number), 4);
      const wchar_t expand[] = L"%SystemRoot%\\x";
      RegSetValueExW(raw, L"expand", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(expand),
                     sizeof expand);
      RegCloseKey(raw);
      check("registry DWORD is not text", !(*key)->readText("dword").has_value());
      auto e = (*key)->readText("expand");
      check("registry REG_EXPAND_SZ unexpanded", e && *e == "%SystemRoot%\\x", e ? *e : "");
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\ZorvProbe");
  }

  // SHA-256 through BCrypt, reusable after finish.
  {
    platform::Sha256 sha;
    sha.update("abc", 3);
    auto first = sha.finish();
    sha.update("abc", 3);
    auto second = sha.finish();
    std::string hex = text::hexLower(first.data(), first.size());
    check("sha256 abc",
          hex == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" &&
              first == second,
          hex);
  }

  // Temp directory without its trailing backslash; the executable's own path.
  {
    std::string temp = platform::tempDirectory();
    check("temp dir has no trailing backslash", !temp.empty() && temp.back() != '\\', temp);
    auto exe = platform::executablePath();
    check("executable path", exe && exe->ends_with("platform_probe.exe"), exe ? *exe : "");
    check("absolute path rules",
          platform::isAbsolutePath("C:\\x") && platform::isAbsolutePath("\\\\srv\\share") &&
              !platform::isAbsolutePath("C:x") && !platform::isAbsolutePath("x\\y"));
  }

  // The local time's offset agrees with the C runtime's idea of the time zone.
  {
    auto t = platform::localTimeNow();
    TIME_ZONE_INFORMATION tz;
    GetTimeZoneInformation(&tz);
    check("local time plausible", t.year >= 2024 && t.month >= 1 && t.month <= 12 &&
                                      t.offsetSeconds % 60 == 0 &&
                                      t.offsetSeconds >= -14 * 3600 && t.offsetSeconds <= 14 * 3600,
          std::to_string(t.offsetSeconds));
  }

  // The fault guard's stack trace: module-relative frames, innermost first.
  {
    std::string trace = platform::stackTrace();
    check("stack trace names the module", trace.find("  #0 platform_probe.exe+0x") == 0,
          trace.substr(0, 80));
  }

  // The argument arrived whole through the wide command line (the folder's name holds
  // non-ASCII letters and a blank).
  check("non-ASCII argument", dir.find("ü 更新") != std::string::npos, dir);

  // A console window gets characters, not bytes: with a code page that has neither the check
  // mark nor Chinese, the screen still shows both.
  {
    // AllocConsole points all three standard handles at the new console: keep ours.
    HANDLE previous[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                          GetStdHandle(STD_ERROR_HANDLE)};
    FreeConsole();
    bool made = AllocConsole() != 0;
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
    SetStdHandle(STD_OUTPUT_HANDLE, console);
    SetConsoleOutputCP(437);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(console, &info);
    platform::writeStandardOutput("Update done \u2713 \u66f4\u65b0\n");
    const std::wstring expected = L"Update done \u2713 \u66f4\u65b0";
    wchar_t screen[64] = {};
    DWORD read = 0;
    ReadConsoleOutputCharacterW(console, screen, static_cast<DWORD>(expected.size()),
                                info.dwCursorPosition, &read);
    CloseHandle(console);
    FreeConsole();
    SetStdHandle(STD_INPUT_HANDLE, previous[0]);
    SetStdHandle(STD_OUTPUT_HANDLE, previous[1]);
    SetStdHandle(STD_ERROR_HANDLE, previous[2]);
    std::wstring shown(screen, read);
    check("console shows Unicode characters", made && shown == expected,
          "read " + std::to_string(read) + " characters");
  }

  platform::writeStandardOutput(std::to_string(failures) + " failed\n");
  return failures == 0 ? 0 : 1;
}
