// The commands, one file each; each returns the exit status.
#pragma once

#include "tools/options.h"

namespace chunkup::cli {

int UploadCommand(const Options& options);
int ListCommand(const Options& options);
int RemoveCommand(const Options& options);

}  // namespace chunkup::cli
