#pragma once

#include <cstdint>

// The plain types the VNC server code is written in: truth values carried as non-zero integers,
// unsigned 32-bit lengths and counts.
using BOOL = int;
using DWORD = uint32_t;
using VBool = int;
using VCard = uint32_t;
using VCard8 = uint8_t;
using VCard16 = uint16_t;
using VCard32 = uint32_t;
using VInt = int32_t;
using VString = char*;
using SOCKET = int;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr SOCKET INVALID_SOCKET = -1;
