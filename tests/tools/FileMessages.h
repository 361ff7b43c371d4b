// Messages of the file channel as the host application sends them: the
// 20-byte header (subtype, index, count, data length, result, info) and
// the data, and the NUL-ended names they carry.
#pragma once

#include <cstdint>
#include <string>

#include "HostClient.h"

Bytes FileMessage(uint16_t subtype, uint16_t index, uint16_t count, uint32_t result, uint32_t info,
                  const Bytes& data = {});
// A name with its NUL.
Bytes Text(const std::string& s);
