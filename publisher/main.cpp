// zorv-publish: makes key pairs, publishes signed releases, checks release folders.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli_args.h"
#include "platform.h"
#include "publish.h"
#include "signing.h"
#include "verify.h"

namespace {

// Exit code 0 means the command did its work, 1 means the work itself failed, and 2 means the
// command line could not be run. Scripts can tell a bad invocation from a failed publish or
// verify.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// This is printed only for --help, -h or help; errors just point the user to it. The option names
// here must match the lists that each command passes to cli::parse.
const char* const kUsage = R"(zorv-publish: publish releases for the ZORV updater.

Usage:
  zorv-publish keygen --out FILE
      Make an Ed25519 key pair. The secret key goes to FILE (created 0600, never
      overwritten); the public key is printed: build the updater with
      -DZORV_PUBLIC_KEY=<it>.
  zorv-publish pubkey --key FILE
      Print the public key of a key file.
  zorv-publish publish --key FILE --version V [options] GAME_DIR RELEASE_DIR
      Split every file of GAME_DIR into content-defined chunks, store the new ones
      under RELEASE_DIR/chunks/, write and sign manifest-V.json and update index.json.
      --self PATH --self-version V   ship the updater build PATH as _self/<its name>
      --fallback                     also write manifest.json and manifest.sig
      --force                        publish an existing version again
      --app-id ID                    default: the game folder's name
      --created-at TIME              RFC 3339; default: $SOURCE_DATE_EPOCH, else the
                                     newest file's modification time
      --min-size N --avg-size N --max-size N
                                     chunk sizes in bytes, K, M or G
                                     (default 256K / 1M / 4M)
  zorv-publish verify --pubkey B64 [--version V | --all] RELEASE_DIR
      Check the index, the signature, that the manifest reads as the updater reads
      it, and every chunk. Exit code 0 when all is well, 1 otherwise.

Exit codes: 0 success, 1 failure, 2 wrong command line.
)";

// Every message goes to stderr, prefixed with the program name. That keeps stdout for results
// only: the public key, the publish summary or the verify report.
void printError(const std::string& message) { std::cerr << "zorv-publish: " << message << "\n"; }

// Returns the exit code, so a command can end with `return failure(...)` in one line.
int failure(const std::string& message) {
  printError(message);
  return kExitFailed;
}

// Same as failure, but adds a pointer to --help and returns 2 instead of 1.
int usageError(const std::string& message) {
  printError(message);
  std::cerr << "Run zorv-publish --help for the usage.\n";
  return kExitUsage;
}

// A secret key that others can read is as good as published; say so, as ssh does.
void warnIfKeyFileIsOpen(const std::string& path) {
  // If stat fails, nothing is printed here; the key load that follows in publishRelease reports
  // the error.
  auto status = platform::fileSystem().stat(path);
  // The mask 0077 keeps the group and other permission bits; if any of them is set, someone other
  // than the owner has access. For example, 0644 & 0077 is 0044, so it warns, while 0600 & 0077 is
  // 0, so it stays quiet.
  if (status && (status->mode & 0077) != 0) {
    char mode[8];
    // Masking with 07777 keeps the special bits as well as the permissions, printed as four octal
    // digits such as "0644".
    std::snprintf(mode, sizeof mode, "%04o", status->mode & 07777);
    std::cerr << "zorv-publish: warning: key file " << path << " can be read by others (mode "
              << mode << "); run chmod 600 " << path << "\n";
  }
}

// Indented so progress stands apart from the command's own messages; it goes to stderr so stdout
// keeps only the result.
void progressToStderr(const std::string& line) { std::cerr << "  " << line << "\n" << std::flush; }

// keygen accepts only --out with a value; it takes no flags and no positional arguments. libsodium
// must be initialised before a key is made.
int keygen(const std::vector<std::string>& args) {
  // The second list names options that take a value, the third names bare flags; keygen has no
  // flags.
  auto parsed = cli::parse(args, {"--out"}, {});
  if (!parsed) return usageError(parsed.error().message());
  if (parsed->value("--out").empty() || !parsed->positional.empty())
    return usageError("keygen needs --out FILE and nothing else");
  if (auto sodium = signing::initSodium(); !sodium) return failure(sodium.error().message());
  auto publicKey = signing::generateKeyFile(parsed->value("--out"));
  if (!publicKey) return failure(publicKey.error().message());
  // The public key is the only text on stdout, so a script can capture it directly; the advice
  // about the secret key goes to stderr.
  std::cout << *publicKey << "\n" << std::flush;
  std::cerr
      << "Secret key written to " << parsed->value("--out")
      << " (owner-only). Keep it private and backed up: whoever has it can sign releases,\n"
         "and without it no new release is accepted by updaters built with the public key above.\n";
  return kExitOk;
}

// Reads an existing key file and prints only its public half. It has the same argument rules as
// keygen, with --key in place of --out.
int pubkey(const std::vector<std::string>& args) {
  auto parsed = cli::parse(args, {"--key"}, {});
  if (!parsed) return usageError(parsed.error().message());
  if (parsed->value("--key").empty() || !parsed->positional.empty())
    return usageError("pubkey needs --key FILE and nothing else");
  if (auto sodium = signing::initSodium(); !sodium) return failure(sodium.error().message());
  auto key = signing::loadKeyFile(parsed->value("--key"));
  if (!key) return failure(key.error().message());
  std::cout << key->publicKeyBase64() << "\n";
  return kExitOk;
}

// Starts from the ChunkSizes defaults and overrides only the options that were given. For example,
// "--avg-size 2M" alone changes avg and leaves min and max at their defaults. The rules relating
// min, avg and max to each other are checked later by validateOptions, not here.
Result<chunking::ChunkSizes> chunkSizes(const cli::Parsed& parsed) {
  chunking::ChunkSizes sizes;
  const std::pair<const char*, size_t*> options[] = {
      {"--min-size", &sizes.min}, {"--avg-size", &sizes.avg}, {"--max-size", &sizes.max}};
  for (const auto& [name, field] : options) {
    // Skipping absent options keeps an empty value from being parsed as a size.
    if (!parsed.values.contains(name)) continue;
    auto size = cli::parseSize(parsed.value(name));
    // The option name is put in front of the parser's message; publishCommand reports it as a
    // usage error, exit 2.
    if (!size) return fail(std::string(name) + ": " + size.error().message());
    *field = static_cast<size_t>(*size);
  }
  return sizes;
}

// Only the shape of the command line is checked here: exactly two positional folders, plus --key
// and --version. Every other check runs inside publishRelease, and its failures exit with 1.
int publishCommand(const std::vector<std::string>& args) {
  auto parsed = cli::parse(args,
                           {"--key", "--version", "--self", "--self-version", "--app-id",
                            "--created-at", "--min-size", "--avg-size", "--max-size"},
                           {"--fallback", "--force"});
  if (!parsed) return usageError(parsed.error().message());
  if (parsed->positional.size() != 2)
    return usageError("publish needs GAME_DIR and RELEASE_DIR after its options");
  if (parsed->value("--key").empty() || parsed->value("--version").empty())
    return usageError("publish needs --key FILE and --version V");
  auto sizes = chunkSizes(*parsed);
  if (!sizes) return usageError(sizes.error().message());
  publish::Options options;
  options.keyFile = parsed->value("--key");
  options.version = parsed->value("--version");
  options.gameDir = parsed->positional[0];
  options.releaseDir = parsed->positional[1];
  options.selfPath = parsed->value("--self");
  options.selfVersion = parsed->value("--self-version");
  options.appId = parsed->value("--app-id");
  options.createdAt = parsed->value("--created-at");
  options.fallback = parsed->has("--fallback");
  options.force = parsed->has("--force");
  options.sizes = *sizes;
  // This only warns: the publish goes ahead even with a key file that others can read.
  warnIfKeyFileIsOpen(options.keyFile);
  auto summary = publish::publishRelease(options, progressToStderr);
  if (!summary) return failure("publish failed: " + summary.error().message());
  // The summary goes to stdout first; warnings follow on stderr and do not change the exit code.
  std::cout << publish::summaryText(*summary) << std::flush;
  for (const auto& warning : summary->warnings)
    std::cerr << "zorv-publish: warning: " << warning << "\n";
  return kExitOk;
}

// verify needs exactly one release folder and a public key. At most one of --version and --all may
// be given; with neither, verify::verifyRelease decides which release to check.
int verifyCommand(const std::vector<std::string>& args) {
  auto parsed = cli::parse(args, {"--pubkey", "--version"}, {"--all"});
  if (!parsed) return usageError(parsed.error().message());
  if (parsed->positional.size() != 1) return usageError("verify needs one RELEASE_DIR");
  if (parsed->value("--pubkey").empty()) return usageError("verify needs --pubkey B64");
  if (parsed->has("--all") && parsed->has("--version"))
    return usageError("give --version or --all, not both");
  // Aggregate initialisation, so these values must stay in the field order of verify::Options:
  // folder, key, version, all.
  verify::Options options{parsed->positional[0], parsed->value("--pubkey"),
                          parsed->value("--version"), parsed->has("--all")};
  // The report is printed even when it finds problems; the exit code depends only on the problem
  // count, so a single problem gives 1.
  const verify::Report report = verify::verifyRelease(options, progressToStderr);
  std::cout << verify::reportText(options, report) << std::flush;
  return report.problems == 0 ? kExitOk : kExitFailed;
}

}  // namespace

// The first argument picks the command; with no arguments, or an unknown command, the program
// exits with 2.
int main(int argc, char** argv) {
  const std::vector<std::string> all(argv + 1, argv + argc);
  if (all.empty()) return usageError("no command given");
  const std::string& command = all[0];
  // The command name is left out, so each subcommand's parser sees only its own options and
  // folders.
  const std::vector<std::string> rest(all.begin() + 1, all.end());
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return kExitOk;
  }
  if (command == "keygen") return keygen(rest);
  if (command == "pubkey") return pubkey(rest);
  if (command == "publish") return publishCommand(rest);
  if (command == "verify") return verifyCommand(rest);
  return usageError("unknown command " + command);
}
