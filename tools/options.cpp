/*
 * Turns argv into Options for one of three commands. The first argument alone can pick ls or rm;
 * otherwise the run is an upload. Each option is one row of kOptions: its short and long names,
 * what value it needs, a bit mask of the commands it belongs to, and an apply function that sets a
 * field and returns "" or a usage error. ParseOptions walks the remaining words in order, sending
 * long options, bundled short options and plain operands through one shared helper, and returns at
 * the first error. kUsage is the help text.
 */
#include "tools/options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "tools/output/units.h"
#include "tools/service_address.h"

namespace chunkup::cli {
namespace {

// Which commands an option belongs to.
constexpr unsigned kUpload = 1, kList = 2, kRemove = 4, kAll = 7;

// A whole number from `low` to `high`: plain digits, no sign or space.
bool WholeNumber(const std::string& value, long low, long high, long* out) {
  // Only plain digits get through, since strtol alone would accept leading spaces, a sign or a
  // "0x"-free "+5"; "-1", " 5" and "+5" are all refused here.
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return false;
  char* end = nullptr;
  // errno is cleared so that ERANGE from strtol can be seen: a long run of digits such as
  // 99999999999999999999 overflows long and is refused.
  errno = 0;
  const long n = std::strtol(value.c_str(), &end, 10);
  // Both bounds are inclusive.
  if (*end != '\0' || errno != 0 || n < low || n > high) return false;
  *out = n;
  return true;
}

using Apply = std::string (*)(Options*, const std::string& value);

// One option; commands is a mask of kUpload, kList and kRemove, tested against the current command
// before apply runs.
struct Row {
  char shortName;          // 0: none
  const char* longName;
  const char* needs;       // what its value is, for "--x needs ..."; null: takes none
  unsigned commands;
  Apply apply;             // "" or the usage error
};

// `*field` from a whole number from `low` to `high`; "" or the usage error.
std::string SetNumber(const std::string& value, const char* option, long low, long high, int* field) {
  long n;
  // For --retries with the value "x" this yields "--retries takes a whole number from 0 to "
  // followed by kMaxRetries and ", not 'x'".
  if (!WholeNumber(value, low, high, &n)) {
    return std::string(option) + " takes a whole number from " + std::to_string(low) + " to " +
           std::to_string(high) + ", not '" + value + "'";
  }
  *field = static_cast<int>(n);
  return {};
}

// Lookup goes through this table in order and the first row that matches is used; each flag lambda
// sets its field and returns the empty string through a comma expression.
const Row kOptions[] = {
    {'h', "help", nullptr, kAll, [](Options* o, const std::string&) { return o->help = true, std::string(); }},
    {'V', "version", nullptr, kAll, [](Options* o, const std::string&) { return o->version = true, std::string(); }},
    {0, "json", nullptr, kUpload | kList, [](Options* o, const std::string&) { return o->json = true, std::string(); }},
    {0, "no-open", nullptr, kUpload, [](Options* o, const std::string&) { return o->noOpen = true, std::string(); }},
    {'q', "quiet", nullptr, kUpload, [](Options* o, const std::string&) { return o->quiet = true, std::string(); }},
    {'v', "verbose", nullptr, kUpload, [](Options* o, const std::string&) { return o->verbose = true, std::string(); }},
    {'r', "recursive", nullptr, kUpload,
     [](Options* o, const std::string&) { return o->files.recursive = true, std::string(); }},
    {'n', "dry-run", nullptr, kUpload, [](Options* o, const std::string&) { return o->dryRun = true, std::string(); }},
    {'0', "from0", nullptr, kUpload,
     [](Options* o, const std::string&) { return o->files.nulSeparated = true, std::string(); }},
    {'j', "jobs", "a number or auto", kUpload,
     [](Options* o, const std::string& v) {
       // "auto" stores kAutoJobs instead of a count; any other value must be a whole number from 1
       // to kMaxJobs.
       if (v == "auto") return o->jobs = kAutoJobs, std::string();
       return SetNumber(v, "--jobs", 1, kMaxJobs, &o->jobs);
     }},
    {0, "retries", "a number", kUpload,
     [](Options* o, const std::string& v) { return SetNumber(v, "--retries", 0, kMaxRetries, &o->retries); }},
    {0, "retry-for", "a number of seconds", kUpload,
     [](Options* o, const std::string& v) {
       return SetNumber(v, "--retry-for", 0, kMaxRetryForSeconds, &o->retryForSeconds);
     }},
    {0, "bwlimit", "a rate", kUpload,
     [](Options* o, const std::string& v) {
       // On success ParseRate has already written the rate in KiB per second into bwlimitKiB.
       if (!ParseRate(v, &o->bwlimitKiB))
         return "--bwlimit takes a rate such as 500k, 10M or 1G (per second), not '" + v + "'";
       return std::string();
     }},
    {0, "parallel", "a number or auto", kUpload,
     [](Options* o, const std::string& v) {
       long n;
       // n is read only in the numeric branch, where WholeNumber has set it.
       if (v != "auto" && !WholeNumber(v, 1, 16, &n)) return "--parallel takes 1 to 16 or auto, not '" + v + "'";
       // Kept as text, normalised: "04" is stored as "4", "auto" as it stands.
       o->parallel = v == "auto" ? v : std::to_string(n);
       return std::string();
     }},
    {0, "service", "a URL", kAll,
     [](Options* o, const std::string& v) {
       // "host:port" is plain HTTP, as in CHUNKUP_FILE_SERVICE_HOST.
       const std::string url = v.find("://") == std::string::npos ? "http://" + v : v;
       ServiceAddress address;
       if (!ParseServiceAddress(url, &address)) {
         return "--service takes an http:// or https:// URL or a host:port, not '" + url + "'";
       }
       // What is stored is the base URL derived from the prefixed form, not the word as given.
       o->serviceUrl = ServiceBaseUrl(url);
       return std::string();
     }},
    {0, "include", "a pattern", kUpload,
     [](Options* o, const std::string& v) { return o->files.filters.push_back({true, v}), std::string(); }},
    {0, "exclude", "a pattern", kUpload,
     [](Options* o, const std::string& v) { return o->files.filters.push_back({false, v}), std::string(); }},
    {0, "files-from", "a file name (- for stdin)", kUpload,
     [](Options* o, const std::string& v) { return o->files.filesFrom = v, std::string(); }},
    {0, "name", "a file name", kUpload,
     [](Options* o, const std::string& v) {
       // A bare name only: empty, ".", ".." and anything containing a slash are refused.
       if (v.empty() || v == "." || v == ".." || v.find('/') != std::string::npos) {
         return "--name takes a file name without '/', not '" + v + "'";
       }
       o->files.stdinName = v;
       return std::string();
     }},
};

// A linear search by long name; "--=x" looks up the empty name, finds nothing and is reported as
// an unknown option.
const Row* FindLong(const std::string& name) {
  for (const Row& row : kOptions)
    if (name == row.longName) return &row;
  return nullptr;
}

const Row* FindShort(char name) {
  // Rows whose short name is 0 never match, since a character taken from a C string argument is
  // never NUL.
  for (const Row& row : kOptions)
    if (row.shortName == name) return &row;
  return nullptr;
}

// The command's word for error messages such as "--json is not an option of rm".
const char* CommandWord(Command command) {
  switch (command) {
    case Command::kList: return "ls";
    case Command::kRemove: return "rm";
    case Command::kUpload: break;
  }
  return "upload";
}

// The mask bit the current command must find in a row's commands.
unsigned Bit(Command command) {
  switch (command) {
    case Command::kList: return kList;
    case Command::kRemove: return kRemove;
    case Command::kUpload: break;
  }
  return kUpload;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  // Index 0 is the program name.
  int i = 1;
  // "chunkup ls" and "chunkup rm": the first word only.
  if (argc > 1 && std::strcmp(argv[1], "ls") == 0) {
    // Only the first argument can name a command: "chunkup -v ls" uploads a file named ls.
    options->command = Command::kList;
    ++i;
  } else if (argc > 1 && std::strcmp(argv[1], "rm") == 0) {
    options->command = Command::kRemove;
    ++i;
  }
  // Chosen once the command is known: upload operands become files.args, while ls and rm operands
  // go to operands.
  std::vector<std::string>& operands =
      options->command == Command::kUpload ? options->files.args : options->operands;
  // Shared by long and short options; it captures i by reference, so when it takes the next word
  // as a value the outer loop skips that word.
  const auto use = [&](const Row& row, const std::string& spelled, const std::string* value) {
    if (!(row.commands & Bit(options->command))) {
      *error = spelled + " is not an option of " + CommandWord(options->command);
      return false;
    }
    if (row.needs && !value) {
      // No word is left to serve as the value, as in a trailing "--jobs".
      if (i + 1 >= argc) {
        *error = "--" + std::string(row.longName) + " needs " + row.needs;
        return false;
      }
      // The next word is taken whatever it looks like: in "--jobs --json", --jobs gets "--json" as
      // its value and rejects it.
      const std::string next = argv[++i];
      *error = row.apply(options, next);
    } else {
      *error = row.apply(options, value ? *value : std::string());
    }
    // apply reports success by returning an empty string.
    return error->empty();
  };
  // Cleared by "--"; after that every word, even one starting with '-', is an operand.
  bool more = true;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    // A single "-" is under two characters, so it is always an operand; after "--", "-x" is a file
    // named -x.
    if (!more || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);  // "-" alone is a FILE: stdin
    } else if (arg == "--") {
      more = false;
    } else if (arg.rfind("--", 0) == 0) {
      const size_t equals = arg.find('=');
      // The name runs from after "--" up to the first '=': "--jobs=4" gives "jobs", and the value
      // is "4".
      const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      const Row* row = FindLong(name);
      if (!row) {
        *error = "unknown option '" + arg.substr(0, equals) + "'";
        return false;
      }
      // A flag given a value, such as "--json=1", is an error rather than being ignored.
      if (equals != std::string::npos && !row->needs) {
        *error = "--" + name + " takes no value";
        return false;
      }
      // "--name=" passes an empty value, not the next word, because the value pointer is non-null;
      // --name then refuses it.
      const std::string value = equals == std::string::npos ? std::string() : arg.substr(equals + 1);
      if (!use(*row, "--" + name, equals == std::string::npos ? nullptr : &value)) return false;
    } else {
      // Short options bundle ("-rq"); one that takes a value takes the rest
      // of the word ("-j4") or the next word.
      for (size_t k = 1; k < arg.size(); ++k) {
        // Bundles are read letter by letter: "-rq" sets both, and an unknown letter stops parsing
        // at once.
        const Row* row = FindShort(arg[k]);
        if (!row) {
          *error = "unknown option '-" + std::string(1, arg[k]) + "'";
          return false;
        }
        // A letter that needs a value takes the rest of the word: "-j4" gives "4", and "-rj4" sets
        // -r and then gives -j "4"; "-jr" gives -j the value "r".
        if (row->needs && k + 1 < arg.size()) {
          const std::string value = arg.substr(k + 1);
          if (!use(*row, "-" + std::string(1, arg[k]), &value)) return false;
          break;
        }
        // A letter that needs a value and ends the word takes the next word, through use.
        if (!use(*row, "-" + std::string(1, arg[k]), nullptr)) return false;
      }
    }
    // Once help or version is set, the remaining words are not parsed, so "--help --bogus"
    // succeeds; an error in the words before it is still reported.
    if (options->help || options->version) return true;
  }
  return true;
}

// Printed as is by main for --help.
const char kUsage[] =
    "Usage: chunkup [OPTIONS] FILE...\n"
    "       chunkup ls [--service URL] [--json]\n"
    "       chunkup rm [--service URL] LINKID|URL...\n"
    "       chunkup --help | --version\n"
    "\n"
    "Uploads each FILE to the chunkup file service and prints each file's result\n"
    "URL and link id on stdout, then a summary line; errors and warnings go to\n"
    "stderr. A FILE of - reads stdin (stored as --name, else \"stdin\").\n"
    "\n"
    "  -j, --jobs N|auto  upload at most N files at once (at most 64), the others\n"
    "                   waiting their turn; auto (the default) starts with 4 and\n"
    "                   takes more (up to 32) while that speeds the run up\n"
    "  --parallel N|auto  chunks of one file in flight at once: N from 1 to 16, or\n"
    "                   auto (the default) to add more while they speed the\n"
    "                   upload up; helps most on a link with a long round trip\n"
    "  --service URL    the service's base URL (http:// or https://, or host:port\n"
    "                   for plain HTTP), for both the file service and its web site\n"
    "  --retry-for S    try a failed file again for up to S seconds (default 60;\n"
    "                   0: never), after 1, 2, 4 ... 15 seconds with some jitter;\n"
    "                   only what can pass is retried (refused connections,\n"
    "                   time-outs, 408, 429, 5xx, a file that changed while sent),\n"
    "                   and what the service already holds is not sent again\n"
    "  --retries N      at most N more tries of a file (0 to 10)\n"
    "  --bwlimit RATE   send at most RATE per second in all, for the whole run:\n"
    "                   500k, 10M, 1.5G, or a number of KiB\n"
    "  -r, --recursive  a FILE that is a directory stands for every regular file\n"
    "                   under it (the service keeps only file names, not folders)\n"
    "  --exclude GLOB   leave out files matching GLOB; --include GLOB keeps them;\n"
    "                   both repeat, and the first that matches decides (as in\n"
    "                   rsync: a GLOB without / matches the name, one with / the\n"
    "                   path below the folder given, a trailing / folders only)\n"
    "  --files-from F   upload the files named in F, one a line (- for stdin)\n"
    "  -0, --from0      names in --files-from end with NUL, not a new line\n"
    "  --name NAME      the name the service keeps for stdin's upload\n"
    "  -n, --dry-run    say what would be sent and what the service already holds,\n"
    "                   without storing anything (one prepare request per file)\n"
    "  --no-open        do not open the upload page in a browser (the default\n"
    "                   when neither DISPLAY nor WAYLAND_DISPLAY is set); a run\n"
    "                   opens one page at most, the first file's\n"
    "  --json           print one JSON object per file on stdout as that file\n"
    "                   ends, instead of text; progress then goes to stderr\n"
    "  -q, --quiet      no progress, notes or summary; results and errors only\n"
    "  -v, --verbose    print every request the library makes (on stderr)\n"
    "  -V, --version    print the version and exit\n"
    "  -h, --help       show this text\n"
    "  --               end of options; later arguments are files\n"
    "\n"
    "ls lists the files the service holds (newest first), rm deletes files by\n"
    "link id or URL; a service on another machine wants its admin token in\n"
    "CHUNKUP_ADMIN_TOKEN. To upload a file named ls or rm, write ./ls.\n"
    "\n"
    "On a terminal each file gets a live progress bar (percent, bytes, rate,\n"
    "ETA, state); otherwise progress is printed as plain lines. Ctrl-C cancels\n"
    "every upload and waits for them to end; a second Ctrl-C quits at once.\n"
    "\n"
    "Exit status (\"exitReason\" in the JSON names each file's):\n"
    "  0    every file has a result URL                                 ok\n"
    "  1    files ended differently: some fine, or failures of several kinds\n"
    "  2    usage error (nothing was sent)\n"
    "  3    a local file is missing, unreadable, not a regular file, or kept\n"
    "       changing while it was sent                          local-file\n"
    "  4    the service refused (an HTTP 4xx other than 408 and 429) refused\n"
    "  5    the service failed or could not be reached (5xx, connection,\n"
    "       TLS, time-out)                                         service\n"
    "  130  interrupted by Ctrl-C (SIGINT); 143 by SIGTERM     interrupted\n";

}  // namespace chunkup::cli
