/*
 * Finds Annex B NAL units by their start codes and reads unsigned Exp-Golomb values bit by bit,
 * most significant bit first.
 */
#include "nal_scan.h"

bool nal_scan(const uint8_t *window, size_t length, nal_unit_t *nal)
{
    if (length < 4) {
        return false;
    }
    // First start code, 00 00 01 or 00 00 00 01; i points at its last byte or the byte before.
    size_t header = 0;
    bool found = false;
    // Example: 00 00 00 01 67 gives start 0 and header 4; 00 00 01 65 gives start 0 and header 3.
    // The bound i + 2 <= length keeps window[i + 1] in range.
    for (size_t i = 2; i + 2 <= length; i++) {
        if (window[i - 2] != 0 || window[i - 1] != 0) {
            continue;
        }
        if (window[i] == 1) {
            header = i + 1;
        } else if (window[i] == 0 && window[i + 1] == 1) {
            header = i + 2;
        } else {
            continue;
        }
        nal->start = i - 2;
        found = true;
        break;
    }
    if (!found || header >= length) {
        return false;
    }
    nal->header = header;
    nal->end = length;
    // The search begins after the header byte. end lands on the first zero of the next start code,
    // whether it is three or four bytes long.
    for (size_t p = header + 1; p + 4 <= length; p++) {
        if (window[p] == 0 && window[p + 1] == 0 &&
            (window[p + 2] == 1 || (window[p + 2] == 0 && window[p + 3] == 1))) {
            nal->end = p;
            break;
        }
    }
    return true;
}

static bool _read_bit(exp_golomb_reader_t *reader, unsigned *bit)
{
    if (reader->bit >= reader->length * 8) {
        return false;
    }
    *bit = (reader->data[reader->bit / 8] >> (7 - reader->bit % 8)) & 1;
    reader->bit++;
    return true;
}

bool exp_golomb_read(exp_golomb_reader_t *reader, uint32_t *value)
{
    unsigned zeros = 0;
    unsigned bit = 0;
    for (;;) {
        if (!_read_bit(reader, &bit)) {
            return false;
        }
        if (bit == 1) {
            break;
        }
        // At most 31 zeros are allowed; with 31 the value is at most 2^32 - 2, which still fits 32
        // bits.
        if (++zeros > 31) {
            return false;
        }
    }
    uint64_t suffix = 0;
    for (unsigned i = 0; i < zeros; i++) {
        if (!_read_bit(reader, &bit)) {
            return false;
        }
        suffix = suffix << 1 | bit;
    }
    *value = static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + suffix);
    return true;
}
