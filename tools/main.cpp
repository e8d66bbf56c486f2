// chunkup: uploads files with libchunkup (through its five exported
// functions only), lists and deletes what the service holds.
#include <cstdio>

#include "tools/commands/commands.h"
#include "tools/exit_codes.h"
#include "tools/options.h"
#include "tools/output/text.h"

namespace {

using chunkup::cli::Command;

struct CommandRow {
  Command command;
  int (*run)(const chunkup::cli::Options&);
};

// The first word picks the command ("ls", "rm"); anything else is an upload.
const CommandRow kCommands[] = {
    {Command::kUpload, chunkup::cli::UploadCommand},
    {Command::kList, chunkup::cli::ListCommand},
    {Command::kRemove, chunkup::cli::RemoveCommand},
};

}  // namespace

int main(int argc, char** argv) {
  chunkup::cli::Options options;
  std::string error;
  if (!chunkup::cli::ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "chunkup: %s\nTry 'chunkup --help' for more.\n", chunkup::cli::Printable(error).c_str());
    return chunkup::cli::kExitUsage;
  }
  if (options.help) {
    std::fputs(chunkup::cli::kUsage, stdout);
    return chunkup::cli::kExitOk;
  }
  if (options.version) {
    std::printf("chunkup %s\n", CHUNKUP_VERSION);
    return chunkup::cli::kExitOk;
  }
  for (const CommandRow& row : kCommands)
    if (row.command == options.command) return row.run(options);
  return chunkup::cli::kExitUsage;
}
