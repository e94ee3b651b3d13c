/*
 * Reads and writes big-endian 16- and 32-bit fields, most significant byte first; put16 keeps only
 * the low 16 bits of value, so put16(p, 0x12345) stores 0x23, 0x45.
 */
#pragma once

#include <cstdint>

// Big-endian fields of RFB messages.
namespace rfbWire
{

inline uint16_t get16(const uint8_t* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

inline uint32_t get32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline void put16(uint8_t* p, uint32_t value)
{
    p[0] = uint8_t(value >> 8);
    p[1] = uint8_t(value);
}

inline void put32(uint8_t* p, uint32_t value)
{
    p[0] = uint8_t(value >> 24);
    p[1] = uint8_t(value >> 16);
    p[2] = uint8_t(value >> 8);
    p[3] = uint8_t(value);
}

}
