// Messages of the file channel as the host application sends them: the
// 20-byte header (subtype, index, count, data length, result, info) and
// the data, and the NUL-ended names they carry; and the PARAM tables of
// the settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HostClient.h"

Bytes FileMessage(uint16_t subtype, uint16_t index, uint16_t count, uint32_t result, uint32_t info,
                  const Bytes& data = {});
// A name with its NUL.
Bytes Text(const std::string& s);

// One entry of a PARAM table: its type, its name, and its value's bytes.
struct ParamEntry {
    uint16_t type;
    std::string name;
    Bytes value;
};
// A 32-bit value, most significant byte first, as PARAM values carry it.
Bytes U32Bytes(uint32_t v);
// A PARAM table of the code (get or set) with its header.
Bytes ParamTable(uint16_t code, const std::vector<ParamEntry>& entries);
// The entries of a PARAM table as the head wrote them.
std::vector<ParamEntry> ParamEntries(const Bytes& t);
// A set table on the main or the urgent channel, and the entries of its
// echo, which comes on the main channel; empty when none came in time.
std::vector<ParamEntry> SetByTable(CHostClient& host, bool bUrgent, const std::vector<ParamEntry>& entries,
                                   int timeoutMs);
