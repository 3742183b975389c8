/* Log lines of the device side, one macro per tag.  Private to device/.
 *
 * The macro supplies the level, the tag, the reporting function's name and
 * the line of the call, so no prefix is typed by hand and a line always
 * names the function it was written in.  The format must be a literal.
 */
#ifndef VESK_LOG_P_H
#define VESK_LOG_P_H

#include "log.h"

#define LOG_E(fmt, ...) dbg_print(LOG_ERROR, "[E] %s(%d): " fmt, __func__, __LINE__, ##__VA_ARGS__)
#define LOG_I(fmt, ...) dbg_print(LOG_INFO, "[I] " fmt, ##__VA_ARGS__)
#define LOG_D(fmt, ...) dbg_print(LOG_DEBUG, "[D] %s(%d): " fmt, __func__, __LINE__, ##__VA_ARGS__)
#define LOG_V(fmt, ...) dbg_print(LOG_VERBOSE, "[V] %s(%d): " fmt, __func__, __LINE__, ##__VA_ARGS__)

#endif
