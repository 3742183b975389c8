// A dry run asks an application its version (for the downgrade rule and
// the plan's sentence) and a bootloader its flash geometry (for the
// image's size and pages); an application's geometry is known only once it
// has rebooted, which a dry run never asks for.  No reset, no write.
#include "dry_run.h"

#include <stdio.h>

#include <string>

#include "choice.h"
#include "discovery.h"
#include "hid_cmd.h"
#include "log.h"
#include "port.h"
#include "preflight.h"
#include "report.h"

namespace dry_run {
namespace {

// The bootloader's page size and room for the application, from its answer
// to "mem"; false when it gave none that can be used.
bool geometry_of(const vesk_unit &unit, uint32_t *page_size, uint32_t *app_size)
{
    usb_dev *dev = open_unit(&unit);
    if (!dev)
        return false;
    uint8_t buf[CMD_BUF_SIZE];
    hid_cmd cmd;
    cmd_build_mem(&cmd, buf);
    cbor_dec flash;
    uint32_t pages = 0, total = 0, app = 0;
    bool ok = dev->cmd(dev, &cmd, CMD_BUF_SIZE) == 0 && dict_find("Flash", &cmd.resp, &flash) == 0 &&
        dict_get_uint("Pages", &flash, &pages) == 0 && dict_get_uint("Total", &flash, &total) == 0 &&
        dict_get_uint("App", &flash, &app) == 0 && pages > 0 && total / pages > 0;
    dev->close(dev);
    if (ok) {
        *page_size = total / pages;
        *app_size = app;
    }
    return ok;
}

// What the unit shows before any change: its personality, and its version
// or its geometry.  The device side's lines of these opens stay out of -v:
// the user asked for neither.
preflight_unit unit_shown(const vesk_unit &u)
{
    preflight_unit shown = {};
    shown.known = 1;
    shown.mode = u.pid == VESK_PID_APP ? MODE_APP : MODE_BOOTLOADER;
    set_console_sink(console_discard, nullptr);
    std::string version;
    if (shown.mode == MODE_APP && choice::version_of(u, &version)) {
        shown.version_known = 1;
        snprintf(shown.running_version, sizeof shown.running_version, "%s", version.c_str());
    } else if (shown.mode == MODE_BOOTLOADER) {
        geometry_of(u, &shown.page_size, &shown.app_size);
    }
    set_console_sink(nullptr, nullptr);
    return shown;
}

} // namespace

int run(const options::Options &o, const std::vector<vesk_unit> &units, const uint8_t *image, uint32_t length,
        const signing::Image &checked)
{
    int status = EX_OK;
    report::name_units(units);
    for (const vesk_unit &u : units) {
        preflight_unit shown = unit_shown(u);
        preflight_plan plan;
        std::string reason;
        report::device_found(u);
        if (signing::refused_for(checked, image, length, shown, o.allow_downgrade, &plan, &reason)) {
            status = signing::EXIT_REFUSED;
            report::error(&u, "would not flash: " + report::reason_of(plan.outcome, &u), plan.outcome);
            continue;
        }
        std::string sentence = "would flash " + report::unit_at(u) + ": " + report::shown(plan.sentence);
        if (report::style() == report::Style::Json) {
            report::Fields f("plan");
            f.unit(u).text("mode", report::personality_of(u)).text("plan", plan.sentence);
            f.text_or_null("version_before", shown.version_known != 0, shown.running_version);
            f.text_or_null("version_after", plan.confirm_version[0] != '\0', plan.confirm_version);
            report::put_line(f.line());
        } else {
            report::note("%s", sentence.c_str());
        }
    }
    report::result(status,
                   status == EX_OK ? "dry run: nothing was written; the upgrade would go ahead"
                                   : "dry run: nothing was written; the upgrade would be refused");
    return status;
}

} // namespace dry_run
