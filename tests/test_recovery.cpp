// Power cut at any moment.  One upgrade from the application, with a small
// image, is interrupted once at every report boundary of its whole
// exchange, from the first report of the reset request to the last report
// of the "done" answer.  The first run may succeed only when the unit had
// received everything; a second run from whatever the unit came back as
// must succeed and leave the image in the flash.
#include <iostream>
#include <string>
#include <vector>

#include "discovery.h"
#include "fake_clock.h"
#include "sim_fixture.h"
#include "upgrade.h"

namespace {

const int UNIT = 0;
const uint32_t PAGE = 128;
const size_t PAGES = 4; // two flash writes: three pages, then one

std::vector<uint8_t> image_of(size_t pages)
{
    return test_image(pages * PAGE);
}

class Recovery : public SimTest {
protected:
    // One upgrade of whatever usb_init finds; the outputs land in out and err.
    // With `cut`, the unit is marked once the handle is open, and loses power
    // after `at` reports of the upgrade's own exchange.
    int upgrade(bool cut = false, uint64_t at = 0)
    {
        capture();
        usb_dev *dev = usb_init();
        vesk_sim_unit_mark(UNIT);
        if (cut)
            vesk_sim_unit_power_cut_at(UNIT, at);
        int rc =
            dev ? firmware_upgrade_image(dev, image.data(), (uint32_t)image.size(), nullptr, ignore_progress) : -99;
        stop();
        EXPECT_EQ(vesk_sim_open_handles(), 0) << "every handle is closed";
        return rc;
    }
    bool flash_holds_image() const
    {
        size_t len = 0;
        const uint8_t *flash = vesk_sim_unit_flash(UNIT, &len);
        return len >= image.size() && std::equal(image.begin(), image.end(), flash);
    }
    // A fresh unit in its application.
    void fresh_unit()
    {
        vesk_sim_reset();
        fake_clock::set(1700000000LL * 1000000);
        vesk_sim_attach(VESK_SIM_APP);
    }
    const std::vector<uint8_t> image = image_of(PAGES);
};

} // namespace

TEST_F(Recovery, EveryInterruptedUpgradeCanBeRecovered)
{
    // The whole exchange, uninterrupted: how many report boundaries it has.
    fresh_unit();
    ASSERT_EQ(upgrade(), 0) << err;
    const uint64_t last = vesk_sim_unit_reports_since_mark(UNIT);
    ASSERT_GT(last, 20u);

    int tried = 0, false_successes = 0, not_recovered = 0;
    for (uint64_t k = 0; k <= last; k++) {
        SCOPED_TRACE("power cut after report " + std::to_string(k) + " of " + std::to_string(last));
        fresh_unit();
        int first = upgrade(true, k);
        tried++;
        bool told_everything = vesk_sim_unit_done_count(UNIT) == 1 && flash_holds_image();
        if (first == 0) {
            if (!told_everything || k < last) {
                false_successes++;
                ADD_FAILURE() << "success reported for an upgrade the unit did not finish";
            }
        } else {
            EXPECT_NE(err.find("[E] "), std::string::npos) << "a failed run says why";
            EXPECT_EQ(out.find("Successfull"), std::string::npos) << out;
        }

        if (!vesk_sim_unit_powered(UNIT))
            vesk_sim_unit_plug_in(UNIT);
        int second = upgrade();
        if (second != 0 || !flash_holds_image() || vesk_sim_unit_done_count(UNIT) < 1) {
            not_recovered++;
            ADD_FAILURE() << "not recovered; the second run said:\n" << out << err;
        }
    }
    std::cout << "power-cut sweep: " << tried << " boundaries tried, " << false_successes << " false successes, "
              << not_recovered << " units not recovered\n";
    RecordProperty("boundaries_tried", tried);
    RecordProperty("false_successes", false_successes);
    RecordProperty("units_not_recovered", not_recovered);
    EXPECT_EQ(tried, (int)last + 1);
    EXPECT_EQ(false_successes, 0);
    EXPECT_EQ(not_recovered, 0);
}

// The unit's own rule, which the sweep relies on: it starts its
// application only with a whole image.
TEST_F(Recovery, UnitStartsTheApplicationOnlyWithAWholeImage)
{
    struct Row {
        const char *name;
        vesk_req_kind cut_after;
        int nth;
        int comes_back_as;
    } rows[] = {
        { "before any write", VESK_REQ_MEM, 1, VESK_SIM_APP },
        { "after a write", VESK_REQ_FLASH_WRITE, 1, VESK_SIM_BOOTLOADER },
        { "after the verify", VESK_REQ_VERIFY, 1, VESK_SIM_APP },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fresh_unit();
        vesk_sim_unit_power_cut_after_answer(UNIT, row.cut_after, row.nth);
        EXPECT_LT(upgrade(), 0);
        EXPECT_EQ(vesk_sim_unit_powered(UNIT), 0);
        EXPECT_EQ(vesk_sim_present(VESK_SIM_APP) + vesk_sim_present(VESK_SIM_BOOTLOADER), 0) << "off the bus";
        vesk_sim_unit_plug_in(UNIT);
        EXPECT_EQ(vesk_sim_present(row.comes_back_as), 1);
        EXPECT_EQ(vesk_sim_present(1 - row.comes_back_as), 0);
    }
}
