// The common status-word rows and the mapping that consults them.
#include "keycore/card/StatusWordTable.h"

#include "keycore/ResultCodes.h"

#include <iterator>

namespace kq::card {

namespace {

// The status words with a code of their own.
constexpr StatusWordRow kCommonRows[] = {
    {0x9000, KC_RV_OK},
    {0x6A82, KC_RV_SW_6A82},
    {0x6201, KC_RV_KEY_TIMEOUT},
    {0xD107, KC_RV_KEY_TIMEOUT},
    {0x6202, KC_RV_CANCEL},
    {0xD102, KC_RV_CANCEL},
    {0x63C0, KC_RV_PIN_LOCKED},
    {0x6983, KC_RV_PIN_LOCKED},
    {0x6884, KC_RV_PIN_REFUSED},
    {0x6982, KC_RV_SW_6982},
    {0x6A84, KC_RV_DEVICE_MEMORY},
    {0x6A86, KC_RV_SW_6A86},
    {0x6D00, KC_RV_NOT_SUPPORTED},
    {0xD103, KC_RV_KEY_D103},
};

const StatusWordRow* FindRow(unsigned long sw, const StatusWordRow* rows, size_t count)
{
    for (size_t i = 0; rows != nullptr && i < count; ++i)
        if (rows[i].sw == sw)
            return &rows[i];
    return nullptr;
}

} // namespace

unsigned long MapStatusWord(unsigned long sw, const StatusWordRow* extraRows, size_t extraCount)
{
    if (sw >= 0x10000 || sw < 0x200)
        return sw; // a result code already
    if ((sw & 0xFFF0) == 0x63C0 && sw != 0x63C0)
        return KC_RV_PIN_INCORRECT; // 63Cx, x = 1..F: tries left
    const StatusWordRow* row = FindRow(sw, extraRows, extraCount);
    if (row == nullptr)
        row = FindRow(sw, kCommonRows, std::size(kCommonRows));
    if (row != nullptr)
        return row->code;
    return KC_RV_CARD_STATUS_BASE + sw;
}

} // namespace kq::card

unsigned long TransSCardSW(unsigned long sw)
{
    return kq::card::MapStatusWord(sw, nullptr, 0);
}
