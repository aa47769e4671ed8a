// Windows side of the platform layer. Texts are UTF-8 inside the program and UTF-16 at every
// call into Windows: only the wide-character ("W") functions are used, so paths, console text
// and registry values keep every character whatever the system's code page.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: these need its types.
#include <bcrypt.h>
#include <dbghelp.h>
#include <shellapi.h>

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform.h"
#include "swap_script.h"
#include "text.h"

namespace platform {
namespace {

// ---- UTF-8 <-> UTF-16 -------------------------------------------------------------------------

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* s, size_t length) {
  if (length == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(length), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}
std::string narrow(const std::wstring& s) { return narrow(s.data(), s.size()); }

// ---- Error texts ------------------------------------------------------------------------------

// The messages the classifiers read, as an English Windows words them. Wine ("Sharing
// violation.") and Windows without English resources word them otherwise.
const char* englishPhrase(DWORD code) {
  switch (code) {
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case ERROR_LOCK_VIOLATION:
      return "The process cannot access the file because another process has locked a portion "
             "of the file.";
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_NOT_SAME_DEVICE:
      return "The system cannot move the file to a different disk drive.";
    default:
      return nullptr;
  }
}

// What the classifiers look for in the text of each of those codes.
const char* requiredPhrase(DWORD code) {
  switch (code) {
    case ERROR_SHARING_VIOLATION: return "being used by another process";
    case ERROR_LOCK_VIOLATION: return "cannot access the file";
    case ERROR_ACCESS_DENIED: return "access is denied";
    case ERROR_NOT_SAME_DEVICE: return "different disk drive";
    default: return nullptr;
  }
}

// FormatMessageW's text for `code` in `language`, without its trailing line end; empty if the
// system has none in that language.
std::string formatMessage(DWORD code, DWORD language) {
  wchar_t* buffer = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0,
                           nullptr);
  std::wstring message = (n > 0 && buffer != nullptr) ? std::wstring(buffer, n) : std::wstring();
  if (buffer != nullptr) LocalFree(buffer);
  while (!message.empty() && std::iswspace(message.back())) message.pop_back();
  return narrow(message);
}

// The system's message for `code`: US English first, then the default language. For the
// conditions the classifiers sort by, an English system text that words them otherwise is
// replaced by Windows' English wording, and a text in another language gets it appended.
std::string systemMessage(DWORD code) {
  std::string message = formatMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  bool english = !message.empty();
  if (!english) message = formatMessage(code, 0);

  const char* phrase = requiredPhrase(code);
  if (phrase != nullptr && !text::containsText(text::toLowerAscii(message), phrase)) {
    if (english || message.empty()) {
      message = englishPhrase(code);
    } else {
      message += " (";
      message += englishPhrase(code);
      message += ")";
    }
  }
  if (message.empty()) message = "Windows error " + std::to_string(code) + ".";
  return message;
}

ErrorMark markFor(DWORD code) {
  return (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) ? ErrorMark::notFound
                                                                        : ErrorMark::none;
}

// "<operation> <path>: <system message>", like the POSIX side.
Error systemError(const std::string& operation, const std::string& path, DWORD code) {
  return Error(operation + " " + path + ": " + systemMessage(code), markFor(code));
}
Error lastError(const std::string& operation, const std::string& path) {
  return systemError(operation, path, GetLastError());
}

// ---- Paths ------------------------------------------------------------------------------------

bool startsWith(const std::wstring& s, const wchar_t* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// GetFullPathNameW: resolves a relative path against the working directory, removes "." and
// ".." and turns "/" into "\". Empty on failure.
std::wstring fullPathName(const std::wstring& path) {
  DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  while (size > 0) {
    std::wstring buffer(size, L'\0');
    DWORD n = GetFullPathNameW(path.c_str(), size, buffer.data(), nullptr);
    if (n == 0) break;
    if (n < size) {
      buffer.resize(n);
      return buffer;
    }
    size = n;
  }
  return {};
}

// Drops the "\\?\" prefix that long working directories or module paths may carry.
std::wstring withoutLongPrefix(std::wstring path) {
  if (startsWith(path, L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
  if (startsWith(path, L"\\\\?\\")) return path.substr(4);
  return path;
}

// Below this length every file function takes a plain path (CreateDirectoryW's limit is
// MAX_PATH minus an 8.3 name). Longer paths are passed as "\\?\" paths, which lift the limit
// but skip the system's own clean-up, so they are made full and clean first.
constexpr size_t kPlainPathLimit = MAX_PATH - 12;

std::wstring systemPath(const std::string& path) {
  std::wstring wide = widen(path);
  if (startsWith(wide, L"\\\\?\\") || startsWith(wide, L"\\\\.\\")) return wide;
  std::wstring full = fullPathName(wide);
  if (full.size() < kPlainPathLimit) return wide;
  if (startsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// ---- Files ------------------------------------------------------------------------------------

class WindowsFile final : public File {
 public:
  WindowsFile(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  ~WindowsFile() override { (void)close(); }

  Result<size_t> read(char* buffer, size_t size) override {
    DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(handle_, buffer, want, &got, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return size_t{0};
      return fail(systemError("read", path_, code));
    }
    return static_cast<size_t>(got);
  }

  Status write(const char* data, size_t size) override {
    while (size > 0) {
      DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
      DWORD done = 0;
      if (!WriteFile(handle_, data, want, &done, nullptr)) return fail(lastError("write", path_));
      data += done;
      size -= done;
    }
    return {};
  }

  Status sync() override {
    if (!FlushFileBuffers(handle_)) return fail(lastError("sync", path_));
    return {};
  }

  Status close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return {};
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(handle)) return fail(lastError("close", path_));
    return {};
  }

 private:
  HANDLE handle_;
  std::string path_;
};

// Other processes may read, write, rename and delete a file while this program has it open,
// as on POSIX; only their own share modes can lock this program out.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A created file without the owner-write bit 0200 gets the read-only attribute.
DWORD attributesForMode(uint32_t mode) {
  return (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

Result<FilePtr> openFile(const std::string& path, DWORD access, DWORD disposition,
                         DWORD attributes) {
  HANDLE handle = CreateFileW(systemPath(path).c_str(), access, kShareAll, nullptr, disposition,
                              attributes, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
  return FilePtr(new WindowsFile(handle, path));
}

class WindowsFileSystem final : public FileSystem {
 public:
  // Read-only files report 0444 and others 0666 (directories 0555 and 0777): Windows keeps
  // one read-only attribute, not permission bits.
  Result<FileStatus> stat(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(systemPath(path).c_str(), GetFileExInfoStandard, &data))
      return fail(lastError("stat", path));
    bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool readOnly = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    uint32_t mode = directory ? (readOnly ? 0555 : 0777) : (readOnly ? 0444 : 0666);
    int64_t size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return FileStatus{mode, directory, size};
  }

  // Only the owner-write bit means anything: with it the read-only attribute is cleared,
  // without it the attribute is set.
  Status chmod(const std::string& path, uint32_t mode) override {
    std::wstring wide = systemPath(path);
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail(lastError("chmod", path));
    if ((mode & 0200) != 0) attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    else attributes |= FILE_ATTRIBUTE_READONLY;
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileAttributesW(wide.c_str(), attributes)) return fail(lastError("chmod", path));
    return {};
  }

  Status remove(const std::string& path) override {
    if (!DeleteFileW(systemPath(path).c_str())) return fail(lastError("remove", path));
    return {};
  }

  // No MOVEFILE_COPY_ALLOWED: across volumes this fails with ERROR_NOT_SAME_DEVICE and the
  // caller decides how to copy.
  Status rename(const std::string& from, const std::string& to) override {
    if (!MoveFileExW(systemPath(from).c_str(), systemPath(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING))
      return fail(lastError("rename", from + " " + to));
    return {};
  }

  Result<FilePtr> openRead(const std::string& path) override {
    return openFile(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  }

  Result<FilePtr> createTruncate(const std::string& path, uint32_t mode) override {
    return openFile(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, attributesForMode(mode));
  }

  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end of the file.
  Result<FilePtr> openAppend(const std::string& path, uint32_t mode) override {
    return openFile(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, attributesForMode(mode));
  }

  Status makeDirectory(const std::string& path, uint32_t) override {
    if (!CreateDirectoryW(systemPath(path).c_str(), nullptr))
      return fail(lastError("mkdir", path));
    return {};
  }

  Status touch(const std::string& path) override {
    HANDLE handle = CreateFileW(systemPath(path).c_str(), FILE_WRITE_ATTRIBUTES, kShareAll,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fail(lastError("chtimes", path));
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    bool ok = SetFileTime(handle, nullptr, &now, &now) != 0;
    DWORD code = GetLastError();
    CloseHandle(handle);
    if (!ok) return fail(systemError("chtimes", path, code));
    return {};
  }

  Result<std::string> workingDirectory() override {
    DWORD size = GetCurrentDirectoryW(0, nullptr);
    while (size > 0) {
      std::wstring buffer(size, L'\0');
      DWORD n = GetCurrentDirectoryW(size, buffer.data());
      if (n == 0) break;
      if (n < size) {
        buffer.resize(n);
        return narrow(withoutLongPrefix(buffer));
      }
      size = n;
    }
    return fail(lastError("getwd", "."));
  }

  Result<std::string> absolutePath(const std::string& path) override {
    if (path.empty()) return workingDirectory();
    std::wstring full = fullPathName(widen(path));
    if (full.empty()) return fail(lastError("abs", path));
    return narrow(withoutLongPrefix(full));
  }
};

WindowsFileSystem& windowsFileSystem() {
  static WindowsFileSystem instance;
  return instance;
}

FileSystem* currentFileSystem = nullptr;

// ---- Processes --------------------------------------------------------------------------------

std::wstring systemDirectory() {
  wchar_t buffer[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(buffer, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return L"C:\\Windows\\System32";
  return std::wstring(buffer, n);
}

bool sameVariableName(const std::wstring& entry, const std::wstring& name) {
  if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
  return CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                              static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

// The current environment with `extra` set on top, as a CREATE_UNICODE_ENVIRONMENT block.
std::wstring environmentBlock(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::wstring> entries;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* p = strings; p != nullptr && *p != L'\0'; p += wcslen(p) + 1)
    entries.emplace_back(p);
  if (strings != nullptr) FreeEnvironmentStringsW(strings);

  for (const auto& [name, value] : extra) {
    std::wstring wideName = widen(name);
    std::erase_if(entries, [&](const std::wstring& e) { return sameVariableName(e, wideName); });
    entries.push_back(wideName + L"=" + widen(value));
  }
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// Starts `commandLine` with the null device as its standard streams and no console of its
// own, without waiting. Only the null device's handle is inherited.
Status launch(const std::wstring* application, const std::string& commandLine,
              const std::vector<std::pair<std::string, std::string>>& extra,
              const std::string& what) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                           nullptr);
  if (nul == INVALID_HANDLE_VALUE) return fail(lastError("open", "NUL"));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nul;
  startup.StartupInfo.hStdOutput = nul;
  startup.StartupInfo.hStdError = nul;

  // Restrict inheritance to the null device, so no socket or file of ours leaks into the child.
  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<char> listMemory(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  bool listReady = listSize > 0 && InitializeProcThreadAttributeList(list, 1, 0, &listSize);
  bool haveList = listReady && UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                         &nul, sizeof(nul), nullptr, nullptr);
  if (haveList) {
    startup.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  std::wstring line = widen(commandLine);
  std::wstring environment = environmentBlock(extra);
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessW(application != nullptr ? application->c_str() : nullptr,
                                line.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                                nullptr, &startup.StartupInfo, &process);
  DWORD code = GetLastError();
  if (listReady) DeleteProcThreadAttributeList(list);
  CloseHandle(nul);
  if (!started) return fail(systemError("start", what, code));
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

// ---- Stack traces -----------------------------------------------------------------------------

std::string hex(uintptr_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "0x%llx", static_cast<unsigned long long>(value));
  return buffer;
}

std::string demangle(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && readable != nullptr) ? readable : name;
  std::free(readable);
  return out;
}

// "module+0xoffset", the frame's address relative to the module that holds it.
std::string moduleAndOffset(void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module)) {
    return hex(reinterpret_cast<uintptr_t>(address));
  }
  wchar_t name[MAX_PATH];
  DWORD n = GetModuleFileNameW(module, name, MAX_PATH);
  std::wstring path(name, n);
  size_t slash = path.find_last_of(L"\\/");
  std::string base = narrow(slash == std::wstring::npos ? path : path.substr(slash + 1));
  return base + "+" +
         hex(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(module));
}

std::mutex dbghelpMutex;  // DbgHelp is single-threaded

// The symbol's name through DbgHelp, when the module carries names it can read.
std::string symbolName(void* address) {
  static bool ready = [] {
    SymSetOptions(SymGetOptions() | SYMOPT_DEFERRED_LOADS | SYMOPT_UNDNAME);
    return SymInitializeW(GetCurrentProcess(), nullptr, TRUE) != 0;
  }();
  if (!ready) return {};
  alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 256];
  auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
  symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
  symbol->MaxNameLen = 255;
  DWORD64 displacement = 0;
  if (!SymFromAddr(GetCurrentProcess(), reinterpret_cast<DWORD64>(address), &displacement,
                   symbol))
    return {};
  return demangle(symbol->Name) + "+" + hex(static_cast<uintptr_t>(displacement));
}

// ---- Registry ---------------------------------------------------------------------------------

class WindowsRegistryKey final : public RegistryKey {
 public:
  WindowsRegistryKey(HKEY key, std::string path) : key_(key), path_(std::move(path)) {}
  ~WindowsRegistryKey() override { RegCloseKey(key_); }

  Result<std::string> readText(const std::string& name) override {
    std::wstring wideName = widen(name);
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS rc = RegQueryValueExW(key_, wideName.c_str(), nullptr, &type, nullptr, &size);
    std::vector<BYTE> data;
    while (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
      data.resize(size + sizeof(wchar_t));
      DWORD got = size;
      rc = RegQueryValueExW(key_, wideName.c_str(), nullptr, &type, data.data(), &got);
      if (rc == ERROR_SUCCESS) {
        size = got;
        break;
      }
      size = got;
    }
    if (rc != ERROR_SUCCESS) return fail(systemError("read registry value", name, rc));
    if (type != REG_SZ && type != REG_EXPAND_SZ)
      return fail("read registry value " + name + ": not a text value");
    // The text ends at its first null; a stored value need not carry one.
    std::wstring value(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
    value.resize(std::min(value.size(), value.find(L'\0')));
    return narrow(value);
  }

  Status writeText(const std::string& name, const std::string& value) override {
    std::wstring wideValue = widen(value);
    DWORD bytes = static_cast<DWORD>((wideValue.size() + 1) * sizeof(wchar_t));
    LSTATUS rc = RegSetValueExW(key_, widen(name).c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(wideValue.c_str()), bytes);
    if (rc != ERROR_SUCCESS) return fail(systemError("write registry value", name, rc));
    return {};
  }

 private:
  HKEY key_;
  std::string path_;
};

// ---- SHA-256 ----------------------------------------------------------------------------------

BCRYPT_ALG_HANDLE sha256Algorithm() {
  static BCRYPT_ALG_HANDLE algorithm = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      return static_cast<BCRYPT_ALG_HANDLE>(nullptr);
    return handle;
  }();
  return algorithm;
}

BCRYPT_HASH_HANDLE newSha256() {
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (sha256Algorithm() == nullptr ||
      !BCRYPT_SUCCESS(BCryptCreateHash(sha256Algorithm(), &hash, nullptr, 0, nullptr, 0, 0))) {
    // Without CNG nothing can be verified; carrying on would trust unchecked bytes.
    throw std::runtime_error("SHA-256 is not available (BCrypt)");
  }
  return hash;
}

}  // namespace

// ---- Paths and files --------------------------------------------------------------------------

char pathSeparator() { return '\\'; }

// "C:\..." or "C:/...", or a UNC path "\\server\share"; "C:x" and "\x" depend on the current
// drive or directory and are not absolute.
bool isAbsolutePath(const std::string& path) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      separator(path[2]))
    return true;
  return path.size() >= 2 && separator(path[0]) && separator(path[1]);
}

FileSystem& realFileSystem() { return windowsFileSystem(); }
FileSystem& fileSystem() {
  return currentFileSystem != nullptr ? *currentFileSystem : windowsFileSystem();
}
void setFileSystem(FileSystem* replacement) { currentFileSystem = replacement; }

// ---- Process and environment ------------------------------------------------------------------

// GetTempPathW without its trailing backslash, unless that is a drive's root ("C:\").
std::string tempDirectory() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::wstring dir(buffer, n);
  if (dir.size() > 3 && dir.back() == L'\\' && dir[dir.size() - 2] != L':') dir.pop_back();
  return narrow(dir);
}

Result<std::string> executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(lastError("executable path", "GetModuleFileNameW"));
    if (n < buffer.size()) {
      buffer.resize(n);
      return narrow(withoutLongPrefix(buffer));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::pair<bool, std::string> environmentVariable(const std::string& name) {
  std::wstring wideName = widen(name);
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {false, {}};
    return {true, {}};
  }
  std::wstring value(size, L'\0');
  DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
  value.resize(std::min<DWORD>(n, size));
  return {true, narrow(value)};
}

// The wide command line, not argv: the C runtime's argv went through the ANSI code page.
std::vector<std::string> commandLineArguments(int, char**) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (arguments == nullptr) return out;
  for (int i = 0; i < count; ++i) out.push_back(narrow(arguments[i], wcslen(arguments[i])));
  LocalFree(arguments);
  return out;
}

Status startDetached(const std::vector<std::string>& argv,
                     const std::vector<std::pair<std::string, std::string>>& extraEnvironment) {
  if (argv.empty()) return fail("start: no program given");
  return launch(nullptr, quoteWindowsCommandLine(argv), extraEnvironment, argv[0]);
}

uint64_t processId() { return GetCurrentProcessId(); }

void exitProcess(int code) {
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(code));
}

// ---- Console ----------------------------------------------------------------------------------

// A console window gets UTF-16 through WriteConsoleW, so "✓" and Chinese show whatever the
// console's code page; pipes and files get the UTF-8 bytes unchanged (no "\r" added).
void writeStandardOutput(const std::string& utf8) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD consoleMode = 0;
  if (GetConsoleMode(out, &consoleMode)) {
    std::wstring wide = widen(utf8);
    const wchar_t* p = wide.data();
    size_t left = wide.size();
    while (left > 0) {
      DWORD written = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 8192));
      if (!WriteConsoleW(out, p, chunk, &written, nullptr) || written == 0) return;
      p += written;
      left -= written;
    }
    return;
  }
  const char* p = utf8.data();
  size_t left = utf8.size();
  while (left > 0) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1u << 20));
    if (!WriteFile(out, p, chunk, &written, nullptr) || written == 0) return;
    p += written;
    left -= written;
  }
}

int readStandardInputChar() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return -1;
  unsigned char c = 0;
  DWORD got = 0;
  if (!ReadFile(in, &c, 1, &got, nullptr) || got != 1) return -1;
  return c;
}

// ---- Time, faults -----------------------------------------------------------------------------

// One instant read once, shown in local time; the offset is the difference between the two,
// so it includes daylight saving time when it is in force.
LocalTime localTimeNow() {
  SYSTEMTIME utc, local;
  GetSystemTime(&utc);
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  auto minutes = [](const SYSTEMTIME& t) {
    FILETIME f;
    SystemTimeToFileTime(&t, &f);
    ULARGE_INTEGER v;
    v.LowPart = f.dwLowDateTime;
    v.HighPart = f.dwHighDateTime;
    return static_cast<long long>(v.QuadPart / (10'000'000ULL * 60));
  };
  int offsetMinutes = static_cast<int>(minutes(local) - minutes(utc));
  return LocalTime{local.wYear,   local.wMonth,  local.wDay,       local.wHour,
                   local.wMinute, local.wSecond, offsetMinutes * 60};
}

void sleepFor(std::chrono::milliseconds duration) {
  if (duration.count() > 0) Sleep(static_cast<DWORD>(duration.count()));
}

// One frame a line, innermost first: "  #N module+0xoffset name+0xdisplacement". The offsets
// stay meaningful whatever address the module was loaded at (add the image base, 0x140000000
// for our .exe, and give it to x86_64-w64-mingw32-addr2line -f -C -i -e zorv-updater.exe); names
// appear where DbgHelp can read the module's symbols (system DLLs; mingw's DWARF it cannot).
std::string stackTrace() {
  void* frames[62];
  USHORT count = CaptureStackBackTrace(0, 62, frames, nullptr);
  std::lock_guard<std::mutex> lock(dbghelpMutex);
  std::string out;
  for (USHORT i = 0; i < count && frames[i] != nullptr; ++i) {  // a null frame ends the chain
    out += "  #" + std::to_string(i) + " " + moduleAndOffset(frames[i]);
    std::string name = symbolName(frames[i]);
    if (!name.empty()) out += " " + name;
    out += "\n";
  }
  return out;
}

// ---- Hashing ----------------------------------------------------------------------------------

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->hash = newSha256(); }
Sha256::~Sha256() {
  if (state_->hash != nullptr) BCryptDestroyHash(state_->hash);
}

void Sha256::update(const void* data, size_t size) {
  auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
    BCryptHashData(state_->hash, const_cast<PUCHAR>(p), chunk, 0);
    p += chunk;
    size -= chunk;
  }
}

// A finished CNG hash cannot be fed again; a fresh one takes its place, as after a reset.
std::array<unsigned char, 32> Sha256::finish() {
  std::array<unsigned char, 32> digest{};
  BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  BCryptDestroyHash(state_->hash);
  state_->hash = newSha256();
  return digest;
}

// ---- Desktop integration ----------------------------------------------------------------------

// user32.dll and MessageBoxW are looked up anew on every call, so a system without them still
// runs the rest of the program; the library stays loaded (unloading user32 is not safe).
void messageBoxW(const std::string* title, const std::string* text, uint32_t flags) {
  HMODULE user32 = LoadLibraryW(L"user32.dll");
  if (user32 == nullptr) return;
  using MessageBoxFunction = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  auto function =
      reinterpret_cast<MessageBoxFunction>(reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxW")));
  if (function == nullptr) return;
  std::wstring wideTitle = title != nullptr ? widen(*title) : std::wstring();
  std::wstring wideText = text != nullptr ? widen(*text) : std::wstring();
  function(nullptr, text != nullptr ? wideText.c_str() : nullptr,
           title != nullptr ? wideTitle.c_str() : nullptr, flags);
}

// The key path is used as given, doubled backslashes included: the registry treats a run of
// separators as one.
Result<std::unique_ptr<RegistryKey>> openCurrentUserKey(const std::string& keyPath) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, widen(keyPath).c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                               &key, nullptr);
  if (rc != ERROR_SUCCESS) return fail(systemError("open registry key", keyPath, rc));
  return std::unique_ptr<RegistryKey>(new WindowsRegistryKey(key, keyPath));
}

// ---- Self swap --------------------------------------------------------------------------------

std::string swapScriptName() { return "self_swap.bat"; }

// cmd /C start "" /MIN <script>: start opens the script in a new, minimized console window and
// cmd returns at once. The three paths travel in the environment (see swap_script.h). The
// script's path is always quoted, also without blanks, so that cmd takes characters such as
// "&" or "^" in it literally; cmd is the system's own, not one found in the working directory.
Status writeAndStartSwap(const SwapRequest& request) {
  FileSystem& fs = fileSystem();
  auto script = fs.createTruncate(request.scriptPath, 0644);
  if (!script) return fail(script.error());
  std::string text = swapscript::windowsScript();
  auto written = (*script)->write(text.data(), text.size());
  auto closed = (*script)->close();
  if (!written) return written;
  if (!closed) return closed;

  std::wstring cmd = systemDirectory() + L"\\cmd.exe";
  std::string line = quoteWindowsCommandLine({"cmd", "/C", "start", "", "/MIN"}) + " \"" +
                     request.scriptPath + "\"";
  return launch(&cmd, line,
                swapscript::environment(request.exePath, request.newExe, request.workDir,
                                        processId()),
                "cmd");
}

}  // namespace platform
