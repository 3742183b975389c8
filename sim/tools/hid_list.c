/* Lists every HID interface hidapi reports, one line each, so a shell
 * can see what a preloaded simulated device looks like from outside. */
#include <hidapi/hidapi.h>
#include <stdio.h>

static const wchar_t *or_empty(const wchar_t *s)
{
    return s ? s : L"";
}

int main(void)
{
    if (hid_init() != 0) {
        fprintf(stderr, "hid_init failed: %ls\n", hid_error(NULL));
        return 1;
    }
    struct hid_device_info *list = hid_enumerate(0, 0);
    int count = 0;
    for (struct hid_device_info *d = list; d; d = d->next, count++)
        printf("%04x:%04x if=%d usage=%04x:%04x path=%s product=\"%ls\" serial=\"%ls\"\n", d->vendor_id, d->product_id,
               d->interface_number, d->usage_page, d->usage, d->path ? d->path : "", or_empty(d->product_string),
               or_empty(d->serial_number));
    hid_free_enumeration(list);
    hid_exit();
    printf("%d interface(s)\n", count);
    return 0;
}
