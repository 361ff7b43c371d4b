/*
 * Packs and unpacks file messages and PARAM tables as plain bytes; the scrambling is left to
 * CHostClient. SetByTable joins the parts: it builds a table with ParamTable, sends it on the
 * chosen channel, then reads the main channel until a PARAM message comes and splits that with
 * ParamEntries.
 */
#include "FileMessages.h"

#include <algorithm>

#include "HostProtocol.h"

Bytes FileMessage(uint16_t subtype, uint16_t index, uint16_t count, uint32_t result, uint32_t info,
                  const Bytes& data)
{
    Bytes m;
    AppendU16(&m, FILE_MAGIC_NUM);
    AppendU16(&m, subtype);
    AppendU16(&m, 0);
    AppendU16(&m, index);
    AppendU16(&m, count);
    // The field has 16 bits, so data of 65536 bytes or more would be announced with its size
    // modulo 65536.
    AppendU16(&m, static_cast<uint32_t>(data.size()));
    AppendU32(&m, result);
    AppendU32(&m, info);
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

Bytes Text(const std::string& s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

Bytes U32Bytes(uint32_t v)
{
    Bytes b;
    AppendU32(&b, v);
    return b;
}

Bytes ParamTable(uint16_t code, const std::vector<ParamEntry>& entries)
{
    Bytes t(PARAM_HEADER_SIZE, 0);
    for (const ParamEntry& e : entries) {
        // An entry's size counts its own four bytes of size and type, the name, its NUL and the
        // value: "abc" with a four-byte value gives 4 + 3 + 1 + 4 = 12.
        AppendU16(&t, static_cast<uint32_t>(4 + e.name.size() + 1 + e.value.size()));
        AppendU16(&t, e.type);
        t.insert(t.end(), e.name.begin(), e.name.end());
        t.push_back(0);
        t.insert(t.end(), e.value.begin(), e.value.end());
    }
    unsigned char h[PARAM_HEADER_SIZE];
    // The header holds the table's full size, so it is encoded last, over the zeros kept for it at
    // the front.
    EncodeParamHeader(h, SParamHeader{code, static_cast<uint16_t>(entries.size()), static_cast<uint16_t>(t.size())});
    std::copy(h, h + PARAM_HEADER_SIZE, t.begin());
    return t;
}

std::vector<ParamEntry> ParamEntries(const Bytes& t)
{
    std::vector<ParamEntry> out;
    size_t at = PARAM_HEADER_SIZE;
    // The entry count sits at offset 4 of the header. The second test ends the loop when no whole
    // entry head is left.
    for (uint32_t i = 0; i < ReadU16(t, 4) && at + 4 <= t.size(); ++i) {
        const size_t size = ReadU16(t, at);
        ParamEntry e;
        e.type = static_cast<uint16_t>(ReadU16(t, at + 2));
        e.name = std::string(reinterpret_cast<const char*>(&t[at + 4]));
        // The value has no length of its own: it runs from behind the name's NUL to the entry's
        // end.
        const size_t value = at + 4 + e.name.size() + 1;
        e.value.assign(t.begin() + static_cast<long>(value), t.begin() + static_cast<long>(at + size));
        out.push_back(e);
        at += size;
    }
    return out;
}

std::vector<ParamEntry> SetByTable(CHostClient& host, bool bUrgent, const std::vector<ParamEntry>& entries,
                                   int timeoutMs)
{
    const Bytes table = ParamTable(PARAM_CODE_SET, entries);
    if (!(bUrgent ? host.SendUrgent(table) : host.SendMain(table)))
        return {};
    Bytes reply;
    // Other messages are dropped on the way, and each wait gets the full timeoutMs again, so the
    // call can last longer than that.
    while (host.ReceiveMain(&reply, timeoutMs))
        if (reply.size() >= 2 && ReadU16(reply, 0) == PARAM_MAGIC_NUM)
            return ParamEntries(reply);
    return {};
}
