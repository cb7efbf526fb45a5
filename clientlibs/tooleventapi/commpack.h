// The tool-event protocol: one request and one answer per connection,
// little-endian, packed.
#pragma once

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the tool-event records are little-endian and mapped onto host structs");

constexpr uint32_t TOOLEVENT_MAX_DATA = 10240;
constexpr uint32_t TOOLEVENT_REQ_HEADER = 10;
constexpr uint32_t TOOLEVENT_RESP_HEADER = 6;

/// Event codes (2 is not used).
enum ToolEvent : uint32_t {
    DEVICE_INITED = 0,
    DEVICE_LABEL_CHANGED = 1,
    CERT_REMOVED = 3,
    CERT_UPDATED = 4,
    DEVICE_PININFO_CHANGED = 5,
    CERT_REMOVED_BY_PRIKEYID = 6,
};

#pragma pack(push, 1)
/// Request: the key's token id, the event, the payload.
struct COMMREQPACK {
    uint32_t slotID;
    uint32_t event;
    uint16_t datalen;
    uint8_t data[TOOLEVENT_MAX_DATA];
};

/// Answer: 0 taken, 2 the certificate of a CERT_UPDATED could not be read.
struct COMMRESPPACK {
    uint32_t resp;
    uint16_t len;
    uint8_t data[TOOLEVENT_MAX_DATA];
};
#pragma pack(pop)

static_assert(offsetof(COMMREQPACK, event) == 4, "COMMREQPACK layout");
static_assert(offsetof(COMMREQPACK, datalen) == 8, "COMMREQPACK layout");
static_assert(offsetof(COMMREQPACK, data) == TOOLEVENT_REQ_HEADER, "COMMREQPACK layout");
static_assert(sizeof(COMMREQPACK) == 10250, "COMMREQPACK layout");
static_assert(offsetof(COMMRESPPACK, len) == 4, "COMMRESPPACK layout");
static_assert(offsetof(COMMRESPPACK, data) == TOOLEVENT_RESP_HEADER, "COMMRESPPACK layout");
static_assert(sizeof(COMMRESPPACK) == 10246, "COMMRESPPACK layout");
