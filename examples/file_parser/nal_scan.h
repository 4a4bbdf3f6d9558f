// Annex B NAL unit scanning and Exp-Golomb reading, shared by the H.264 and H.265 readers.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Offsets within the scanned window.
struct nal_unit_t {
    size_t start;   // first byte of the start code
    size_t header;  // first byte of the NAL header
    size_t end;     // one past the last byte: the next start code, or the window's end
};

// The first NAL unit of the window; false when it holds none.
bool nal_scan(const uint8_t *window, size_t length, nal_unit_t *nal);

// Reads unsigned Exp-Golomb values from the bits of [data, data + length).
struct exp_golomb_reader_t {
    const uint8_t *data;
    size_t length;
    size_t bit;  // next bit to read
};

// False, with nothing stored, when the value runs past the end or has more than 31 leading zero bits.
bool exp_golomb_read(exp_golomb_reader_t *reader, uint32_t *value);
