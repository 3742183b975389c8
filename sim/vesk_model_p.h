/* The model's own records and the calls its files make to each other;
 * nothing outside sim/ includes this.
 *
 * The bus holds units; a unit is one Vesk with a slot per personality.
 * All of it sits behind one lock: every public entry point takes it, and
 * everything declared here expects it held.  Each file owns one concern:
 *   vesk_bus.cpp       the bus, its units, presence over time, the connection calls
 *   vesk_framing.cpp   reports to messages and back
 *   vesk_requests.cpp  what a unit does with a request, the request log and counts
 *   vesk_faults.cpp    faults and hostile wire behaviour
 *   vesk_flash.cpp     the flash store, its geometry and the flash-out file
 *   vesk_identity.cpp  serials, strings and release, as each personality reports them
 *   vesk_power.cpp     power cuts, plugging back in, and what a unit boots into
 */
#ifndef VESK_MODEL_P_H
#define VESK_MODEL_P_H

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "vesk_model.h"
#include "vesk_proto.h"
#include "vesk_sim.h"

namespace vsim {

const size_t kMessageMax = 8192; /* longest request a unit buffers */
const size_t kQueueReports = 64; /* input reports a unit holds for the host */

enum slot_state { SLOT_ABSENT, SLOT_PRESENT, SLOT_LEAVING };
enum fault_type { FAULT_REFUSE, FAULT_SILENT, FAULT_OVERSIZE, FAULT_MALFORMED, FAULT_ANSWER };

/* One personality's end of the wire. */
struct link {
    uint8_t rx[kMessageMax];
    size_t rx_len;
    uint32_t rx_index; /* continuation reports taken for this message */
    bool rx_broken;
    uint8_t tx[kQueueReports][VESK_REPORT_SIZE];
    size_t tx_head;
    size_t tx_count;
};

/* One personality's place on the bus. */
struct slot {
    slot_state state;
    uint32_t gen;
    bool appear_pending;
    uint64_t appear_at;
    link wire;
};

struct fault {
    int kind;    /* a vesk_req_kind, or VESK_REQ_ANY */
    uint64_t at; /* fires when the count of matching requests reaches this */
    fault_type type;
    int status;
    std::vector<uint8_t> answer;
};

/* What the faults matching one request decided. */
struct verdict {
    bool refuse;
    int status;
    bool silent;
    bool replace;
    fault_type replace_type;
    std::vector<uint8_t> answer;
};

struct identity {
    std::string serial;
    std::string boot_serial; /* used under VESK_SIM_SERIAL_OTHER */
    int boot_choice;
    std::string manufacturer;
    std::string product[VESK_SIM_PERSONALITIES];
    uint16_t release;
    bool hostile;
    std::string location; /* USB port chain; empty: off USB */
};

struct faults {
    std::vector<fault> armed;
    bool open_refuse;       /* two interfaces, the first refuses */
    int refuse_personality; /* every interface of it refuses; VESK_SIM_NONE */
    bool drop_armed;
    uint32_t drop_left;
    vesk_flash_shape shape;
    bool chatty;
    int short_reads;
};

struct flash_store {
    vesk_geometry geo;
    std::vector<uint8_t> bytes;
    size_t written_end;
    std::string out_path;
};

struct counters {
    uint64_t kinds[VESK_REQ_KINDS];
    uint64_t requests;
    uint64_t reports_written;
    uint64_t reports_read;
    int done;
};

/* Power, and whether the application image may be started. */
struct power {
    bool off;         /* lost power: off the bus until plugged in again */
    bool image_whole; /* a write makes it false, a verify that passes true */
    uint64_t mark;    /* reports (both ways) counted when the mark was set */
    bool cut_armed;   /* the unit loses power once the count reaches cut_at */
    uint64_t cut_at;
    int answer_kind;      /* or once the host read its whole answer to the */
    uint64_t answer_nth;  /* answer_nth request of answer_kind (0: not armed) */
    bool answer_draining; /* that answer is queued: cut when it has been read */
};

struct unit {
    int index;
    bool used;
    slot slots[VESK_SIM_PERSONALITIES];
    identity id;
    std::string version;
    uint64_t reset_delay_us;
    flash_store flash;
    faults fx;
    counters seen;
    power pw;
};

struct bus {
    unit units[VESK_SIM_MAX_UNITS];
    int count;
    bool env_settled;
    uint32_t wire_delay_us;
    bool trace;
    std::vector<vesk_sim_req> log;
    uint64_t changes;      /* times what the bus lists changed, for the watch */
    void (*watcher)(void); /* told of every change and every change planned */
};

/* --- vesk_bus.cpp --- */

/* The one lock of the model. */
std::mutex &big_lock(void);
/* The bus of this process; never destroyed, so late threads and exit handlers may still reach it. */
bus &the_bus(void);
/* The unit numbered `index`, or NULL when there is none. */
unit *find_unit(int index);
/* Microseconds since 1970, from gettimeofday(). */
uint64_t now_us(void);
/* One "vesk-sim:" line on standard error when tracing is on. */
void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* 1 for VESK_SIM_APP and VESK_SIM_BOOTLOADER. */
bool valid_personality(int p);
/* What the bus lists changed: counted, and the watch is told. */
void bus_changed(void);
/* A change was planned: the watch is told, so that it wakes when it falls due. */
void bus_planned(void);
/* After answering "upgrade reset": personality p leaves and the unit's other one comes up;
 * when both are attached, p comes back instead. */
void start_reboot(unit *u, int p);
/* Every personality of the unit leaves the bus now; open handles die. */
void take_off_bus(unit *u);

/* Runs f(unit) under the lock when the unit exists. */
template <typename F> void on_unit(int index, F f)
{
    std::lock_guard<std::mutex> hold(big_lock());
    unit *u = find_unit(index);
    if (u)
        f(u);
}

/* f(unit) under the lock when the unit exists, else `none`. */
template <typename R, typename F> R ask_unit(int index, R none, F f)
{
    std::lock_guard<std::mutex> hold(big_lock());
    unit *u = find_unit(index);
    return u ? f(u) : none;
}

/* --- vesk_framing.cpp --- */

/* Forgets a half-received request and every queued report. */
void link_clear(link *w);
/* Takes one report body (header, then VESK_REPORT_DATA bytes).  true when it ended a message,
 * which is then in w->rx, broken when w->rx_broken; link_message_done() forgets it. */
bool link_take_report(link *w, const uint8_t *body, bool bad_id);
/* Makes room for the next request. */
void link_message_done(link *w);
/* Queues msg[0..len) as input reports. */
void link_queue_message(link *w, const uint8_t *msg, size_t len);
/* Moves the oldest queued report to out[0..VESK_REPORT_SIZE).  false when none is queued. */
bool link_next_report(link *w, uint8_t *out);
/* The one report of an empty message: what a chatty unit sends unasked. */
void empty_message_report(uint8_t *out);

/* --- vesk_requests.cpp --- */

/* Answers (or not) the message that just ended in personality p's wire, and acts on it. */
void handle_message(unit *u, int p);
/* Text the application answers "version" with by default. */
const char *default_version(void);

/* --- vesk_faults.cpp --- */

/* No faults, no hostile behaviour. */
void faults_defaults(faults *fx);
/* Fires (then forgets) the faults waiting for a request that is the `nth_kind`th of `kind`
 * and the `nth_any`th of all; what they decided. */
verdict take_faults(faults *fx, int kind, uint64_t nth_kind, uint64_t nth_any);
/* Puts the answer a replacing fault chose into out. */
void replace_answer(const verdict &v, vesk_out *out);
/* A drop fault that is due takes the whole unit away.  true when it fired. */
bool drop_fired(unit *u);
/* How many bytes of a report the host receives from this unit. */
int delivered_bytes(const unit *u);

/* --- vesk_flash.cpp --- */

/* Default geometry, all 0xFF, nothing written, no flash-out file. */
void flash_defaults(flash_store *f);
/* Stores a flash write request.  Its status. */
int flash_write(flash_store *f, const vesk_request *rq);
/* Writes bytes[0 .. written_end) to the flash-out file.  0, 1 (no file set) or -1. */
int flash_out_write(const flash_store *f);

/* --- vesk_identity.cpp --- */

/* Default strings, release and serial choice; the serial is `serial`, or one no other unit of b has. */
void identity_defaults(const bus *b, unit *u, const char *serial);
/* The version text as the unit answers it (hostile when the strings are). */
std::string version_text(const unit *u);

/* --- vesk_power.cpp --- */

/* Powered, image whole, no cut armed. */
void power_defaults(power *pw);
/* Counts one report that crossed the wire; a cut that is due happens here. */
void power_after_report(unit *u);
/* The unit answered a request of `kind` (the nth of it): arms a cut after its answer when asked. */
void power_after_answer(unit *u, int kind, uint64_t nth);
/* A read emptied the unit's queue: an answer a cut waited for has been read. */
void power_answer_read(unit *u);
/* What a personality's request did to the image: writes spoil it, a verify makes it whole. */
void power_image_after(unit *u, int p, int kind);
/* The personality the unit starts after a reboot out of personality p. */
int boot_target(const unit *u, int p);

} // namespace vsim

#define LOCKED std::lock_guard<std::mutex> hold(vsim::big_lock())

#endif
