// One command over the device handle, the lookups of named results, and the
// builders of every request the updater sends.
#include "hid_cmd.h"

#include <string.h>

#include "discovery.h"

#include "log.h"
#include "log_p.h"
#include "safe_text.h"

namespace {

static_assert(VERSION_MAX == DICT_TSTR_MAX + 1, "a version text as the lookup gives it, and its NUL");

const uint32_t PAIRS_ANNOUNCED_BY_QUERY = 2; // "mem" and "version": the device reads only the key

struct request_builder {
    hid_cmd *cmd;
    uint8_t *buf;
    cbor_enc enc;
};

void request_begin(request_builder *rb, hid_cmd *cmd, uint8_t *buf)
{
    rb->cmd = cmd;
    rb->buf = buf;
    memset(buf, CMD_FILL, CMD_BUF_SIZE);
    cbor_enc_init(&rb->enc, buf, CMD_BUF_SIZE);
}

void request_end(request_builder *rb, uint32_t extra)
{
    memset(rb->cmd, 0, sizeof *rb->cmd);
    rb->cmd->buf = rb->buf;
    rb->cmd->len = (int32_t)(cbor_enc_len(&rb->enc) + extra);
}

// A bare key under a head that announces two pairs: the device's request
// reader dispatches on the first key and never asks for the rest.
void build_query(hid_cmd *cmd, uint8_t *buf, const char *key)
{
    request_builder rb;
    request_begin(&rb, cmd, buf);
    cbor_put_map(&rb.enc, PAIRS_ANNOUNCED_BY_QUERY);
    cbor_put_tstr(&rb.enc, key);
    request_end(&rb, 0);
}

// {group: {action: true}}
void build_action(hid_cmd *cmd, uint8_t *buf, const char *group, const char *action)
{
    request_builder rb;
    request_begin(&rb, cmd, buf);
    cbor_put_map(&rb.enc, 1);
    cbor_put_tstr(&rb.enc, group);
    cbor_put_map(&rb.enc, 1);
    cbor_put_tstr(&rb.enc, action);
    cbor_put_bool(&rb.enc, true);
    request_end(&rb, 0);
}

void put_write_head(cbor_enc *enc, uint32_t first, uint32_t length)
{
    cbor_put_map(enc, 1);
    cbor_put_tstr(enc, "flash");
    cbor_put_map(enc, 2);
    cbor_put_tstr(enc, "write");
    cbor_put_uint(enc, first);
    cbor_put_tstr(enc, "len");
    cbor_put_uint(enc, length);
}

// Notes why an exchange failed, unless the transport below already said:
// it knows a time-out from a broken link, the exchange does not.  -1.
int32_t failed(usb_dev *dev, int32_t fault)
{
    if (dev->fault == EXCHANGE_OK)
        dev->fault = fault;
    return -1;
}

} // namespace

extern "C" {

int32_t hid_send_cmd(usb_dev *dev, hid_cmd *cmd, uint32_t cap)
{
    int32_t status = 0;

    dev->fault = EXCHANGE_OK;
    dev->status = 0;
    if (dev->send(dev, cmd->buf, (uint32_t)cmd->len) < 0) {
        LOG_E("HID write failed\n");
        return failed(dev, EXCHANGE_LINK);
    }
    cmd->len = dev->recv(dev, cmd->buf, cap);
    if (cmd->len < 0)
        failed(dev, EXCHANGE_LINK);
    cbor_dec_init(&cmd->resp, cmd->buf, cmd->len > 0 ? (uint32_t)cmd->len : 0);
    if (cbor_enter_array(&cmd->resp, &cmd->resp) < 0) {
        LOG_E("array content not found at key\n");
        return failed(dev, EXCHANGE_GARBLED);
    }
    if (cbor_get_int32(&cmd->resp, &status) < 0) {
        LOG_E("can't get return value\n");
        return failed(dev, EXCHANGE_GARBLED);
    }
    dev->status = status;
    if (status < 0) {
        LOG_E("Command error\n");
        return failed(dev, EXCHANGE_REFUSED);
    }
    return 0;
}

int dict_find(const char *key, const cbor_dec *src, cbor_dec *out)
{
    cbor_dec at = *src;
    cbor_dec map;
    size_t key_len = strlen(key);

    *out = at;
    if (cbor_at_end(&at))
        return -1;
    if (cbor_type(&at) != CBOR_TYPE_MAP)
        return DICT_ERR_FORMAT;
    if (cbor_enter_map(&at, &map) < 0)
        return -1;
    while (!cbor_at_end(&map)) {
        const char *name;
        uint32_t name_len;
        if (cbor_get_tstr(&map, &name, &name_len) < 0)
            return DICT_ERR_FORMAT;
        if (name_len == key_len && memcmp(name, key, key_len) == 0) {
            out->cur = map.cur;
            return 0;
        }
        if (cbor_step_over(&map) < 0)
            return DICT_ERR_FORMAT;
    }
    return -1;
}

int dict_get_uint(const char *key, const cbor_dec *src, uint32_t *out)
{
    cbor_dec value;
    if (dict_find(key, src, &value) < 0)
        return -1;
    if (cbor_get_uint32(&value, out) < 0)
        return -1;
    return 0;
}

int dict_get_tstr(const char *key, const cbor_dec *src, uint8_t *out)
{
    cbor_dec value;
    const char *text;
    uint32_t len;

    if (dict_find(key, src, &value) < 0)
        return -1;
    if (cbor_get_tstr(&value, &text, &len) < 0)
        return DICT_ERR_FORMAT;
    // Refused rather than cut: a shortened version string would name a
    // firmware that does not exist.
    if (len > DICT_TSTR_MAX)
        return DICT_ERR_FORMAT;
    memcpy(out, text, len);
    return (int)len;
}

void cmd_build_mem(hid_cmd *cmd, uint8_t *buf)
{
    build_query(cmd, buf, "mem");
}

void cmd_build_version(hid_cmd *cmd, uint8_t *buf)
{
    build_query(cmd, buf, "version");
}

void cmd_build_flash_verify(hid_cmd *cmd, uint8_t *buf)
{
    build_action(cmd, buf, "flash", "verify");
}

void cmd_build_upgrade_reset(hid_cmd *cmd, uint8_t *buf)
{
    build_action(cmd, buf, "upgrade", "reset");
}

void cmd_build_upgrade_done(hid_cmd *cmd, uint8_t *buf)
{
    build_action(cmd, buf, "upgrade", "done");
}

uint32_t write_chunk_head_len(uint32_t first, uint32_t length)
{
    cbor_enc probe;
    cbor_enc_init(&probe, nullptr, 0);
    put_write_head(&probe, first, length);
    return cbor_enc_len(&probe);
}

int32_t write_chunk(uint32_t first, const uint8_t *data, uint32_t length, usb_dev *dev)
{
    uint8_t buf[CMD_BUF_SIZE];
    hid_cmd cmd;
    request_builder rb;
    uint32_t head = write_chunk_head_len(first, length);

    // The map, the 0xFF separator and the data must all fit the work buffer.
    if (length > CMD_BUF_SIZE || head + 1 > CMD_BUF_SIZE - length) {
        LOG_E("chunk of %u bytes does not fit a %d-byte request\n", length, CMD_BUF_SIZE);
        return -1;
    }
    request_begin(&rb, &cmd, buf);
    put_write_head(&rb.enc, first, length);
    memcpy(buf + head + 1, data, length);
    request_end(&rb, 1 + length);
    return dev->cmd(dev, &cmd, CMD_BUF_SIZE);
}

int unit_ping(usb_dev *dev)
{
    uint8_t buf[CMD_BUF_SIZE];
    hid_cmd cmd;
    cmd_build_mem(&cmd, buf);
    return dev->cmd(dev, &cmd, CMD_BUF_SIZE) < 0 ? -1 : 0;
}

int unit_version(usb_dev *dev, char *out, size_t cap)
{
    uint8_t buf[CMD_BUF_SIZE];
    uint8_t text[DICT_TSTR_MAX];
    hid_cmd cmd;

    if (cap == 0)
        return VERSION_FAILED;
    out[0] = '\0';
    cmd_build_version(&cmd, buf);
    if (dev->cmd(dev, &cmd, CMD_BUF_SIZE) < 0)
        return VERSION_FAILED;
    int n = dict_get_tstr("version", &cmd.resp, text);
    if (n < 0)
        return VERSION_ABSENT;
    // Device text is shown and written to files: cleaned, and never cut
    // inside a character.
    safe_utf8(text, (size_t)n);
    size_t len = (size_t)n < cap - 1 ? (size_t)n : cap - 1;
    while (len > 0 && len < (size_t)n && (text[len] & 0xC0) == 0x80)
        len--;
    memcpy(out, text, len);
    out[len] = '\0';
    return (int)len;
}

} // extern "C"
