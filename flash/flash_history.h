// The user's history of flashes as vesk-flash keeps and shows it: a line
// for each unit an upgrade was begun on, and --history, its table.
#ifndef VESK_FLASH_FLASH_HISTORY_H
#define VESK_FLASH_FLASH_HISTORY_H

#include <string>

#include "runner.h"
#include "signing.h"

namespace flash_history {

// Appends how `job` ended, with the image's SHA-256 and signer and the
// application's versions ("" when not known).  A history that cannot be
// written costs a warning, never the flash.
void record(const runner::Job &job, const std::string &sha256, const signing::Image &checked, const std::string &before,
            const std::string &after);
// --history: every record, oldest first, as a table or as JSON lines.
// An exit status.
int show();

} // namespace flash_history

#endif
