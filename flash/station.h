// --station: a flashing station.  Every Vesk plugged in is flashed, once
// per plug-in, side by side with those already being flashed, until
// Ctrl-C; with --journal, one JSON line per finished unit is appended and
// made durable before that unit counts as done.
#ifndef VESK_FLASH_STATION_H
#define VESK_FLASH_STATION_H

#include <stdint.h>

#include "options.h"
#include "signing.h"

namespace station {

// Notes whether the file descriptor `fd` (standard output, before the
// report takes it over) is a terminal the station's board can be drawn
// on, and how wide it is.
void look_at_terminal(int fd);
// Runs the station with image[0..length), read and checked (`checked`)
// once before; returns when Ctrl-C has stopped it, or when its journal
// could no longer be written.  The exit status.
int run(const options::Options &o, const uint8_t *image, uint32_t length, const signing::Image &checked);

} // namespace station

#endif
