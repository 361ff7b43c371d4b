#include "FileMessages.h"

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
